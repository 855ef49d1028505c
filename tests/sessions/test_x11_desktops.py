"""The poster in real X11 desktop sessions (MATE, XFCE, KDE Plasma, GNOME, Cinnamon, i3), each on two virtual
monitors with one start of the program, its states checked in turn: the poster on every
monitor with the desktop's icons over it, a window above it, a click on it, Show Desktop, a
workspace switch, the tray icon, a monitor unplugged and plugged back, and on quit the
user's own wallpaper back."""
from __future__ import annotations

import time

import pytest

from session_harness import PROGRAM, Component, DesktopSession, DesktopSpec, poster_share, running_session, wait_until
from program_harness import displays_ready  # noqa: E402  (after the harness's path)

SEEN = 0.35  # the poster's share of a monitor with nothing but panels and icons over it
# An ordinary window stacked above the poster, where no icon is.
ABOVE = (700, 300, 500, 300)


def wm_running(session: DesktopSession) -> bool:
    return "window id #" in session.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).stdout


def window_of(wm_class, window_type=None):
    return lambda session: session.has_window(wm_class, window_type)


def bus_name(name):
    return lambda session: session.has_bus_name(name)


MATE_PANEL = """[general]
object-id-list=['tray']
toplevel-id-list=['bottom']

[toplevels/bottom]
orientation='bottom'
expand=true
size=28

[objects/tray]
object-type='applet'
applet-iid='NotificationAreaAppletFactory::NotificationArea'
toplevel-id='bottom'
position=0
"""

I3_CONFIG = """# i3 config file (v4)
font pango:DejaVu Sans 10
bar {
  tray_output DUMMY0
}
"""

# The user's own picture on pcmanfm's first monitor (pcmanfm's other monitors take it at start).
PCMANFM_ITEMS = """[*]
wallpaper_mode=stretch
wallpaper_common=1
wallpaper=/usr/share/lxpanel/images/background.png
"""
# lxpanel with the XEmbed system tray alone, as LXDE's panel carries it.
LXPANEL = """Global {
    edge=bottom
    widthtype=percent
    width=100
    height=26
    setdocktype=1
    setpartialstrut=1
}
Plugin {
    type=tray
}
"""

# LXQt's panel with its StatusNotifierItem host (the plugin is the watcher too) and the
# XEmbed tray, and pcmanfm-qt with LXQt's own picture.
LXQT_PANEL = """[General]
panels=panel1

[panel1]
plugins=statusnotifier,tray
position=Bottom

[statusnotifier]
type=statusnotifier

[tray]
type=tray
"""
PCMANFM_QT = """[Desktop]
DesktopShortcuts=Home, Trash
WallpaperMode=stretch
Wallpaper=/usr/share/lxqt/wallpapers/waves-logo.png
"""

DESKTOPS = {
    "mate": DesktopSpec("mate", "MATE", [
        Component(["marco"], wm_running),
        Component(["sh", "-c", "dconf load /org/mate/panel/ < \"$HOME/mate-panel.ini\""]),
        Component(["caja", "-n", "--force-desktop"], window_of("Caja", "_NET_WM_WINDOW_TYPE_DESKTOP")),
        Component(["mate-panel"], window_of("Mate-panel", "_NET_WM_WINDOW_TYPE_DOCK")),
    ], {"mate-panel.ini": MATE_PANEL}),
    "xfce": DesktopSpec("xfce", "XFCE", [
        Component(["xfwm4"], wm_running),
        Component(["xfdesktop"], window_of("Xfdesktop", "_NET_WM_WINDOW_TYPE_DESKTOP")),
        Component(["xfce4-panel"], window_of("Xfce4-panel", "_NET_WM_WINDOW_TYPE_DOCK")),
    ]),
    "kde-x11": DesktopSpec("kde-x11", "KDE", [
        Component(["kwin_x11"], wm_running),
        Component(["kded5"], bus_name("org.kde.kded5")),
        # Plasma's session has kded load the tray's watcher; the panel shows what registers there.
        Component(["gdbus", "call", "--session", "--dest", "org.kde.kded5", "--object-path", "/kded",
                   "--method", "org.kde.kded5.loadModule", "statusnotifierwatcher"],
                  bus_name("org.kde.StatusNotifierWatcher")),
        Component(["plasmashell"], window_of("plasmashell", "_NET_WM_WINDOW_TYPE_DESKTOP")),
    ], {"Desktop/notes.txt": "notes\n"}),
    "gnome-x11": DesktopSpec("gnome-x11", "GNOME", [
        Component(["gsettings", "set", "org.gnome.shell", "enabled-extensions",
                   "['ding@rastersoft.com', 'ubuntu-appindicators@ubuntu.com']"]),
        # --unsafe-mode opens the shell's Eval, through which the tests read its switcher's entries.
        Component(["gnome-shell", "--x11", "--replace", "--unsafe-mode"], window_of("Gjs", "_NET_WM_WINDOW_TYPE_DESKTOP")),
    ], {"Desktop/notes.txt": "notes\n"}, logind=True),
    "cinnamon": DesktopSpec("cinnamon", "X-Cinnamon", [
        Component(["cinnamon", "--replace"], wm_running),
        # The tests run as root, which nemo-desktop refuses unless told otherwise.
        Component(["gsettings", "set", "org.nemo.preferences", "treat-root-as-normal", "true"]),
        Component(["nemo-desktop"], window_of("Nemo-desktop", "_NET_WM_WINDOW_TYPE_DESKTOP")),
    ], {"Desktop/notes.txt": "notes\n"}, logind=True),
    "lxde": DesktopSpec("lxde", "LXDE", [
        Component(["openbox"], wm_running),
        Component(["pcmanfm", "--desktop", "--profile", "LXDE"], window_of("Pcmanfm", "_NET_WM_WINDOW_TYPE_DESKTOP")),
        Component(["lxpanel", "--profile", "LXDE"], window_of("lxpanel", "_NET_WM_WINDOW_TYPE_DOCK")),
    ], {"Desktop/notes.txt": "notes\n", ".config/lxpanel/LXDE/panels/panel": LXPANEL,
        ".config/pcmanfm/LXDE/desktop-items-0.conf": PCMANFM_ITEMS}),
    "lxqt": DesktopSpec("lxqt", "LXQt", [
        Component(["openbox"], wm_running),
        # LXQt's session has Qt take its icons and style from LXQt's settings.
        Component(["env", "QT_QPA_PLATFORMTHEME=lxqt", "pcmanfm-qt", "--desktop", "--profile=lxqt"],
                  window_of("pcmanfm-qt", "_NET_WM_WINDOW_TYPE_DESKTOP")),
        Component(["env", "QT_QPA_PLATFORMTHEME=lxqt", "lxqt-panel"], bus_name("org.kde.StatusNotifierWatcher")),
    ], {"Desktop/notes.txt": "notes\n", ".config/lxqt/panel.conf": LXQT_PANEL,
        ".config/lxqt/lxqt.conf": "[General]\nicon_theme=Adwaita\n",
        ".config/pcmanfm-qt/lxqt/settings.conf": PCMANFM_QT}),
    "i3": DesktopSpec("i3", "i3", [
        Component(["sh", "-c", "exec i3 -c \"$HOME/.config/i3/config\""], wm_running),
    ], {".config/i3/config": I3_CONFIG}),
}
# Desktops whose icons lie over the poster, with where their first icon sits.
ICONS = {"mate": (0, 0, 120, 300), "xfce": (0, 0, 120, 300), "kde-x11": (0, 0, 160, 200), "lxde": (0, 0, 120, 200), "lxqt": (0, 0, 120, 300),
         "gnome-x11": (0, 20, 120, 300), "cinnamon": (0, 0, 160, 300)}
XEMBED_TRAYS = {"i3", "cinnamon", "lxde"}  # lxpanel's tray is XEmbed only
# Desktops that take a new picture on their first monitor only: pcmanfm reads the others'
# settings when it starts and shows the root window where a monitor came back after that.
# Until a monitor is plugged back the second one shows the desktop's own picture, and the
# evidence says that it does not show the poster.
FIRST_MONITOR_ONLY = {"lxde"}
# Where the desktop keeps the user's picture, which it names again after the program quits.
USER_PICTURE = {
    "lxde": (".config/pcmanfm/LXDE/desktop-items-0.conf", "wallpaper=/usr/share/lxpanel/images/background.png"),
    "lxqt": (".config/pcmanfm-qt/lxqt/settings.conf", "Wallpaper=/usr/share/lxqt/wallpapers/waves-logo.png"),
}
EWMH = {"mate", "xfce", "kde-x11", "gnome-x11", "cinnamon", "lxde", "lxqt"}  # Show Desktop and workspaces through EWMH requests
SWITCHERS = {"mate", "xfce", "kde-x11", "gnome-x11", "cinnamon"}  # Alt+Tab holds a window switcher open
# The one ordinary window while the switcher is open: clear of the switcher's popup, which
# the desktops centre on the primary monitor (KWin's runs down its left edge).
SWITCHER_WINDOW = (1450, 120, 360, 160)
SWITCHER_ENTRIES = """
    const popups = imports.ui.main.uiGroup.get_children()
        .filter(actor => actor instanceof imports.ui.altTab.AppSwitcherPopup);
    popups.length === 0 ? null : popups[0]._items.flatMap(item => item.cachedWindows.map(window => window.get_title()))"""
OVERVIEWS = {"kde-x11": ("Overview", "Expose"), "gnome-x11": ("Activities",)}


def icon_pixels(path, frame) -> int:
    """Pixels in `frame` that an icon draws and the poster never does: blue (folders,
    computers) or a cool light grey or white (documents); the poster is warm sand and dark ink."""
    from PIL import Image

    x, y, width, height = frame
    crop = Image.open(path).convert("RGB").crop((x, y, x + width, y + height))
    return sum(1 for r, g, b in crop.getdata()
               if (b > r + 40 and b > 120) or (r - b < 10 and (r + g + b) / 3 > 170))


def shares(session, name, skip=()):
    path = session.screenshot(name)
    return path, [poster_share(path, monitor, skip) for monitor in session.monitors()]


def assert_poster_everywhere(session, name, skip=(), first_only=False):
    path, seen = shares(session, name, skip)
    if first_only:
        assert seen[0] >= SEEN and all(share < 0.1 for share in seen[1:]), f"{name}: poster shares {seen} ({path})"
        return path
    assert all(share >= SEEN for share in seen), f"{name}: poster shares {seen} ({path})"
    return path


def clear_of_the_minute():
    """Waits out the turn of the minute, when the poster's clock and countdown change and the
    desktop takes the new drawing: two screenshots a second apart then differ only by what
    the test did in between."""
    second = time.localtime().tm_sec
    if second >= 54 or second < 5:
        time.sleep((65 - second) % 60)


def changed_box(before, after, frame, skip=()):
    """Where two screenshots differ within `frame`, apart from the areas in `skip` (a window
    whose frame changes when it is chosen): (x, y, width, height), or None."""
    from PIL import Image, ImageChops, ImageDraw

    x, y, width, height = frame
    first, second = (Image.open(path).convert("L").crop((x, y, x + width, y + height)) for path in (before, after))
    for image in (first, second):
        for a, b, w, h in skip:
            ImageDraw.Draw(image).rectangle((a - x, b - y, a - x + w, b - y + h), fill=0)
    box = ImageChops.difference(first, second).point(lambda value: 255 if value > 24 else 0).getbbox()
    return None if box is None else (x + box[0], y + box[1], box[2] - box[0], box[3] - box[1])


def kwin_shortcut(session, name):
    session.run("gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path", "/component/kwin",
                "--method", "org.kde.kglobalaccel.Component.invokeShortcut", name)


def switcher_popup(session, name):
    """Holds the window switcher open (Alt held after Alt+Tab) with one ordinary window on the
    screen: the screenshot then and where the switcher's popup is."""
    window = session.spawn("xmessage", "-geometry", "{2}x{3}+{0}+{1}".format(*SWITCHER_WINDOW), "one window")
    try:
        wait_until(lambda: session.has_window("Xmessage"), message="the ordinary window")
        time.sleep(1)
        # A desktop just started may not take the keys yet (KWin's shortcuts come up late).
        for _ in range(3):
            clear_of_the_minute()
            before = session.screenshot(f"{name}-before")
            session.run("xdotool", "keydown", "alt")
            try:
                if session.spec.name == "kde-x11":
                    # KWin's grab does not see a synthetic Tab; its shortcut with Alt held is Alt+Tab.
                    kwin_shortcut(session, "Walk Through Windows")
                else:
                    session.run("xdotool", "key", "Tab")
                time.sleep(1.2)
                held = session.screenshot(name)
                entries = gnome_switcher_entries(session) if session.spec.name == "gnome-x11" else None
            finally:
                session.run("xdotool", "keyup", "alt")
            x, y, width, height = SWITCHER_WINDOW
            # Panels along the edges mark the chosen window too.
            left, top, monitor_width, monitor_height = session.monitors()[0]
            popup = changed_box(before, held, (left, top + 64, monitor_width, monitor_height - 128),
                                [(x - 48, y - 48, width + 96, height + 96)])
            if popup:
                return held, popup, entries
            time.sleep(1)
        raise AssertionError(f"{name}: no switcher opened ({held})")
    finally:
        window.terminate()
        window.wait(5)
        wait_until(lambda: not session.has_window("Xmessage"), message="the ordinary window gone")


def gnome_switcher_entries(session):
    """The titles of the windows GNOME Shell's open switcher lists, or None."""
    import json

    answer = session.run("gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell",
                         "--method", "org.gnome.Shell.Eval", SWITCHER_ENTRIES).stdout.strip()
    # (true, '["xmessage"]')
    assert answer.startswith("(true, '"), answer
    return json.loads(answer[len("(true, '"):-2].encode().decode("unicode_escape"))


def program_windows_out_of_lists(session, pid):
    """The program's windows that switchers, task bars and pagers could list: what the window
    manager manages of it is desktop-type and asks to be skipped by task bars and pagers; its
    drawing windows, which nobody sees, are not managed at all (override-redirect)."""
    from Xlib import X, display as xdisplay

    connection = xdisplay.Display(session.display.display)
    atom = connection.intern_atom
    try:
        root = connection.screen().root
        clients = root.get_full_property(atom("_NET_CLIENT_LIST"), X.AnyPropertyType)
        managed = set(clients.value if clients else [])
        found = {"listed": 0, "unmanaged": 0}
        for window in root.query_tree().children:
            try:
                wm_class = window.get_wm_class() or ("", "")
                attributes = window.get_attributes()
            except Exception:
                continue
            if wm_class[0] != "morvane-desktop" or attributes.map_state != X.IsViewable:
                continue
            if attributes.override_redirect:
                assert window.id not in managed
                found["unmanaged"] += 1
                continue
            # A reparenting manager lists the client inside its frame.
            state = window.get_full_property(atom("_NET_WM_STATE"), X.AnyPropertyType)
            kind = window.get_full_property(atom("_NET_WM_WINDOW_TYPE"), X.AnyPropertyType)
            names = {connection.get_atom_name(a) for a in (state.value if state else [])}
            types = {connection.get_atom_name(a) for a in (kind.value if kind else [])}
            assert {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"} <= names, (hex(window.id), names)
            assert "_NET_WM_WINDOW_TYPE_DESKTOP" in types, (hex(window.id), types)
        for wid in managed:
            window = connection.create_resource_object("window", wid)
            try:
                owner = window.get_full_property(atom("_NET_WM_PID"), X.AnyPropertyType)
                if not owner or owner.value[0] != pid or window.get_attributes().map_state != X.IsViewable:
                    continue
                state = window.get_full_property(atom("_NET_WM_STATE"), X.AnyPropertyType)
                names = {connection.get_atom_name(a) for a in (state.value if state else [])}
            except Exception:
                continue
            assert {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"} <= names, (hex(wid), names)
            found["listed"] += 1
        return found
    finally:
        connection.close()


def light_share(path, frame) -> float:
    from PIL import Image

    x, y, width, height = frame
    crop = Image.open(path).convert("L").crop((x, y, x + width, y + height)).resize((max(1, width // 8), max(1, height // 8)))
    return sum(1 for value in crop.getdata() if value > 153) / (crop.width * crop.height)


def tray_items(session) -> str:
    return session.run("gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                       "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", check=False).stdout


def embedded_tray_icon(session) -> bool:
    """An XEmbed tray icon of the program, taken into a panel's tray (i3bar's, Cinnamon's): a
    small window of the program inside a window that is not the root."""
    from Xlib import display as xdisplay

    connection = xdisplay.Display(session.display.display)
    try:
        def walk(window, depth):
            for child in window.query_tree().children:
                try:
                    wm_class = child.get_wm_class() or ("", "")
                    if depth > 0 and wm_class[0] == "morvane-desktop" and child.get_geometry().width <= 64:
                        return True
                except Exception:
                    continue
                if depth < 6 and walk(child, depth + 1):
                    return True
            return False
        return walk(connection.screen().root, 0)
    finally:
        connection.close()


def first_display_shown(run) -> bool:
    """Both displays have a window, the first shows the poster and the evidence says the
    second does not (FIRST_MONITOR_ONLY)."""
    displays = sorted((d for d in (run.read_evidence() or {}).get("displays", []) if d["label"]),
                      key=lambda d: d["x"])
    return (len(displays) == 2 and displays[0]["ready"] and displays[0]["error"] is None
            and not displays[1]["native"]["visible"] and not displays[1]["native"]["presented"])


@pytest.fixture
def session(request):
    with running_session(DESKTOPS[request.param], request) as running:
        yield running


@pytest.mark.parametrize("session", list(DESKTOPS), indirect=True)
def test_the_poster_is_seen_and_stays_seen(session):
    if not PROGRAM.exists():
        pytest.fail(f"{PROGRAM} is not built")
    name = session.spec.name
    first_only = name in FIRST_MONITOR_ONLY
    if name == "gnome-x11":
        session.run("xdotool", "key", "Escape")  # GNOME Shell starts in its overview
    # The switcher's popup with one ordinary window, before the program runs.
    alone = switcher_popup(session, "switcher-alone") if name in SWITCHERS else None
    run = session.program()
    try:
        wait_until(lambda: first_display_shown(run) if first_only else displays_ready(run), timeout=60,
                   message="both displays ready")
        session.close_control_window(run)
        evidence = run.read_evidence()
        for display in evidence["displays"]:
            if first_only and display["x"] > 0:
                assert not display["native"]["visible"] and not display["native"]["presented"], display
            else:
                assert display["native"]["visible"] and display["native"]["presented"], display
            assert display["native"]["ignoresMouseEvents"]
        time.sleep(1.5)  # the desktop fades its new picture in
        start = assert_poster_everywhere(session, "start", first_only=first_only)
        if name in ICONS:
            assert icon_pixels(start, ICONS[name]) > 800, "the desktop's icons over the poster"

        # An ordinary window stays above the poster; a click on the poster changes nothing.
        above = session.spawn("xmessage", "-geometry", "{2}x{3}+{0}+{1}".format(*ABOVE), "a window above")
        wait_until(lambda: session.has_window("Xmessage"), message="the window above")
        time.sleep(1)
        if name == "i3":
            # i3 tiles it over the first monitor: the second one still shows the poster.
            path, seen = shares(session, "window-above")
            assert seen[0] < 0.1 and seen[1] >= SEEN, seen
        else:
            path = assert_poster_everywhere(session, "window-above", skip=[ABOVE], first_only=first_only)
            assert poster_share(path, ABOVE) < 0.1, "the window above the poster"
        second = session.monitors()[1]
        session.click(second[0] + second[2] // 2, second[1] + second[3] // 2)
        session.click(1500, 900)
        time.sleep(1.5)
        if name != "i3":
            path = assert_poster_everywhere(session, "after-click", skip=[ABOVE], first_only=first_only)
            assert poster_share(path, ABOVE) < 0.1, "the window still above the poster"

        if name in EWMH:
            session.send_root_message("_NET_SHOWING_DESKTOP", 1)
            time.sleep(1.5)
            assert_poster_everywhere(session, "show-desktop", first_only=first_only)
            session.send_root_message("_NET_SHOWING_DESKTOP", 0)
            session.send_root_message("_NET_CURRENT_DESKTOP", 1, 0)
            time.sleep(1.5)
            assert_poster_everywhere(session, "workspace-2", first_only=first_only)
            session.send_root_message("_NET_CURRENT_DESKTOP", 0, 0)
        else:
            session.run("i3-msg", "workspace", "5")
            time.sleep(1.5)
            assert_poster_everywhere(session, "workspace-5")
            session.run("i3-msg", "workspace", "1")

        # The overviews show the window above as a tile and no poster as one; once they close
        # the posters are back under the icons.
        for view in OVERVIEWS.get(name, ()):
            toggle = (lambda: kwin_shortcut(session, view)) if name == "kde-x11" else None
            (toggle or (lambda: session.run("xdotool", "key", "super")))()
            time.sleep(2)
            path = session.screenshot(f"view-{view.lower()}")
            (toggle or (lambda: session.run("xdotool", "key", "Escape")))()
            time.sleep(1.5)
            first, second = session.monitors()
            assert poster_share(path, first) < 0.2, f"{view} did not open ({path})"
            middle = (second[0] + second[2] // 4, second[1] + second[3] // 4, second[2] // 2, second[3] // 2)
            if name == "kde-x11":
                # KWin draws the desktop as a blurred, lightened backdrop: Plasma's picture, the
                # poster, is light along the edges; a poster as a tile would be sand in the middle.
                edges = min(light_share(path, (second[0], second[1], 120, second[3])),
                            light_share(path, (second[0] + second[2] - 120, second[1], 120, second[3])))
                assert edges > 0.8 and poster_share(path, middle) < 0.05, f"a poster tile in {view} ({path})"
            else:
                assert poster_share(path, second) < 0.2, f"a poster as a window in the {view} overview ({path})"
            after = assert_poster_everywhere(session, f"after-{view.lower()}", skip=[ABOVE])
            if name in ICONS:
                assert icon_pixels(after, ICONS[name]) > 800, f"the desktop's icons after {view}"

        # The tray icon: with the panel's StatusNotifierItem host, or in an XEmbed tray (i3bar's;
        # Cinnamon's, whose StatusNotifierItem watcher Debian 12 does not ship).
        if name in XEMBED_TRAYS:
            wait_until(lambda: embedded_tray_icon(session), timeout=20, message="the icon in the panel's tray")
        else:
            wait_until(lambda: "morvane" in tray_items(session), timeout=20, message="the tray icon registered")

        above.terminate()
        above.wait(5)
        # The window switcher held open lists what it listed before the program ran (a poster
        # or a drawing window among its entries would make its popup larger), and the posters
        # stay seen around it and after it.
        if name in SWITCHERS:
            held, popup, entries = switcher_popup(session, "switcher")
            if name != "kde-x11":  # KWin's popup runs down the whole edge, whatever it lists
                # Each entry widens the popup by a tile; its shadow, seen better on the poster
                # than on a dark wallpaper, widens it as much as it heightens it.
                grown = (popup[2] - alone[1][2], popup[3] - alone[1][3])
                assert grown[0] <= grown[1] + 40, f"the switcher has more entries: {alone[1]} then {popup} ({held})"
            if entries is not None:
                assert entries == alone[2] == ["xmessage"], (alone[2], entries)
            seen = [poster_share(held, monitor, [popup, SWITCHER_WINDOW]) for monitor in session.monitors()]
            assert all(share >= SEEN for share in seen), f"switcher: poster shares {seen} ({held})"
            time.sleep(1)
            after = assert_poster_everywhere(session, "after-switcher")
            if name in ICONS:
                assert icon_pixels(after, ICONS[name]) > 800, "the desktop's icons after the switcher"
        listed = program_windows_out_of_lists(session, run.process.pid)
        if run.read_evidence()["displays"][0]["native"].get("placement") == "desktop-picture":
            assert listed == {"listed": 0, "unmanaged": 2}, listed
        else:
            assert listed["listed"] == 2, listed
        # A monitor unplugged and plugged back.
        layout = session.monitors()
        session.display.set_monitors([(w, h, x, y) if i == 0 else None for i, (x, y, w, h) in enumerate(layout)])
        wait_until(lambda: displays_ready(run, 1), timeout=30, message="one display ready")
        time.sleep(1.5)
        path = session.screenshot("unplugged")
        assert poster_share(path, session.monitors()[0]) >= SEEN
        session.display.set_monitors([(w, h, x, y) for x, y, w, h in layout])
        wait_until(lambda: displays_ready(run, 2), timeout=60, message="both displays ready again")
        time.sleep(1.5)
        assert_poster_everywhere(session, "plugged-back")
        assert "Gdk-CRITICAL" not in run.output()
    finally:
        run.stop()
    # Quit: the desktop's own wallpaper is back.
    time.sleep(1.5)
    path, seen = shares(session, "after-quit")
    assert all(share < 0.1 for share in seen), f"the poster is still there after quitting: {seen}"
    if name in USER_PICTURE:
        relative, line = USER_PICTURE[name]
        wait_until(lambda: line in (session.home / relative).read_text().splitlines(), timeout=10,
                   message="the user's picture in the desktop's settings again")
