"""Real WebKit for page tests: a virtual X display, WebKitWebDriver driving WebKitGTK's
MiniBrowser, and a local HTTP server for a test bundle. Every process started here is
ended here, by its own id, also when a test fails."""

from __future__ import annotations

import contextlib
import functools
import http.server
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
from pathlib import Path
from typing import Iterator

from private_session import SessionBus, private_environment
from webdriver_client import Session, WebDriverError, request

REPO = Path(__file__).resolve().parents[2]
PAGES = REPO / "pages"
SCREENSHOTS = REPO / "test-output" / "webkit"

WEBDRIVER = "/usr/bin/WebKitWebDriver"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
XVFB = "/usr/bin/Xvfb"

# The largest display the wallpaper layouts are tried at fits on this screen.
SCREEN_SIZE = (3840, 2160)


def require(path: str, package: str) -> None:
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"{path} is missing: install the Debian package {package}")


def stop_process(process: subprocess.Popen, grace: float = 5.0) -> None:
    """Ends a process started in its own session, with everything it started."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(grace)
    else:
        # The leader is gone; anything it left in its group goes too.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, signal.SIGKILL)


@contextlib.contextmanager
def virtual_display(width: int = SCREEN_SIZE[0], height: int = SCREEN_SIZE[1], log: Path | None = None) -> Iterator[str]:
    """Xvfb on a display number it picks itself (-displayfd), so parallel runs never collide."""
    require(XVFB, "xvfb")
    read_end, write_end = os.pipe()
    log_file = open(log, "wb") if log else subprocess.DEVNULL
    try:
        process = subprocess.Popen(
            [XVFB, "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,),
            stdout=log_file,
            stderr=log_file,
            start_new_session=True,
        )
    finally:
        os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + 20
        with os.fdopen(read_end, "rb", buffering=0) as reader:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = reader.read(16)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise RuntimeError(f"Xvfb did not report a display (exit status {process.poll()})")
        yield f":{number.strip().decode()}"
    finally:
        stop_process(process)
        if log_file is not subprocess.DEVNULL:
            log_file.close()


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def browser_environment(display: str, home: Path, bus: SessionBus) -> dict[str, str]:
    """The test browser's: its own home, a private bus, and nothing of the machine's desktop."""
    runtime = home / "runtime"
    runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
    return private_environment(
        home,
        DISPLAY=display,
        DBUS_SESSION_BUS_ADDRESS=bus.address,
        XDG_RUNTIME_DIR=str(runtime),
        # No accessibility bus here; without this GTK waits for one at start.
        NO_AT_BRIDGE="1",
        GDK_BACKEND="x11",
    )


class DriverUrl(str):
    """The base URL of a WebKitWebDriver, which knows that driver's process id."""

    pid: int


@contextlib.contextmanager
def webdriver_service(display: str, log: Path | None = None) -> Iterator[str]:
    """WebKitWebDriver on a free local port; yields its base URL (a DriverUrl) once it answers."""
    require(WEBDRIVER, "webkit2gtk-driver")
    require(MINIBROWSER, "webkit2gtk-driver (MiniBrowser comes with libwebkit2gtk-4.1-0)")
    port = free_port()
    home = Path(tempfile.mkdtemp(prefix="morvane-browser-"))
    bus = SessionBus()
    log_file = open(log, "wb") if log else subprocess.DEVNULL
    process = subprocess.Popen(
        [WEBDRIVER, f"--port={port}", "--host=local"],
        env=browser_environment(display, home, bus),
        stdout=log_file,
        stderr=log_file,
        start_new_session=True,
    )
    base_url = DriverUrl(f"http://127.0.0.1:{port}")
    base_url.pid = process.pid
    try:
        deadline = time.monotonic() + 20
        while True:
            if process.poll() is not None:
                raise RuntimeError(f"WebKitWebDriver exited with status {process.returncode}")
            try:
                request(base_url, "GET", "/status", timeout=2)
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.monotonic() > deadline:
                    raise RuntimeError("WebKitWebDriver did not answer within 20 s") from None
                time.sleep(0.1)
        yield base_url
    finally:
        stop_process(process)
        bus.stop()
        shutil.rmtree(home, ignore_errors=True)
        if log_file is not subprocess.DEVNULL:
            log_file.close()


def minibrowser_capabilities() -> dict:
    return {"webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}}


class Browser(Session):
    """A MiniBrowser session with the helpers page tests share."""

    process_id: int | None = None  # MiniBrowser's, when its driver is known

    def set_viewport_size(self, width: int, height: int) -> dict[str, int]:
        """Sizes the window so that the page's own viewport is width x height CSS pixels."""
        for _ in range(3):
            inner = self.execute("return [window.innerWidth, window.innerHeight];")
            if inner == [width, height]:
                break
            rect = self.window_rect()
            self.set_window_rect(rect["width"] + width - inner[0], rect["height"] + height - inner[1])
            time.sleep(0.05)
        inner = self.execute("return [window.innerWidth, window.innerHeight];")
        if inner != [width, height]:
            raise RuntimeError(f"viewport stayed at {inner[0]} x {inner[1]} instead of {width} x {height}")
        return {"width": width, "height": height}

    def wait_until_true(self, expression: str, timeout: float = 20.0, message: str = "the page") -> None:
        """Polls a script expression; a module script may still be starting after navigation."""
        deadline = time.monotonic() + timeout
        while not self.execute(f"return Boolean({expression});"):
            if time.monotonic() > deadline:
                raise AssertionError(f"{message} did not start")
            time.sleep(0.05)

    def wait_for_paint(self) -> None:
        """Waits until the page has drawn its latest changes (two animation frames)."""
        self.call_async("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)))")

    def screenshot(self, name: str) -> Path:
        """Saves a screenshot under test-output/webkit/ and returns its path. A screenshot
        taken right after a change may otherwise show the frame before it."""
        self.wait_for_paint()
        return self.save_screenshot(SCREENSHOTS / f"{name}.png")


def _minibrowsers(driver_pid: int) -> list[int]:
    """The MiniBrowser processes the driver started, oldest first."""
    found = []
    for child in subprocess.run(["pgrep", "-P", str(driver_pid)], capture_output=True, text=True).stdout.split():
        with contextlib.suppress(OSError):
            if Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")[0] == MINIBROWSER.encode():
                stat = Path(f"/proc/{child}/stat").read_text()
                found.append((int(stat.rsplit(")", 1)[1].split()[19]), int(child)))
    return [pid for _, pid in sorted(found)]


def browser_death(browser: Browser) -> str | None:
    """Why the session's browser is gone, or nothing while it runs: MiniBrowser no longer runs
    (whether it exited or a signal ended it only its parent, the driver, learns), or its
    session no longer exists (the driver deletes it when the page's web process crashes or
    hangs under a command). A web process that crashes between commands is not the browser's
    death: MiniBrowser starts another and the session goes on."""
    gone = None
    if browser.process_id is not None:
        try:
            state = Path(f"/proc/{browser.process_id}/stat").read_text().rsplit(")", 1)[1].split()[0]
            if state in ("Z", "X"):
                gone = f"MiniBrowser (pid {browser.process_id}) has ended"
        except OSError:
            gone = f"MiniBrowser (pid {browser.process_id}) is gone"
    try:
        browser.window_handle()
        return f"{gone}; the session still answers" if gone else None
    except WebDriverError as error:
        if gone:
            return f"{gone}; its session: {error}"
        return f"the session is gone ({error}) while MiniBrowser runs" if error.error == "invalid session id" else None
    except OSError as error:
        return f"{gone}; its driver: {error}" if gone else None


@contextlib.contextmanager
def browser_session(webdriver_url: str) -> Iterator[Browser]:
    started = Session.start(webdriver_url, minibrowser_capabilities())
    browser = Browser(started.base_url, started.session_id, started.capabilities)
    if isinstance(webdriver_url, DriverUrl):
        # One session at a time per driver: the newest MiniBrowser is this session's.
        browser.process_id = next(reversed(_minibrowsers(webdriver_url.pid)), None)
    try:
        yield browser
    finally:
        with contextlib.suppress(Exception):
            browser.quit()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, ".js": "text/javascript", ".mjs": "text/javascript"}
    policy: str | None = None

    def log_message(self, format: str, *args) -> None:  # noqa: A002 - the base class's name
        pass

    def end_headers(self) -> None:
        # A rebuilt bundle must never be served from the browser's cache.
        self.send_header("Cache-Control", "no-store")
        if self.policy is not None:
            self.send_header("Content-Security-Policy", self.policy)
        super().end_headers()


@contextlib.contextmanager
def static_server(directory: Path, policy: str | None = None) -> Iterator[str]:
    """Serves a directory on 127.0.0.1 at a free port, with a content security policy header
    when one is given (as the program's asset scheme sends); yields the base URL."""
    handler_class = type("Handler", (_QuietHandler,), {"policy": policy})
    handler = functools.partial(handler_class, directory=str(directory))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, name="page-server", daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


def build_pages(out_dir: Path) -> Path:
    """The real pages, built exactly as the program embeds them."""
    result = subprocess.run(["node", "scripts/build.mjs"], cwd=PAGES,
                            env=dict(os.environ, MORVANE_PAGES_OUT=str(out_dir)),
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("the page build failed:\n" + result.stdout + result.stderr)
    return out_dir


def build_test_bundle(out_dir: Path) -> Path:
    """Builds every page of pages/test-webkit/ into out_dir with Vite."""
    vite = PAGES / "node_modules" / ".bin" / "vite"
    if not vite.exists():
        raise RuntimeError("pages/node_modules is missing: run npm ci in pages/ first")
    node = shutil.which("node")
    if node is None:
        raise RuntimeError("node is not on PATH")
    env = dict(os.environ, MORVANE_WEBKIT_BUNDLE_OUT=str(out_dir))
    result = subprocess.run(
        [str(vite), "build", "--config", str(PAGES / "test-webkit" / "vite.config.ts"), "--logLevel", "warn"],
        cwd=PAGES,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    if result.returncode != 0:
        raise RuntimeError(f"test bundle build failed:\n{result.stdout}\n{result.stderr}")
    return out_dir


def wait_for(browser, script: str, timeout: float = 20.0, message: str | None = None):
    """Runs the script in the page until it returns something truthy, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = browser.execute(script)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message or script}: {script}")
        time.sleep(0.05)
