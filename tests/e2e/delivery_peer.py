"""The website's side of a delivery for tests and the scripted apply of scripts/run.sh: the
development relay, a front on the program's relay address that can cut the desktop off,
the editor's own pairing and delivery steps run in Node, and clicks in the control page."""
from __future__ import annotations

import contextlib
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from program_harness import OUTPUT, Program, SessionBus, automated_program, new_home, wait_until

REPO = Path(__file__).resolve().parents[2]
DEV_SERVICES = REPO / "pages" / "dist-dev"
EDITOR_ROOT = DEV_SERVICES / "editor"
BROWSER_SIDE_SCRIPT = DEV_SERVICES / "browser-side.mjs"
WEBSITE_ORIGIN = "http://localhost:3000"
# A build without a release API origin calls the development relay here.
PROGRAM_RELAY_PORT = 3001
ALLOW_BUTTON = "允许连接这个网站"
DISCONNECT_BUTTON = "断开网站连接"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"  # the W3C web element reference


def site_command() -> list[str]:
    """The website service the tests start: MORVANE_SITE_COMMAND (words), else the build's."""
    configured = os.environ.get("MORVANE_SITE_COMMAND", "").split()
    if configured:
        return configured
    return [str(Path(os.environ.get("MORVANE_BUILD_DIR", REPO / "build")) / "morvane-site")]


def build_dev_services() -> None:
    """Builds the editor and the website's side in pages/dist-dev when one is missing
    (scripts/test.sh builds them afresh)."""
    if all(path.exists() for path in (EDITOR_ROOT / "index.html", BROWSER_SIDE_SCRIPT)):
        return
    subprocess.run(["node", "scripts/build-dev-services.mjs"], cwd=REPO / "pages", check=True, timeout=600)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_taken(port: int) -> bool:
    """Someone listens there. Connections of an earlier run that are still closing (TIME_WAIT)
    do not count: the servers started here reuse the address, as this probe does."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class Service:
    """A service in its own process group; its output goes to a log file."""

    def __init__(self, command: list[str], log: Path, ready_text: str, env: dict | None = None):
        self.log = log
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log.open("ab"),
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        env={**os.environ, **(env or {})})
        deadline = time.monotonic() + 20
        while ready_text not in log.read_text(errors="replace"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{command[0]} did not start:\n{log.read_text(errors='replace')}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def start_site(log: Path, relay_port: int, editor_port: int | None = None, origin: str = WEBSITE_ORIGIN,
               relay_public_url: str | None = None, editor_root: Path = EDITOR_ROOT) -> Service:
    """morvane-site with its SQLite file beside its log: the relay on `relay_port`, the built
    editor on `editor_port` (none without it)."""
    env = {
        "MORVANE_SITE_RELAY_LISTEN": f"127.0.0.1:{relay_port}",
        "MORVANE_SITE_EDITOR_LISTEN": f"127.0.0.1:{editor_port}" if editor_port else "off",
        "MORVANE_SITE_EDITOR_ROOT": str(editor_root),
        "MORVANE_SITE_ORIGINS": origin,
        "MORVANE_SITE_RELAY_PUBLIC_URL": relay_public_url or f"http://127.0.0.1:{relay_port}",
        "MORVANE_SITE_DATABASE": f"sqlite:{log.with_suffix('.db')}",
    }
    return Service(site_command(), log, "morvane-site ready", env)


def start_relay(port: int, log: Path) -> Service:
    """The development relay alone, for the website's origin."""
    return start_site(log, port)


class RelayFront:
    """Forwards the program's relay calls to the relay. `cut` makes the relay unreachable for the
    desktop (connections refused) while the relay keeps its memory; `drop_next` answers the next
    request whose path ends with a text by closing the connection without a reply; `lie_next`
    hands the relay's answer to the next such request through a rewrite first, so the desktop
    meets a relay that lies while the website's side goes on with the true relay."""

    def __init__(self, target_port: int, port: int = PROGRAM_RELAY_PORT):
        self.target_port, self.port = target_port, port
        self.requests: list[str] = []
        self._drops: list[str] = []
        self._lies: list[tuple[str, str, object]] = []
        self._standing_lies: list[tuple[str, str, object]] = []
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self.restore()

    def _handler(front):  # noqa: N805  (the handler class closes over the front)
        class Forward(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                with front._lock:
                    front.requests.append(f"{self.command} {self.path}")
                    drop = next((end for end in front._drops if self.path.endswith(end)), None)
                    if drop is not None:
                        front._drops.remove(drop)
                    lie = next((lie for lie in front._lies if lie[0] == self.command and self.path.endswith(lie[1])),
                               None)
                    if lie is not None:
                        front._lies.remove(lie)
                    else:
                        lie = next((lie for lie in front._standing_lies
                                    if lie[0] == self.command and self.path.endswith(lie[1])), None)
                if drop is not None:
                    self.close_connection = True
                    return
                upstream = http.client.HTTPConnection("127.0.0.1", front.target_port, timeout=15)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                    upstream.request(self.command, self.path, body=body, headers=headers)
                    answer = upstream.getresponse()
                    data = answer.read()
                    status = answer.status
                    if lie is not None:
                        status, told = lie[2](status, json.loads(data))
                        data = json.dumps(told, ensure_ascii=False).encode()
                    self.send_response(status)
                    for key, value in answer.getheaders():
                        if key.lower() not in ("connection", "transfer-encoding", "content-length", "keep-alive"):
                            self.send_header(key, value)
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(data)
                finally:
                    upstream.close()
                self.close_connection = True

            do_GET = do_POST = do_DELETE = _forward

        return Forward

    def restore(self) -> None:
        if self._server is not None:
            return
        server = ThreadingHTTPServer(("127.0.0.1", self.port), self._handler())
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self._server = server

    def cut(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def drop_next(self, path_end: str) -> None:
        with self._lock:
            self._drops.append(path_end)

    def lie_next(self, method: str, path_end: str, rewrite) -> None:
        """`rewrite(status, data)` gives the (status, data) the desktop hears instead."""
        with self._lock:
            self._lies.append((method, path_end, rewrite))

    def lie_each(self, method: str, path_end: str, rewrite) -> None:
        """Like `lie_next`, for every such request from now on."""
        with self._lock:
            self._standing_lies.append((method, path_end, rewrite))

    def seen(self, text: str) -> int:
        with self._lock:
            return sum(1 for line in self.requests if text in line)


class BrowserSide:
    """The editor's pairing and delivery steps in Node (pages/dist-dev/browser-side.mjs)."""

    def __init__(self, relay_url: str, log: Path):
        self.log = log
        self.process = subprocess.Popen(["node", str(BROWSER_SIDE_SCRIPT), "--relay", relay_url],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log.open("ab"),
                                        text=True, start_new_session=True)

    def call(self, op: str, timeout: float = 30, **args):
        """One request; the answer's value, or RuntimeError with the browser side's message."""
        self.process.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"the browser side did not answer {op} within {timeout} s")
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the browser side ended: {self.log.read_text(errors='replace')}")
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError(answer["error"])
        with self.log.open("a") as out:
            out.write(f"{op}: {json.dumps(answer['value'], ensure_ascii=False)[:400]}\n")
        return answer["value"]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


# The consent view's primary button, whatever the page's language ("允许连接这个网站" in Chinese),
# once it can be pressed: the page enables it when the pairing code is shown.
ALLOW_BUTTON_SELECTOR = ".connection-consent .connection-primary:enabled"
CONNECTED_VIEW_SELECTOR = ".connection-connected"
# This desktop's own code over its keys, which the website shows for the keys it was given.
DEVICE_CODE_SELECTOR = ".connection-device-code"


def click_element(session, using: str, value: str) -> None:
    """Clicks an element the way a user does: WebDriver's element click moves the pointer over
    it and presses."""
    found = session._call("POST", "/element", {"using": using, "value": value})
    session._call("POST", f"/element/{found[ELEMENT_KEY]}/click", {})


def click_button(session, text: str) -> None:
    click_element(session, "xpath", f"//button[contains(normalize-space(.), '{text}')]")


def shows(session, selector: str) -> bool:
    return bool(session.execute("return document.querySelector(arguments[0]) !== null;", selector))


def page_text(session) -> str:
    return session.execute("return document.body ? document.body.innerText : '';")


def wait_for_text(session, text: str, timeout: float = 15) -> str:
    deadline = time.monotonic() + timeout
    while True:
        shown = page_text(session)
        if text in shown:
            return shown
        if time.monotonic() > deadline:
            raise AssertionError(f"the control page did not show {text!r} within {timeout} s; it shows:\n{shown}")
        time.sleep(0.1)


def desktop_code(session, timeout: float = 15) -> str:
    """The code the control window shows for this desktop, as the user reads it."""
    return wait_until(lambda: session.execute(
        "const code = document.querySelector(arguments[0]); return code ? code.textContent : null;",
        DEVICE_CODE_SELECTOR), timeout=timeout, message="this desktop's code in the control window")


def confirm_desktop(session, browser) -> dict:
    """The website's side learns the connection; the user compares the desktop's code it shows
    with the control window's and confirms it. Answers the connection."""
    connection = browser.call("connected", timeout=35)
    browser.call("confirmDesktop", code=desktop_code(session))
    return connection


def button_enabled(session, text: str) -> bool:
    return bool(session.execute(
        "const b = [...document.querySelectorAll('button')].find(b => b.textContent.includes(arguments[0]));"
        "return !!b && !b.disabled;", text))


# A delivery is watched for up to 22 s; its receipt comes within a few polls after that.
RECEIPT_WAIT_S = 60


class DeliveryPath:
    """Everything one delivery path needs: the driven program, the relay, the front the program
    reaches it through, and the website's side."""

    def __init__(self, run, session, relay, front, browser):
        self.run, self.session, self.relay, self.front, self.browser = run, session, relay, front, browser

    def evidence(self):
        return self.run.read_evidence() or {}

    def shown(self):
        """What the desktop shows: the generation and the revision of its snapshot."""
        evidence = self.evidence()
        return evidence.get("generation"), evidence.get("snapshotRevision")

    def saved_snapshot(self):
        return json.loads((self.run.state_dir / "state-v1.json").read_bytes())["snapshot"]

    def deliver(self, **request):
        posted = self.browser.call("deliver", **request)
        outcome = self.browser.call("receipt", timeout=RECEIPT_WAIT_S + 5, id=posted["id"],
                                    timeoutMs=RECEIPT_WAIT_S * 1000)
        return posted, outcome

    def control_shot(self, name):
        """The control window as it is on screen (WebDriver's own screenshot of it never comes back)."""
        window = wait_until(self.run.control_window, timeout=5, message="the control window")
        OUTPUT.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", window.id, str(OUTPUT / f"delivery-control-{name}.png")],
                       env=self.run.desktop.env(), check=True, timeout=20)

    def desktop_shot(self, name):
        OUTPUT.mkdir(parents=True, exist_ok=True)
        self.run.desktop.screenshot(OUTPUT / f"delivery-desktop-{name}.png")


def prepared_run(desktop, bus, home: Path, extra_env: dict | None = None) -> Program:
    """A program run whose user chose Chinese earlier and whose first start wrote the state, so
    that the next start shows posters at once."""
    run = Program(desktop, bus, home, extra_env)
    data = run.data_home / "com.brastel.desktop.prototype"
    data.mkdir(parents=True)
    (data / "language-v1.json").write_text('{"schemaVersion":1,"locale":"zh-CN"}')
    run.start()
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), message="the first state file")
    run.stop()
    return run


def follow_driven_program(run) -> int:
    """The driver started the program, so its later starts and windows are found by the pid in
    its evidence."""
    pid = wait_until(run.read_evidence, timeout=30, message="the evidence file")["pid"]
    run._owned = lambda wid: subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], env=run.desktop.env(),
                                            capture_output=True, text=True).stdout.strip().endswith(f"= {pid}")
    return pid


@contextlib.contextmanager
def open_delivery_path(desktop, request, name: str, ready=None, wayland=None):
    """The driven program on two monitors beside the development relay, a front on the program's
    relay address and the website's side; `ready(run)` is waited for before it is handed out.
    With `wayland` (a compositor of tests/e2e/compositors.py) the program runs in that session
    alone, on its outputs. On a failure in the module the logs are printed."""
    import pytest

    build_dev_services()
    try:  # another run on this machine may hold it for a moment
        wait_until(lambda: not port_taken(PROGRAM_RELAY_PORT), timeout=20, message="a free relay port")
    except AssertionError:
        pytest.fail(f"127.0.0.1:{PROGRAM_RELAY_PORT}, the program's relay address, is already in use")
    if wayland is None:
        desktop.set_monitors([(1920, 1080, 0, 0), (1280, 1024, 1920, 0)])
    home = new_home(name)
    bus = SessionBus()
    relay = front = browser = None
    failed_before = request.session.testsfailed
    try:
        run = prepared_run(desktop, bus, home, {**wayland.env(), "DISPLAY": ""} if wayland else None)
        relay_port = free_port()
        relay = start_relay(relay_port, home / "relay.log")
        front = RelayFront(relay_port)
        browser = BrowserSide(f"http://127.0.0.1:{relay_port}", home / "browser-side.log")
        with automated_program(run) as session:
            if ready is not None:
                wait_until(lambda: ready(run), timeout=40, message="both displays ready")
            follow_driven_program(run)
            try:
                yield DeliveryPath(run, session, relay, front, browser)
            finally:
                if request.session.testsfailed > failed_before:
                    OUTPUT.mkdir(parents=True, exist_ok=True)
                    if wayland is None:
                        desktop.screenshot(OUTPUT / f"{name}-failure.png")
                    else:
                        for output in wayland.outputs():
                            wayland.screenshot(output["name"], OUTPUT / f"{name}-{output['name']}-failure.png")
                    for log in ("program.log", "relay.log", "browser-side.log"):
                        print(f"--- {log} ---\n{(home / log).read_text(errors='replace')[-6000:]}")
    finally:
        if browser is not None:
            browser.stop()
        if front is not None:
            front.cut()
        if relay is not None:
            relay.stop()
        bus.stop()
        shutil.rmtree(home, ignore_errors=True)
