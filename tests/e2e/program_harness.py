"""Runs the real program on a virtual desktop with its own data, state and evidence folders."""
from __future__ import annotations

import contextlib
import json
import os
import socket
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(REPO / "tests" / "webkit"))

from private_session import SessionBus, private_environment  # noqa: E402,F401  (SessionBus for the tests)
from virtual_desktop import VirtualDesktop  # noqa: E402
from webdriver_client import Session, request  # noqa: E402

BUILD = Path(os.environ.get("MORVANE_BUILD_DIR", REPO / "build"))
PROGRAM = BUILD / "morvane-desktop"
OUTPUT = REPO / "test-output" / "e2e"
WEBDRIVER = "/usr/bin/WebKitWebDriver"


def wait_until(predicate, timeout=15.0, interval=0.1, message="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {message}")
        time.sleep(interval)


class Window:
    def __init__(self, wid: str, name: str, width: int, height: int, x: int, y: int):
        self.id, self.name, self.width, self.height, self.x, self.y = wid, name, width, height, x, y

    def __repr__(self):
        return f"Window({self.id} {self.name!r} {self.width}x{self.height}+{self.x}+{self.y})"


TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)')


class Program:
    """One run of morvane-desktop. Every folder it uses is a fresh temporary one, and it sees
    nothing of the machine's applications, services or desktop session (private_session)."""

    def __init__(self, desktop: VirtualDesktop, bus: SessionBus, home: Path, extra_env: dict | None = None,
                 executable: Path = PROGRAM):
        self.desktop, self.bus, self.home = desktop, bus, Path(home)
        self.executable = Path(executable)
        self.data_home = self.home / "data"
        self.config_home = self.home / "config"
        self.runtime_dir = self.home / "runtime"
        self.state_dir = self.home / "state"
        self.evidence_dir = self.home / "evidence"
        for path in (self.data_home, self.config_home, self.runtime_dir):
            path.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.env = private_environment(self.home, **{
            "DISPLAY": desktop.display,
            "DBUS_SESSION_BUS_ADDRESS": bus.address,
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "MORVANE_STATE_DIR": str(self.state_dir),
            "MORVANE_EVIDENCE_DIR": str(self.evidence_dir),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            **(extra_env or {}),
        })
        self.process: subprocess.Popen | None = None
        self.owner_pid: int | None = None  # the program's pid when something else started it
        self.log = self.home / "program.log"

    def start(self, *args: str) -> "Program":
        self.process = subprocess.Popen([str(self.executable), *args], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self.log.open("ab"), stderr=subprocess.STDOUT,
                                        start_new_session=True)
        return self

    def later_start(self, *args: str, timeout=20) -> subprocess.CompletedProcess:
        """Another start of the program while this one runs."""
        return subprocess.run([str(self.executable), *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def output(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout=15) -> int:
        return self.process.wait(timeout)

    def windows(self) -> list[Window]:
        """Top-level windows of this process that are mapped and viewable."""
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.desktop.env(),
                              capture_output=True, text=True).stdout
        found = []
        for line in tree.splitlines():
            match = TREE_LINE.match(line)
            if not match:
                continue
            wid, name = match.group(1), match.group(2)
            info = subprocess.run(["xwininfo", "-id", wid], env=self.desktop.env(), capture_output=True,
                                  text=True).stdout
            if "Map State: IsViewable" not in info or not self._owned(wid):
                continue
            found.append(Window(wid, name, int(match.group(3)), int(match.group(4)),
                                int(_field(info, "Absolute upper-left X")),
                                int(_field(info, "Absolute upper-left Y"))))
        return found

    def _owned(self, wid: str) -> bool:
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], env=self.desktop.env(),
                               capture_output=True, text=True).stdout
        owner = self.owner_pid if self.owner_pid is not None else self.process.pid
        return props.strip().endswith(f"= {owner}")

    def control_window(self) -> Window | None:
        for window in self.windows():
            if window.name == "Morvane Desktop" and window.width >= 100:
                return window
        return None

    def read_evidence(self) -> dict | None:
        try:
            return json.loads((self.evidence_dir / "current.json").read_text())
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def stop(self):
        if self.alive():
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        elif self.process is not None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)  # web processes left behind
            except ProcessLookupError:
                pass


def _field(info: str, name: str) -> str:
    for line in info.splitlines():
        if line.strip().startswith(name + ":"):
            return line.split(":", 1)[1].strip()
    return "0"


def displays_ready(run: "Program", count: int = 2) -> dict | None:
    """The evidence once `count` displays have a window and each is ready without an error."""
    evidence = run.read_evidence() or {}
    entries = [d for d in evidence.get("displays", []) if d["label"]]
    good = len(entries) == count and all(d["ready"] and d["error"] is None for d in entries)
    return evidence if good else None


def close_window(desktop: VirtualDesktop, window_id: str) -> None:
    """Asks a window to close the way a window manager does (WM_DELETE_WINDOW)."""
    from Xlib import X, display as xdisplay, protocol

    connection = xdisplay.Display(desktop.display)
    try:
        window = connection.create_resource_object("window", int(window_id, 16))
        protocols = connection.intern_atom("WM_PROTOCOLS")
        delete = connection.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        # A round trip, not just a flush: Xorg closes a client whose socket has hung up without
        # reading what is still queued on it, so a request sent just before closing is often lost.
        connection.sync()
    finally:
        connection.close()


def close_control_window(run: "Program") -> None:
    """Closes the control window like a user would and waits until it is hidden. One request
    must do; the wait allows for a loaded machine's slow main loop."""
    window = run.control_window()
    if window is None:
        return
    close_window(run.desktop, window.id)
    wait_until(lambda: run.control_window() is None, timeout=15, message="the control window to hide")


def new_home(prefix: str) -> Path:
    return Path(tempfile.mkdtemp(prefix=f"morvane-{prefix}-"))


def page_processes(pid: int) -> list[int]:
    """The program's WebKit web processes, oldest first: one per page, started with its window."""
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    found = []
    for child in children:
        try:
            if "WebKitWebProcess" not in Path(f"/proc/{child}/cmdline").read_text():
                continue
            started = int(Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[1].split()[19])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        found.append((started, int(child)))
    return [child for _, child in sorted(found)]


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _driver_answers(base: str) -> bool:
    try:
        request(base, "GET", "/status", timeout=2)
        return True
    except OSError:  # urllib's URLError is one
        return False


@contextlib.contextmanager
def automated_program(run: "Program", args: tuple[str, ...] = ()):
    """The program started by WebKitWebDriver with the run's environment and `args` (a connect
    link, say), its control page under automation; yields the WebDriver session. On the way out
    the program and the driver end."""
    # An earlier start's evidence names that start's pid and shows its displays ready; callers
    # find the driven program by its evidence, so they must not read the old one meanwhile.
    (run.evidence_dir / "current.json").unlink(missing_ok=True)
    port = free_port()
    driver = subprocess.Popen([WEBDRIVER, f"--port={port}", "--host=local"],
                              env={**run.env, "MORVANE_AUTOMATION": "1"}, stdout=run.log.open("ab"),
                              stderr=subprocess.STDOUT, start_new_session=True)
    session = None
    try:
        base = f"http://127.0.0.1:{port}"
        wait_until(lambda: _driver_answers(base), timeout=20, message="WebKitWebDriver")
        session = Session.start(base, {"webkitgtk:browserOptions": {"binary": str(run.executable), "args": list(args)}})
        session.set_script_timeout(30)
        yield session
    finally:
        evidence = run.read_evidence()
        if session is not None:
            try:
                session.quit()
            except Exception:
                pass
        if evidence:
            try:
                os.kill(evidence["pid"], signal.SIGTERM)
            except ProcessLookupError:
                pass
        os.killpg(driver.pid, signal.SIGTERM)
        driver.wait(10)
