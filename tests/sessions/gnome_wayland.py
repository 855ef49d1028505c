"""GNOME Shell on Wayland, headless, with two virtual monitors: the program reaches it through
the session's XWayland. GNOME Shell aborts without a system bus with logind, so a
python3-dbusmock logind serves on a private one; --unsafe-mode opens the shell's Eval and
Screenshot interfaces, through which the tests drive the overview and take pictures."""
from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from gi.repository import Gio, GLib

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from program_harness import SessionBus  # noqa: E402

PYTHON = "/usr/bin/python3"
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"


class GnomeWayland:
    def __init__(self, monitors=((1920, 1080), (1280, 1024))):
        self.monitors = monitors
        self.workdir = Path(tempfile.mkdtemp(prefix="morvane-gnome-wl-"))
        self.runtime_dir = self.workdir / "runtime"
        self.home = self.workdir / "home"
        self.log = self.workdir / "gnome-shell.log"
        self.processes: list[subprocess.Popen] = []
        self.system_bus: SessionBus | None = None
        self.bus: SessionBus | None = None
        self.shell: subprocess.Popen | None = None
        self.display = ""
        self.xauthority = ""

    # -- start and stop -------------------------------------------------------------------
    def start(self) -> "GnomeWayland":
        self.runtime_dir.mkdir(mode=0o700)
        (self.home / ".config" / "glib-2.0" / "settings").mkdir(parents=True)
        # The tray needs GNOME's AppIndicator extension; settings live in a key file of the
        # private home rather than in the user's dconf database.
        (self.home / ".config" / "glib-2.0" / "settings" / "keyfile").write_text(
            "[org/gnome/shell]\n"
            f"enabled-extensions=['{APPINDICATOR}']\n"
            "welcome-dialog-last-shown-version='999'\n"
            "[org/gnome/desktop/interface]\nenable-animations=false\n"
            # Show Desktop has no key of its own in GNOME: a user binds one.
            "[org/gnome/desktop/wm/keybindings]\nshow-desktop=['<Super>d']\n"
            f"[org/gnome/desktop/background]\npicture-options='none'\nprimary-color='{BACKGROUND}'\n")
        self.system_bus = SessionBus()
        self.bus = SessionBus()
        logind = subprocess.Popen([PYTHON, "-m", "dbusmock", "--system", "--template", "logind"],
                                  env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus.address},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(logind)
        self._wait_for_name(self.system_bus.address, "org.freedesktop.login1")
        args = ["gnome-shell", "--headless", "--wayland", "--unsafe-mode"]
        for width, height in self.monitors:
            args += ["--virtual-monitor", f"{width}x{height}"]
        self.shell = subprocess.Popen(args, env=self.shell_env(), stdin=subprocess.DEVNULL,
                                      stdout=self.log.open("wb"), stderr=subprocess.STDOUT, start_new_session=True)
        self._wait_for_x_display()
        self._wait_for_name(self.bus.address, "org.gnome.Shell.Screenshot")
        self.leave_overview()
        return self

    def leave_overview(self, timeout=30.0) -> None:
        """GNOME starts in the overview once its start-up is over: wait for that, then leave it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.eval("!imports.ui.main.layoutManager._startingUp"):
                self.eval("imports.ui.main.overview.hide(); true")
                time.sleep(0.5)
                if not self.eval("imports.ui.main.overview.visible"):
                    return
            time.sleep(0.3)
        raise RuntimeError("the shell stayed in its overview")

    def shell_env(self) -> dict:
        keep = {key: value for key, value in os.environ.items() if key in ("PATH", "LANG", "LC_ALL")}
        return {
            **keep,
            "HOME": str(self.home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME",
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus.address,
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
        }

    def env(self) -> dict:
        """What a program started in this session sees."""
        return {
            "WAYLAND_DISPLAY": "wayland-0",
            "DISPLAY": self.display,
            "XAUTHORITY": self.xauthority,
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME",
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus.address,
        }

    def _wait_for_name(self, address: str, name: str, timeout=30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.shell is not None and self.shell.poll() is not None:
                raise RuntimeError(f"gnome-shell ended with {self.shell.returncode}:\n{self.log.read_text()[-3000:]}")
            if _call(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{name} did not appear")

    def _wait_for_x_display(self, timeout=30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.shell.poll() is not None:
                raise RuntimeError(f"gnome-shell ended with {self.shell.returncode}:\n{self.log.read_text()[-3000:]}")
            found = re.search(r"Using public X11 display (:\d+)", self.log.read_text(errors="replace"))
            auth = sorted(self.runtime_dir.glob(".mutter-Xwaylandauth.*"))
            if found and auth:
                self.display, self.xauthority = found.group(1), str(auth[0])
                return
            time.sleep(0.1)
        raise RuntimeError(f"no XWayland display:\n{self.log.read_text()[-3000:]}")

    def stop(self) -> None:
        for process in [self.shell, *reversed(self.processes)]:
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
        for bus in (self.bus, self.system_bus):
            if bus is not None:
                bus.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    # -- driving the shell --------------------------------------------------------------
    def eval(self, script: str):
        ok, result = _call(self.bus.address, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                           GLib.Variant("(s)", (script,)), "(bs)")
        if not ok:
            raise RuntimeError(f"Eval failed: {result}")
        return json.loads(result) if result else None  # the shell answers with the value as JSON

    def key(self, name: str, pressed: bool) -> None:
        """A key (a Clutter key name: "Alt_L", "Tab") pressed or released on a virtual keyboard
        of the shell's own seat, kept between calls so that a key can be held."""
        state = "PRESSED" if pressed else "RELEASED"
        self.eval(f"""
            const Clutter = imports.gi.Clutter;
            if (!globalThis.morvaneKeyboard)
                globalThis.morvaneKeyboard = Clutter.get_default_backend().get_default_seat()
                    .create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
            globalThis.morvaneKeyboard.notify_keyval(imports.gi.GLib.get_monotonic_time(), Clutter.KEY_{name},
                                                     Clutter.KeyState.{state});
            true""")

    def screenshot(self, path: Path) -> Path:
        path = Path(path).resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        ok, written = _call(self.bus.address, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                            "org.gnome.Shell.Screenshot", "Screenshot", GLib.Variant("(bbs)", (False, False, str(path))),
                            "(bs)")
        if not ok:
            raise RuntimeError("the shell took no screenshot")
        return Path(written)

    def display_config(self):
        return _call(self.bus.address, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                     "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")

    def set_monitors(self, enabled: list[int]) -> None:
        """Switches monitors on and off (by their place in the list given to the shell), laid
        out left to right at the top, as the settings panel does."""
        serial, monitors, _logical, _props = self.display_config()
        logical, x = [], 0
        for index, monitor in enumerate(monitors):
            if index not in enabled:
                continue
            connector = monitor[0][0]
            current = next((mode for mode in monitor[1] if mode[6].get("is-current")), None) or \
                next((mode for mode in monitor[1] if mode[6].get("is-preferred")), monitor[1][0])
            logical.append((x, 0, 1.0, 0, not logical, [(connector, current[0], {})]))
            x += current[1]
        _call(self.bus.address, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
              "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig",
              GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {})), None)


def _call(address, name, path, interface, method, args, reply_type, timeout_ms=10000):
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    try:
        reply = connection.call_sync(name, path, interface, method, args,
                                     GLib.VariantType.new(reply_type) if reply_type else None,
                                     Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack() if reply is not None else None
    finally:
        connection.close_sync(None)


if __name__ == "__main__":
    session = GnomeWayland().start()
    print("DISPLAY", session.display, "XAUTHORITY", session.xauthority, "BUS", session.bus.address, flush=True)
    try:
        time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 3600)
    finally:
        session.stop()


# -- what the screen shows ------------------------------------------------------------------
def region_shares(picture: Path, x: int, y: int, width: int, height: int) -> dict[str, float]:
    """Shares (0 to 1) of a screen region that show the desktop background colour, black,
    the poster's light paper, and anything light."""
    crop = f"{width}x{height}+{x}+{y}"
    shares = {}
    tests = {
        "background": ["-fx", "(abs(r-0.204) < 0.06 && abs(g-0.396) < 0.06 && abs(b-0.643) < 0.06) ? 1 : 0"],
        "black": ["-fx", "(r < 0.06 && g < 0.06 && b < 0.06) ? 1 : 0"],
        # The poster's paper: light and warm (red well above blue).
        "paper": ["-fx", "(r > 0.75 && r - b > 0.04) ? 1 : 0"],
        "light": ["-fx", "((r + g + b) / 3 > 0.6) ? 1 : 0"],
    }
    for name, operation in tests.items():
        counted = subprocess.run(["convert", str(picture), "-crop", crop, "+repage", "-resize", "20%", *operation,
                                  "-format", "%[fx:mean]", "info:-"], capture_output=True, text=True, timeout=60)
        shares[name] = float(counted.stdout.strip() or "nan")
    return shares


BACKGROUND = "#3465a4"  # 0.204, 0.396, 0.643 above
