"""KDE Plasma 5.27 on Wayland: kwin_wayland's virtual backend with two outputs, XWayland and
plasmashell, on private buses and folders. Debian's kwin_wayland carries a file capability
that a container refuses, so a copy of it without one runs; KWIN_WAYLAND_NO_PERMISSION_CHECKS
lets spectacle take screenshots; KWin's global shortcuts are invoked over D-Bus."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from program_harness import SessionBus  # noqa: E402

KWIN = Path("/usr/bin/kwin_wayland")
ACTIVITY_MANAGER = Path("/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd")
SOCKET = "wayland-kde"


class KdeWayland:
    def __init__(self, width=1920, height=1080, outputs=2):
        self.size, self.outputs = (width, height), outputs
        self.workdir = Path(tempfile.mkdtemp(prefix="morvane-kde-wl-"))
        self.runtime_dir = self.workdir / "runtime"
        self.home = self.workdir / "home"
        self.processes: list[subprocess.Popen] = []
        self.bus: SessionBus | None = None
        self._scripts = 0

    def env(self) -> dict:
        keep = {key: value for key, value in os.environ.items() if key in ("PATH", "LANG", "LC_ALL")}
        return {
            **keep,
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_CURRENT_DESKTOP": "KDE",
            "XDG_SESSION_TYPE": "wayland",
            "KDE_FULL_SESSION": "true",
            "KDE_SESSION_VERSION": "5",
            "QT_QPA_PLATFORM": "wayland",
            "WAYLAND_DISPLAY": SOCKET,
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1",
            "NO_AT_BRIDGE": "1",
        }

    def program_env(self) -> dict:
        """What the program sees (it keeps a runtime folder of its own)."""
        return {"WAYLAND_DISPLAY": str(self.runtime_dir / SOCKET), "XDG_CURRENT_DESKTOP": "KDE",
                "XDG_SESSION_TYPE": "wayland", "KDE_FULL_SESSION": "true"}

    def start(self) -> "KdeWayland":
        self.runtime_dir.mkdir(mode=0o700)
        config = self.home / ".config"
        config.mkdir(parents=True)
        # Something for Plasma's desktop to show an icon of, in its top-left corner.
        (self.home / "Desktop").mkdir()
        (self.home / "Desktop" / "notes.txt").write_text("notes\n")
        # No screen locker, no idle dimming: a locked session answers no screenshot.
        (config / "kscreenlockerrc").write_text("[Daemon]\nAutolock=false\nLockOnResume=false\nTimeout=0\n")
        (config / "powermanagementprofilesrc").write_text("")
        (config / "kwinrc").write_text("[Desktops]\nNumber=2\nRows=1\n[Effect-overview]\nBorderActivate=9\n")
        self.bus = SessionBus()
        kwin = self.workdir / "kwin_wayland"
        shutil.copyfile(KWIN, kwin)  # without the file capability
        kwin.chmod(0o755)
        env = self.env()
        width, height = self.size
        self._spawn([str(kwin), "--virtual", "--width", str(width), "--height", str(height),
                     "--output-count", str(self.outputs), "--xwayland", "--socket", SOCKET], env, "kwin.log")
        self._wait(lambda: (self.runtime_dir / SOCKET).exists(), "the compositor's socket")
        self._spawn([str(ACTIVITY_MANAGER)], env, "activities.log")
        # kded carries the StatusNotifierWatcher that Plasma's system tray shows items from.
        self._spawn(["kded5"], env, "kded.log")
        self._wait(lambda: self._has_name("org.kde.StatusNotifierWatcher"), "the StatusNotifierWatcher")
        self._spawn(["plasmashell"], env, "plasmashell.log")
        self._wait(lambda: self._has_name("org.kde.plasmashell"), "plasmashell", timeout=60)
        self._wait(self._desktop_drawn, "plasma's desktop", timeout=60)
        return self

    def _spawn(self, argv, env, log):
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=(self.workdir / log).open("wb"),
                                   stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def _wait(self, predicate, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(process.poll() is not None for process in self.processes):
                raise RuntimeError(f"the KDE session ended while waiting for {what}:\n{self.logs()}")
            if predicate():
                return
            time.sleep(0.3)
        raise RuntimeError(f"no {what}:\n{self.logs()}")

    def logs(self) -> str:
        return "\n".join(f"--- {log.name}\n{log.read_text(errors='replace')[-2000:]}" for log in self.workdir.glob("*.log"))

    def _has_name(self, name) -> bool:
        answer = self.dbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name)
        return "true" in answer

    def _desktop_drawn(self) -> bool:
        try:
            picture = self.screenshot(self.workdir / "probe.png")
        except RuntimeError:
            return False
        mean = subprocess.run(["convert", str(picture), "-format", "%[fx:mean]", "info:-"], capture_output=True,
                              text=True, timeout=30).stdout.strip()
        return bool(mean) and float(mean) > 0.05  # something more than a black screen

    def dbus(self, name, path, method, *args) -> str:
        result = subprocess.run(["gdbus", "call", "--session", "-d", name, "-o", path, "-m", method, *args],
                                env=self.env(), capture_output=True, text=True, timeout=20)
        return result.stdout.strip()

    def tray_items(self) -> str:
        """The StatusNotifierItems that Plasma's tray shows, as gdbus prints them."""
        return self.dbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")

    def shortcut(self, name: str) -> None:
        """Invokes one of KWin's global shortcuts ("Overview", "Expose", "Show Desktop")."""
        self.dbus("org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component.invokeShortcut", name)

    def windows(self, timeout=10.0) -> list[dict]:
        """KWin's windows as its scripting sees them (caption, class, the switcher's and the
        desktop's flags): a script prints them into KWin's log."""
        self._scripts += 1
        marker = f"morvane-windows-{self._scripts}"
        script = self.workdir / f"{marker}.js"
        script.write_text(f'print("{marker} " + JSON.stringify(workspace.clientList().map(window => ({{'
                          'caption: window.caption, resourceClass: String(window.resourceClass), '
                          'skipSwitcher: window.skipSwitcher, skipTaskbar: window.skipTaskbar, '
                          'desktop: window.desktopWindow, dock: window.dock}))));\n')
        log = self.workdir / "kwin.log"
        self.dbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", str(script), marker)
        self.dbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.start")
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                for line in log.read_text(errors="replace").splitlines():
                    if line.startswith(f"js: {marker} "):
                        return json.loads(line[len(f"js: {marker} "):])
                time.sleep(0.2)
            raise RuntimeError("KWin's script printed nothing")
        finally:
            self.dbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", marker)

    def screenshot(self, path: Path) -> Path:
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.unlink(missing_ok=True)
        subprocess.run(["spectacle", "-b", "-n", "-f", "-o", str(path)], env=self.env(), capture_output=True,
                       timeout=30)
        if not path.exists():
            raise RuntimeError("spectacle took no screenshot")
        return path

    def stop(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, 15)
                    process.wait(10)
                except (subprocess.TimeoutExpired, ProcessLookupError):
                    try:
                        os.killpg(process.pid, 9)
                    except ProcessLookupError:
                        pass
        if self.bus is not None:
            self.bus.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


class FakeInput:
    """Keys pressed and held in KWin through its own fake-input protocol
    (`org_kde_kwin_fake_input`), which a compositor started with
    KWIN_WAYLAND_NO_PERMISSION_CHECKS offers to any client: what a user's Alt+Tab is, with the
    switcher held open while Alt is down. A few requests, spoken on the socket directly."""

    LEFT_ALT, TAB = 56, 15  # evdev key codes

    def __init__(self, socket_path: Path, timeout=10.0):
        import socket
        import struct

        self._struct = struct
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        self._socket.connect(str(socket_path))
        self._buffer = b""
        self._next_id = 2  # 1 is the display
        registry = self._new_id()
        self._send(1, 1, self._uint(registry))  # wl_display.get_registry
        found = {}
        for sender, opcode, body in self._until_synced():
            if sender == registry and opcode == 0:  # wl_registry.global
                name = struct.unpack_from("<I", body)[0]
                length = struct.unpack_from("<I", body, 4)[0]
                found[body[8:8 + length - 1].decode()] = name
        if "org_kde_kwin_fake_input" not in found:
            raise RuntimeError("the compositor offers no fake input")
        self._input = self._new_id()
        self._send(registry, 0, self._uint(found["org_kde_kwin_fake_input"]) + self._string("org_kde_kwin_fake_input")
                   + self._uint(4) + self._uint(self._input))  # wl_registry.bind
        self._send(self._input, 0, self._string("morvane tests") + self._string("switcher check"))  # authenticate
        list(self._until_synced())

    def key(self, code: int, pressed: bool) -> None:
        self._send(self._input, 10, self._uint(code) + self._uint(1 if pressed else 0))  # keyboard_key
        list(self._until_synced())

    def close(self) -> None:
        self._socket.close()

    def _new_id(self) -> int:
        self._next_id += 1
        return self._next_id - 1

    def _uint(self, value: int) -> bytes:
        return self._struct.pack("<I", value)

    def _string(self, text: str) -> bytes:
        data = text.encode() + b"\0"
        return self._uint(len(data)) + data + b"\0" * (-len(data) % 4)

    def _send(self, sender: int, opcode: int, body: bytes) -> None:
        self._socket.sendall(self._struct.pack("<II", sender, (8 + len(body)) << 16 | opcode) + body)

    def _until_synced(self):
        """The events up to the answer of a wl_display.sync sent now."""
        callback = self._new_id()
        self._send(1, 0, self._uint(callback))
        while True:
            while len(self._buffer) < 8:
                self._buffer += self._recv()
            sender, word = self._struct.unpack_from("<II", self._buffer)
            size, opcode = word >> 16, word & 0xFFFF
            while len(self._buffer) < size:
                self._buffer += self._recv()
            body, self._buffer = self._buffer[8:size], self._buffer[size:]
            if sender == 1 and opcode == 0:  # wl_display.error
                raise RuntimeError(f"the compositor refused a request: {body!r}")
            if sender == callback:
                return
            yield sender, opcode, body

    def _recv(self) -> bytes:
        data = self._socket.recv(65536)
        if not data:
            raise RuntimeError("the compositor closed the connection")
        return data
