"""Real desktop sessions for the tests: a virtual two-monitor X server, a session bus whose
activated services (dconf, xfconf, Plasma's daemons) live in the session, and the desktop's
own programs started in order, each with a home of its own. The program then runs there as a
user's autostart would start it; screenshots tell whether its poster is seen.

One `DesktopSession` per desktop: `start()` brings the desktop up and waits until its own
windows are there, `program()` starts Morvane Desktop in it. A Wayland session can subclass
it with another `start()` (its own display server) and the same checks."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import contextlib
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "scripts"))

from program_harness import OUTPUT as E2E_OUTPUT, PROGRAM, Program, wait_until  # noqa: E402
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402

OUTPUT = E2E_OUTPUT.parent / "sessions"


@dataclass
class Component:
    """One program of the desktop, started in order; `ready` says when the next may start."""
    command: list[str]
    ready: object = None  # a function of the session returning true once it is up


@dataclass
class DesktopSpec:
    name: str                      # file names and test ids ("mate", "xfce", ...)
    current_desktop: str           # XDG_CURRENT_DESKTOP
    components: list[Component]
    home_files: dict[str, str] = field(default_factory=dict)  # relative path -> text, before start
    # A private system bus with python3-dbusmock's logind (GNOME Shell will not start without it).
    logind: bool = False


class Bus:
    """A session bus daemon started with the session's environment, so that what it starts
    on demand (dconf, xfconf, kactivitymanagerd) belongs to the session."""

    def __init__(self, env: dict[str, str]):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)


class DesktopSession:
    def __init__(self, spec: DesktopSpec):
        self.spec = spec
        self.work = Path(tempfile.mkdtemp(prefix=f"morvane-session-{spec.name}-"))
        self.home = self.work / "home"
        self.runtime = self.work / "runtime"
        self.display: VirtualDesktop | None = None
        self.bus: Bus | None = None
        self.system_bus: Bus | None = None
        self.processes: list[subprocess.Popen] = []
        self.log = self.work / "session.log"
        self.env: dict[str, str] = {}

    # -- the session --------------------------------------------------------------------
    def start(self) -> "DesktopSession":
        return self.prepare().start_components()

    def prepare(self) -> "DesktopSession":
        """What a login has before the desktop's own programs: the X server, the session bus
        and the session's environment (a program autostarted early sees only this)."""
        for path in (self.home / ".config", self.home / ".cache", self.home / ".local" / "share",
                     self.home / "Desktop", self.runtime):
            path.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        for relative, text in self.spec.home_files.items():
            target = self.home / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text.replace("@HOME@", str(self.home)))
        self.display = VirtualDesktop(self.work / "xorg").start(TWO_MONITORS)
        base = {key: value for key, value in os.environ.items()
                if not key.startswith(("XDG_", "DBUS_", "WAYLAND_", "GDK_", "QT_", "KDE_", "GNOME_", "DESKTOP_"))}
        self.env = {
            **base,
            "DISPLAY": self.display.display,
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_CURRENT_DESKTOP": self.spec.current_desktop,
            "XDG_SESSION_TYPE": "x11",
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }
        if self.spec.logind:
            self.system_bus = Bus(self.env)
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus.address
            self.processes.append(subprocess.Popen(
                ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], env=self.env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        self.bus = Bus(self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return self

    def start_components(self, components: list[Component] | None = None) -> "DesktopSession":
        """The desktop's programs (all of them unless named), in order, each up before the next."""
        for component in self.spec.components if components is None else components:
            self.start_component(component)
        return self

    def start_component(self, component: Component) -> subprocess.Popen:
        process = subprocess.Popen(
            component.command, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log.open("ab"),
            stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        if component.ready is not None:
            wait_until(lambda: component.ready(self), timeout=60, interval=0.3,
                       message=f"{component.command[0]} to be up")
        return process

    def stop(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                    process.wait(5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(process.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        for bus in (self.bus, self.system_bus):
            if bus:
                bus.stop()
        if self.display:
            self.display.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def monitors(self) -> list[tuple[int, int, int, int]]:
        """The active monitors as the X server has them now (x, y, width, height), left first: a
        desktop may lay the monitors out anew when it starts."""
        listed = self.run("xrandr", "--listmonitors").stdout.splitlines()[1:]
        found = []
        for line in listed:
            geometry = line.split()[2]  # 1920/508x1080/286+0+0
            size, x, y = geometry.split("+")
            width, height = (int(part.split("/")[0]) for part in size.split("x"))
            found.append((int(x), int(y), width, height))
        return sorted(found)

    def run(self, *command: str, timeout=20, check=True) -> subprocess.CompletedProcess:
        return subprocess.run(list(command), env=self.env, capture_output=True, text=True, timeout=timeout,
                              check=check)

    def spawn(self, *command: str) -> subprocess.Popen:
        process = subprocess.Popen(list(command), env=self.env, stdin=subprocess.DEVNULL, stdout=self.log.open("ab"),
                                   stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    # -- Morvane Desktop in the session -------------------------------------------------
    def program(self, *args: str) -> Program:
        """The program with the session's home and bus, its state and evidence apart; started
        once before so that the sample schedule is there without a first-run language choice.
        `args` go to the start that stays (`--morvane-login`, as autostart starts it)."""
        run = Program(self.display, self.bus, self.work / "program")
        # The program keeps its settings where the session's desktop reads them (dconf on the
        # session's bus), since some desktops take their wallpaper from there.
        run.env.pop("GSETTINGS_BACKEND", None)
        run.env.update({key: value for key, value in self.env.items()})
        run.env["MORVANE_STATE_DIR"] = str(run.state_dir)
        run.env["MORVANE_EVIDENCE_DIR"] = str(run.evidence_dir)
        run.start()
        # A login start needs the launch profile of an ordinary one, written after the state.
        profile = Path(run.env["XDG_DATA_HOME"]) / "com.brastel.desktop.prototype" / "startup-profile-v1.json"
        wait_until(lambda: (run.state_dir / "state-v1.json").exists() and profile.exists(), timeout=30,
                   message="the first state file and the launch profile")
        run.stop()
        run.process = None
        return run.start(*args)

    # -- looking at the screen ----------------------------------------------------------
    def screenshot(self, name: str) -> Path:
        path = OUTPUT / f"{self.spec.name}-{name}.png"
        self.display.screenshot(path)
        return path

    def windows(self) -> list[dict]:
        """The window manager's windows, bottom first: id, class, types, mapped."""
        from Xlib import X, display as xdisplay

        connection = xdisplay.Display(self.display.display)
        try:
            root = connection.screen().root
            stacking = root.get_full_property(connection.intern_atom("_NET_CLIENT_LIST_STACKING"), X.AnyPropertyType)
            found = []
            for wid in (stacking.value if stacking else []):
                window = connection.create_resource_object("window", wid)
                try:
                    wm_class = window.get_wm_class() or ("", "")
                    types = window.get_full_property(connection.intern_atom("_NET_WM_WINDOW_TYPE"), X.AnyPropertyType)
                    names = [connection.get_atom_name(a) for a in (types.value if types else [])]
                    mapped = window.get_attributes().map_state == X.IsViewable
                except Exception:
                    continue
                found.append({"id": wid, "class": wm_class[1], "types": names, "mapped": mapped})
            return found
        finally:
            connection.close()

    def client_windows(self, pid: int) -> list[tuple[int, str, bool]]:
        """The window manager's windows of process `pid`: id, title, mapped."""
        from Xlib import X, display as xdisplay

        connection = xdisplay.Display(self.display.display)
        try:
            root = connection.screen().root
            clients = root.get_full_property(connection.intern_atom("_NET_CLIENT_LIST"), X.AnyPropertyType)
            found = []
            for wid in (clients.value if clients else []):
                window = connection.create_resource_object("window", wid)
                try:
                    owner = window.get_full_property(connection.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
                    if not owner or owner.value[0] != pid:
                        continue
                    name = window.get_full_property(connection.intern_atom("_NET_WM_NAME"), X.AnyPropertyType)
                    title = name.value.decode() if name and isinstance(name.value, bytes) else ""
                    found.append((wid, title, window.get_attributes().map_state == X.IsViewable))
                except Exception:
                    continue
            return found
        finally:
            connection.close()

    def control_window(self, run: Program) -> int | None:
        for wid, title, mapped in self.client_windows(run.process.pid):
            if title == "Morvane Desktop" and mapped:
                return wid
        return None

    def close_control_window(self, run: Program) -> None:
        from program_harness import close_window

        wid = wait_until(lambda: self.control_window(run), timeout=30, message="the control window")
        close_window(self.display, hex(wid))
        wait_until(lambda: self.control_window(run) is None, timeout=15, message="the control window to hide")

    def has_window(self, wm_class: str, window_type: str | None = None) -> bool:
        """Whether a viewable window of that class (and type) is anywhere on the screen; a
        window manager may list its clients late, so the whole tree is read."""
        from Xlib import X, display as xdisplay

        connection = xdisplay.Display(self.display.display)
        type_atom = connection.intern_atom("_NET_WM_WINDOW_TYPE")
        try:
            def walk(window, depth):
                try:
                    children = window.query_tree().children
                except Exception:
                    return False
                for child in children:
                    try:
                        own = child.get_wm_class()
                        if own and own[1] == wm_class and child.get_attributes().map_state == X.IsViewable:
                            types = child.get_full_property(type_atom, X.AnyPropertyType)
                            names = [connection.get_atom_name(a) for a in (types.value if types else [])]
                            if window_type is None or window_type in names:
                                return True
                    except Exception:
                        continue
                    if depth < 3 and walk(child, depth + 1):
                        return True
                return False
            return walk(connection.screen().root, 0)
        finally:
            connection.close()

    def has_bus_name(self, name: str) -> bool:
        answer = self.run("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name, check=False)
        return "true" in answer.stdout

    def send_root_message(self, atom: str, *data: int) -> None:
        """An EWMH request to the window manager (what pagers and panels send)."""
        from Xlib import X, display as xdisplay, protocol

        connection = xdisplay.Display(self.display.display)
        try:
            root = connection.screen().root
            values = list(data) + [0] * (5 - len(data))
            event = protocol.event.ClientMessage(window=root, client_type=connection.intern_atom(atom),
                                                 data=(32, values))
            root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
            connection.sync()
        finally:
            connection.close()

    def click(self, x: int, y: int) -> None:
        self.run("xdotool", "mousemove", str(x), str(y), "click", "1")


def poster_share(path: Path, frame: tuple[int, int, int, int], skip: list[tuple[int, int, int, int]] = ()) -> float:
    """How much of `frame` (x, y, width, height) of a screenshot shows the poster's sand: the
    sample poster's warm, light background, which no desktop's own wallpaper has. Areas in
    `skip` (a window known to be above it) do not count."""
    from PIL import Image

    image = Image.open(path).convert("RGB")
    x0, y0, width, height = frame
    crop = image.crop((x0, y0, x0 + width, y0 + height)).resize((width // 8, height // 8))
    pixels = crop.load()
    sand = total = 0
    for y in range(crop.height):
        for x in range(crop.width):
            sx, sy = x0 + x * 8, y0 + y * 8
            if any(a <= sx < a + w and b <= sy < b + h for a, b, w, h in skip):
                continue
            r, g, b = pixels[x, y]
            total += 1
            if r >= 200 and r >= g >= b and r - b >= 22:
                sand += 1
    return sand / total if total else 0.0


@contextlib.contextmanager
def running_session(spec: "DesktopSpec", request, whole: bool = True):
    """A session for one test: all of the desktop up (or, with whole=False, only what a login
    has before it), stopped afterwards; a failed test prints the end of the session's log."""
    running = DesktopSession(spec)
    try:
        yield running.start() if whole else running.prepare()
    finally:
        if getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed \
                and running.log.exists():
            print(f"--- session log ---\n{running.log.read_text(errors='replace')[-6000:]}")
        running.stop()
