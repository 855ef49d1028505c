"""The tray icon on X11: one icon whatever the order in which the panel and the program start."""
import queue
import subprocess
import threading
import time
from pathlib import Path

import pytest

from program_harness import wait_until

HERE = Path(__file__).parent


class Lines:
    """A helper process whose output lines are read as they come."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def next(self, timeout):
        """The next line within `timeout` seconds, or None."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def quiet_for(self, seconds):
        """Every line that arrived within `seconds`."""
        seen, end = [], time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            if (line := self.next(left)) is not None:
                seen.append(line)
        return seen

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


@pytest.fixture
def xembed_tray(desktop):
    tray = Lines(["/usr/bin/python3", str(HERE / "xembed_tray.py")], desktop.env())
    assert tray.next(10) == "ready"
    yield tray
    tray.stop()


def start_watcher(bus):
    watcher = Lines(["/usr/bin/python3", str(HERE / "sni_watcher.py")],
                    {"DBUS_SESSION_BUS_ADDRESS": bus.address, "PATH": "/usr/bin:/bin"})
    assert watcher.next(10) == "ready"
    return watcher


def test_one_icon_when_the_panel_comes_late_goes_and_comes_back(program, bus, xembed_tray):
    # At login the program may start before the panel: the panel's StatusNotifierItem host
    # comes a moment later, and no XEmbed icon is put up meanwhile.
    run = program().start()
    time.sleep(1.5)
    watcher = start_watcher(bus)
    try:
        registration = watcher.next(20)
        assert registration and registration.startswith(":"), registration
        assert xembed_tray.quiet_for(12) == [], "an XEmbed icon beside the registered item"

        # The panel goes away for good: the XEmbed icon stands in after a grace.
        watcher.stop()
        docked = xembed_tray.next(20)
        assert docked and docked.startswith("dock "), docked
        icon = docked.split()[1]
        assert xembed_tray.quiet_for(3) == [], "the XEmbed icon is put up once and stays"

        # A panel with a StatusNotifierItem host again: the XEmbed icon goes as the item registers.
        watcher = start_watcher(bus)
        assert watcher.next(20).startswith(":")
        removed = xembed_tray.next(10)
        assert removed in (f"gone {icon}", f"unmapped {icon}"), removed
        later = xembed_tray.quiet_for(10)
        assert all(not line.startswith("dock") for line in later), (removed, later)
        assert run.alive()
    finally:
        watcher.stop()


def test_icon_files_for_the_panel(program, bus):
    """The symbolic glyph and its full-colour form, where the item's icon path says."""
    watcher = start_watcher(bus)
    try:
        run = program().start()
        assert watcher.next(20).startswith(":")
        icons = run.runtime_dir / "com.brastel.desktop.prototype" / "icons" / "hicolor"
        symbolic = icons / "scalable" / "status" / "morvane-desktop-tray-symbolic.svg"
        colour = icons / "32x32" / "status" / "morvane-desktop-tray.png"
        wait_until(lambda: symbolic.exists() and colour.exists(), message="the tray icon files")
        assert symbolic.read_text().startswith("<svg ")
        assert colour.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        # What a panel looks the icon up by, and where.
        from test_spine import live_registration, _dbus_call
        from gi.repository import GLib
        bus_name, path = live_registration(bus)

        def prop(name):
            return _dbus_call(bus.address, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]
        assert prop("IconName") == "morvane-desktop-tray-symbolic"
        assert Path(prop("IconThemePath")) == icons.parent
    finally:
        watcher.stop()
