"""The website's side of a delivery for tests and the scripted apply of scripts/run.sh: the
development relay, a front on the program's relay address that can cut the desktop off,
the editor's own pairing and delivery steps run in Node, and clicks in the control page."""
from __future__ import annotations

import http.client
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEV_SERVICES = REPO / "pages" / "dist-dev"
RELAY_SCRIPT = DEV_SERVICES / "relay.mjs"
EDITOR_SERVER_SCRIPT = DEV_SERVICES / "editor-server.mjs"
BROWSER_SIDE_SCRIPT = DEV_SERVICES / "browser-side.mjs"
WEBSITE_ORIGIN = "http://localhost:3000"
# A build without a release API origin calls the development relay here.
PROGRAM_RELAY_PORT = 3001
ALLOW_BUTTON = "允许连接这个网站"
DISCONNECT_BUTTON = "断开网站连接"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"  # the W3C web element reference


def build_dev_services() -> None:
    """Builds pages/dist-dev when a service file is missing (scripts/test.sh builds it afresh)."""
    if all(path.exists() for path in (RELAY_SCRIPT, EDITOR_SERVER_SCRIPT, BROWSER_SIDE_SCRIPT)):
        return
    subprocess.run(["node", "scripts/build-dev-services.mjs"], cwd=REPO / "pages", check=True, timeout=600)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_taken(port: int) -> bool:
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class NodeService:
    """A development service in its own process group; its output goes to a log file."""

    def __init__(self, args: list[str], log: Path, ready_text: str):
        self.log = log
        self.process = subprocess.Popen(["node", *args], stdin=subprocess.DEVNULL, stdout=log.open("ab"),
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while ready_text not in log.read_text(errors="replace"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{args[0]} did not start:\n{log.read_text(errors='replace')}")
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def start_relay(port: int, log: Path) -> NodeService:
    """A relay whose SQLite file sits beside its log."""
    return NodeService([str(RELAY_SCRIPT), "--port", str(port), "--origin", WEBSITE_ORIGIN,
                        "--database", f"sqlite:{log.with_suffix('.db')}"], log,
                       "Morvane development relay on")


def start_editor_server(port: int, log: Path) -> NodeService:
    return NodeService([str(EDITOR_SERVER_SCRIPT), "--port", str(port)], log, "editor at")


class RelayFront:
    """Forwards the program's relay calls to the relay. `cut` makes the relay unreachable for the
    desktop (connections refused) while the relay keeps its memory; `drop_next` answers the next
    request whose path ends with a text by closing the connection without a reply."""

    def __init__(self, target_port: int, port: int = PROGRAM_RELAY_PORT):
        self.target_port, self.port = target_port, port
        self.requests: list[str] = []
        self._drops: list[str] = []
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
                if drop is not None:
                    self.close_connection = True
                    return
                upstream = http.client.HTTPConnection("127.0.0.1", front.target_port, timeout=15)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                    upstream.request(self.command, self.path, body=body, headers=headers)
                    answer = upstream.getresponse()
                    data = answer.read()
                    self.send_response(answer.status)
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


# The consent view's primary button, whatever the page's language ("允许连接这个网站" in Chinese).
ALLOW_BUTTON_SELECTOR = ".connection-consent .connection-primary"
CONNECTED_VIEW_SELECTOR = ".connection-connected"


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


def button_enabled(session, text: str) -> bool:
    return bool(session.execute(
        "const b = [...document.querySelectorAll('button')].find(b => b.textContent.includes(arguments[0]));"
        "return !!b && !b.disabled;", text))
