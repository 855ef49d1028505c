"""KDE Plasma 5.27 on Wayland: kwin_wayland's virtual backend with two outputs, XWayland and
plasmashell, on private buses and folders. Debian's kwin_wayland carries a file capability
that a container refuses, so a copy of it without one runs; KWIN_WAYLAND_NO_PERMISSION_CHECKS
lets spectacle take screenshots; KWin's global shortcuts are invoked over D-Bus."""
from __future__ import annotations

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
