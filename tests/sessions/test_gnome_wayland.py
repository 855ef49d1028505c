"""The program in a GNOME Shell Wayland session (GNOME 43, headless, 1920 x 1080 beside
1280 x 1024), reached through its XWayland: one program start, the states a user goes
through in turn, each checked on a screenshot of the whole stage."""
from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from gnome_wayland import GnomeWayland, region_shares
from program_harness import REPO, Program, new_home, wait_until

OUTPUT = REPO / "test-output" / "sessions"
TOP_BAR = 32  # GNOME's top bar on the primary monitor
MONITORS = {"left": (0, 0, 1920, 1080), "right": (1920, 0, 1280, 1024)}
WALLPAPER_TITLE = "Morvane Wallpaper"
ORDINARY = (1450, 120, 360, 160)  # an ordinary window on the left monitor, clear of the switcher
# The entries of GNOME's window switcher while it is open: its applications' windows, by title.
SWITCHER_ENTRIES = """
    const popups = imports.ui.main.uiGroup.get_children()
        .filter(actor => actor instanceof imports.ui.altTab.AppSwitcherPopup);
    popups.length === 0 ? null : {
        apps: popups[0]._items.map(item => item.app.get_name()),
        windows: popups[0]._items.flatMap(item => item.cachedWindows.map(window => window.get_title())),
    }"""


@pytest.fixture(scope="module")
def gnome():
    if not shutil.which("gnome-shell"):
        pytest.fail("gnome-shell is not installed (scripts/setup.sh installs it)")
    session = GnomeWayland().start()
    yield session
    session.stop()


class _Bus:
    def __init__(self, address):
        self.address = address


class _Display:
    def __init__(self, display):
        self.display = display


def start_program(gnome) -> Program:
    env = gnome.env()
    env["WAYLAND_DISPLAY"] = str(gnome.runtime_dir / "wayland-0")  # the program has a runtime folder of its own
    env.pop("XDG_RUNTIME_DIR")
    return Program(_Display(gnome.display), _Bus(gnome.bus.address), new_home("gnome-wl"), env).start()


def ready(run, count):
    evidence = run.read_evidence() or {}
    entries = [d for d in evidence.get("displays", []) if d["label"]]
    good = len(entries) == count and all(d["ready"] and d["error"] is None for d in entries)
    return evidence if good else None


def shot(gnome, name) -> Path:
    return gnome.screenshot(OUTPUT / f"gnome-wayland-{name}.png")


def poster_shown(picture: Path, monitor: str) -> dict[str, float]:
    x, y, width, height = MONITORS[monitor]
    if monitor == "left":  # the top bar and the control window's usual place stay out of it
        y, height = y + TOP_BAR, height - TOP_BAR
    return region_shares(picture, x, y, width, height)


def assert_posters(gnome, name, monitors=("left", "right"), timeout=20):
    """Every monitor shows the poster's paper, not the desktop background and not black."""
    last = {}

    def shown():
        picture = shot(gnome, name)
        for monitor in monitors:
            shares = poster_shown(picture, monitor)
            last[monitor] = shares
            if shares["paper"] < 0.5 or shares["background"] > 0.02 or shares["black"] > 0.05:
                return False
        return True
    try:
        wait_until(shown, timeout=timeout, interval=1.0, message=f"the posters in {name}")
    except AssertionError as error:
        raise AssertionError(f"{error}: {last}") from None


def stacking(gnome) -> list[str]:
    """Window titles from the bottom of the stack up."""
    return gnome.eval("global.display.sort_windows_by_stacking(global.display.list_all_windows())"
                      ".map(w => w.get_title())")


def click(gnome, x, y):
    gnome.eval(f"""
        const seat = imports.gi.Clutter.get_default_backend().get_default_seat();
        const device = seat.create_virtual_device(imports.gi.Clutter.InputDeviceType.POINTER_DEVICE);
        const now = () => imports.gi.GLib.get_monotonic_time();
        device.notify_absolute_motion(now(), {x}, {y});
        device.notify_button(now(), imports.gi.Clutter.BUTTON_PRIMARY, imports.gi.Clutter.ButtonState.PRESSED);
        device.notify_button(now(), imports.gi.Clutter.BUTTON_PRIMARY, imports.gi.Clutter.ButtonState.RELEASED);
        true""")


def tray_icon_box(gnome):
    """Where GNOME's top bar shows the program's tray item, or None."""
    found = gnome.eval("""
        const entries = Object.entries(imports.ui.main.panel.statusArea)
            .filter(([key, item]) => key.startsWith('appindicator-') && item.visible && item.get_width() > 0);
        entries.map(([key, item]) => {
            const [x, y] = item.get_transformed_position();
            return {key, x, y, width: item.get_width(), height: item.get_height()};
        })""")
    boxes = [box for box in found if "morvane_desktop" in box["key"]]
    return boxes[0] if boxes else None


def test_gnome_wayland_session(gnome):
    run = start_program(gnome)
    try:
        evidence = wait_until(lambda: ready(run, 2), timeout=60, message="both displays ready")
        assert evidence["desktopBackend"] == "xwayland"
        ids = {d["x"]: d["id"] for d in evidence["displays"]}

        # The posters on every monitor, the control window above them.
        assert_posters(gnome, "start")
        titles = stacking(gnome)
        assert titles.count(WALLPAPER_TITLE) == 2, titles
        highest_poster = max(index for index, title in enumerate(titles) if title == WALLPAPER_TITLE)
        assert highest_poster < titles.index("Morvane Desktop"), titles

        # A click on the poster: it stays and takes no focus.
        click(gnome, 1920 + 640, 512)
        time.sleep(1)
        assert_posters(gnome, "after-click")
        focused = gnome.eval("global.display.focus_window ? global.display.focus_window.get_title() : ''")
        assert focused != WALLPAPER_TITLE

        # The tray item in the top bar, drawn light on the dark bar.
        box = wait_until(lambda: tray_icon_box(gnome), timeout=30, message="the tray item in the top bar")
        picture = shot(gnome, "tray")
        icon = region_shares(picture, int(box["x"]), int(box["y"]), max(1, int(box["width"])),
                             max(1, int(box["height"])))
        assert icon["black"] < 0.95, icon  # something is drawn there
        light = _share_light(picture, box)
        assert light > 0.03, f"the tray icon cannot be seen on the top bar: {light:.3f} of it is light"

        # The overview: the posters are no window tiles there, and come back after it.
        gnome.eval("imports.ui.main.overview.show(); true")
        time.sleep(2)
        picture = shot(gnome, "overview")
        assert poster_shown(picture, "right")["paper"] < 0.2, "the poster as a window in the overview"
        gnome.eval("imports.ui.main.overview.hide(); true")
        time.sleep(1)
        assert_posters(gnome, "after-overview")

        # An ordinary window, clear of the switcher's popup.
        window = subprocess.Popen(["xmessage", "-geometry", "{2}x{3}+{0}+{1}".format(*ORDINARY), "one window"],
                                  env={**os.environ, **gnome.env()}, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: "xmessage" in stacking(gnome), timeout=20, message="the ordinary window")
            time.sleep(1)

            # The window switcher held open (Alt held after Alt+Tab): the ordinary window is an
            # entry, no poster is, and the posters stay around the popup and after it.
            gnome.key("Alt_L", True)
            try:
                gnome.key("Tab", True)
                gnome.key("Tab", False)
                time.sleep(1)
                entries = gnome.eval(SWITCHER_ENTRIES)
                picture = shot(gnome, "switcher")
            finally:
                gnome.key("Alt_L", False)
            assert entries is not None, "no window switcher opened"
            assert "xmessage" in entries["windows"] and WALLPAPER_TITLE not in entries["windows"], entries
            assert poster_shown(picture, "right")["paper"] > 0.5, f"the poster beside the switcher ({picture})"
            assert_posters(gnome, "after-switcher")

            # Show Desktop (its key bound in the session's settings): the window goes, the
            # posters stay and take no focus; pressed again, the window is back.
            def show_desktop():
                gnome.key("Super_L", True)
                gnome.key("d", True)
                gnome.key("d", False)
                gnome.key("Super_L", False)
                time.sleep(1.5)
            show_desktop()
            assert_posters(gnome, "show-desktop")
            gone = region_shares(OUTPUT / "gnome-wayland-show-desktop.png", *ORDINARY)
            assert gone["paper"] > 0.8, f"the window stayed over the poster: {gone}"
            focused = gnome.eval("global.display.focus_window ? global.display.focus_window.get_title() : ''")
            assert focused != WALLPAPER_TITLE
            show_desktop()
            back = region_shares(shot(gnome, "desktop-shown-again"), *ORDINARY)
            assert back["paper"] < 0.2, f"the window did not come back: {back}"
            assert_posters(gnome, "after-show-desktop")
        finally:
            window.terminate()
            window.wait(5)

        # Another workspace: the posters are on every workspace.
        gnome.eval("global.workspace_manager.append_new_workspace(false, global.get_current_time());"
                   "global.workspace_manager.get_workspace_by_index(1).activate(global.get_current_time()); true")
        time.sleep(1)
        assert gnome.eval("global.workspace_manager.get_active_workspace_index()") == 1
        assert_posters(gnome, "other-workspace")
        gnome.eval("global.workspace_manager.get_workspace_by_index(0).activate(global.get_current_time()); true")

        # The second monitor switched off and on, four times: its poster comes back, drawn,
        # under the same identity although XWayland names the output anew each time.
        for attempt in range(4):
            gnome.set_monitors([0])
            wait_until(lambda: ready(run, 1), timeout=30, message="one display after switching off")
            gnome.set_monitors([0, 1])
            evidence = wait_until(lambda: ready(run, 2), timeout=60, message="both displays after switching on")
            assert {d["x"]: d["id"] for d in evidence["displays"]} == ids
            assert_posters(gnome, f"replug-{attempt + 1}", timeout=15)
        assert run.alive()
    finally:
        print(run.output()[-4000:])
        run.stop()


def _share_light(picture: Path, box) -> float:
    import subprocess
    crop = f"{max(1, int(box['width']))}x{max(1, int(box['height']))}+{int(box['x'])}+{int(box['y'])}"
    counted = subprocess.run(["convert", str(picture), "-crop", crop, "+repage", "-colorspace", "gray",
                              "-fx", "u > 0.6 ? 1 : 0", "-format", "%[fx:mean]", "info:-"],
                             capture_output=True, text=True, timeout=30)
    return float(counted.stdout.strip() or "nan")
