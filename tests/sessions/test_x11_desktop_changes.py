"""The poster through the changes a real X11 session goes through, one session start per
desktop (MATE, XFCE, KDE Plasma, GNOME, Cinnamon, i3): the program autostarted before the
desktop's own programs (no window manager, no desktop window, no panel yet), then the desktop
coming up in its usual order; the desktop's file manager (or i3 itself) restarted; the control
window opened by a second start and closed; one monitor changing its resolution and back. After each,
the poster is on every monitor with the desktop's icons over it, and the evidence says
"visible" only where it is seen."""
from __future__ import annotations

import dataclasses
import time

import pytest

from session_harness import PROGRAM, DesktopSession, poster_share, running_session, wait_until
from program_harness import displays_ready  # noqa: E402  (after the harness's path)
from test_x11_desktops import (DESKTOPS, ICONS, SEEN, XEMBED_TRAYS, assert_poster_everywhere, embedded_tray_icon,
                               icon_pixels, tray_items)

# i3 is mostly started from ~/.xinitrc or a display manager's plain session, where nothing
# sets XDG_CURRENT_DESKTOP: the program then tells it only by the window manager's name,
# which is not there yet at autostart.
# LXDE is left out: pcmanfm takes a new picture on its first monitor only (test_x11_desktops.py
# checks what it shows), and every step here wants the poster on both.
SPECS = {**{name: spec for name, spec in DESKTOPS.items() if name != "lxde"},
         "i3": dataclasses.replace(DESKTOPS["i3"], current_desktop="")}
# The second monitor's new resolution.
RESIZED = (1280, 720)
# How each desktop's posters are placed once it is up, whatever was up when the program started.
PLACEMENTS = {"mate": "desktop-picture", "xfce": "desktop-picture", "kde-x11": "desktop-picture",
              "gnome-x11": "x11-desktop-window", "cinnamon": "x11-desktop-window", "i3": "desktop-picture",
              "lxqt": "desktop-picture"}


def restart_file_manager(session: DesktopSession, started: dict) -> None:
    """Ends the desktop's file manager (or desktop shell) and starts it again, as a session
    manager does after a crash; i3, which has none, restarts itself in place."""
    name = session.spec.name
    if name == "i3":
        session.run("i3-msg", "restart")
        time.sleep(2)
        wait_until(lambda: "window id #" in session.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                       check=False).stdout, message="i3 back")
        return
    if name == "gnome-x11":
        # The desktop icons are the extension's own process: switched off and on again.
        session.run("gnome-extensions", "disable", "ding@rastersoft.com")
        wait_until(lambda: not session.has_window("Gjs", "_NET_WM_WINDOW_TYPE_DESKTOP"), timeout=20,
                   message="the icons gone")
        session.run("gnome-extensions", "enable", "ding@rastersoft.com")
        wait_until(lambda: session.has_window("Gjs", "_NET_WM_WINDOW_TYPE_DESKTOP"), timeout=30,
                   message="the icons back")
        return
    component, process = started["file manager"]
    process.terminate()
    process.wait(10)
    wait_until(lambda: not component.ready(session), timeout=15, message=f"{component.command} gone")
    started["file manager"] = (component, session.start_component(component))


def file_manager(spec) -> object | None:
    for component in spec.components:
        if {"caja", "xfdesktop", "plasmashell", "nemo-desktop", "pcmanfm-qt"} & set(component.command):
            return component
    return None


def frame_of(display: dict) -> tuple[int, int, int, int]:
    return tuple(int(display[key]) for key in ("x", "y", "width", "height"))


def shown_displays(run) -> list[dict]:
    evidence = run.read_evidence() or {}
    return [d for d in evidence.get("displays", [])
            if d["label"] and d["native"] and d["native"].get("visible") and d["native"].get("presented")]


def assert_honest(session, run, name) -> None:
    """Where the evidence says a display's poster is seen, the screen shows it there, once the
    program has had a moment to notice what just changed (a pass, a restack)."""
    unseen = []

    def honest():
        claimed = shown_displays(run)
        path = session.screenshot(name)
        unseen[:] = [(frame_of(d), path) for d in claimed if poster_share(path, frame_of(d)) < SEEN]
        return not unseen

    try:
        wait_until(honest, timeout=10, interval=1, message="the evidence to agree with the screen")
    except AssertionError:
        raise AssertionError(f"{name}: said visible, not seen: {unseen}") from None


def assert_seen_with_icons(session, run, name) -> None:
    try:
        evidence = wait_until(lambda: displays_ready(run), timeout=60, message=f"both displays ready ({name})")
    except AssertionError:
        session.screenshot(f"{name}-not-ready")
        raise AssertionError(f"{name}: not ready: {(run.read_evidence() or {}).get('displays')}\n"
                             f"--- the program's output ---\n{run.output()[-4000:]}") from None
    for display in evidence["displays"]:
        assert display["native"]["visible"] and display["native"]["presented"], display
        assert display["native"]["placement"] == PLACEMENTS[session.spec.name], display
    time.sleep(1.5)  # the desktop fades its new picture in
    path = assert_poster_everywhere(session, name)
    if session.spec.name in ICONS:
        assert icon_pixels(path, ICONS[session.spec.name]) > 800, f"{name}: the desktop's icons over the poster"
    # Each window fills its display, and the layout the evidence names is the server's.
    frames = sorted(frame_of(d) for d in evidence["displays"])
    assert frames == session.monitors(), (frames, session.monitors())


def assert_tray_icon(session) -> None:
    if session.spec.name in XEMBED_TRAYS:
        wait_until(lambda: embedded_tray_icon(session), timeout=20, message="the icon in the panel's tray")
    else:
        wait_until(lambda: "morvane" in tray_items(session), timeout=20, message="the tray icon registered")


@pytest.fixture
def session(request):
    with running_session(SPECS[request.param], request, whole=False) as running:
        yield running


@pytest.mark.parametrize("session", list(SPECS), indirect=True)
def test_the_poster_survives_start_order_restarts_and_resolution_changes(session):
    if not PROGRAM.exists():
        pytest.fail(f"{PROGRAM} is not built")
    name = session.spec.name
    if not session.spec.current_desktop:
        del session.env["XDG_CURRENT_DESKTOP"]

    # Autostart runs the program before the desktop is there.
    run = session.program("--morvane-login")
    started: dict = {}
    try:
        wait_until(lambda: len((run.read_evidence() or {}).get("displays", [])) == 2, timeout=30,
                   message="the evidence of both displays")
        time.sleep(3)
        assert_honest(session, run, "before-desktop")
        if name == "kde-x11":
            # Plasma's wallpaper cannot be set before plasmashell is up.
            assert not shown_displays(run), run.read_evidence()["displays"]

        for component in session.spec.components:
            process = session.start_component(component)
            if component is file_manager(session.spec):
                started["file manager"] = (component, process)
            assert_honest(session, run, f"while-starting-{component.command[0].split('/')[-1]}")
        if name == "gnome-x11":
            session.run("xdotool", "key", "Escape")  # GNOME Shell starts in its overview
        assert_seen_with_icons(session, run, "late-start")
        assert_tray_icon(session)
        assert run.control_window() is None, "a login start shows no control window"

        restart_file_manager(session, started)
        assert_seen_with_icons(session, run, "file-manager-restarted")

        # The control window, opened as a user does when the program runs already, and closed.
        assert run.later_start().returncode == 0
        session.close_control_window(run)
        time.sleep(1)
        assert_seen_with_icons(session, run, "control-window-closed")

        # The second monitor changes its resolution: the poster fills the new size.
        layout = session.monitors()
        session.display.set_monitors([(w, h, x, y) if i == 0 else (*RESIZED, x, y)
                                      for i, (x, y, w, h) in enumerate(layout)])
        wait_until(lambda: session.monitors()[1][2:] == RESIZED, timeout=15, message="the new resolution")
        wait_until(lambda: (lambda e: e and sorted(frame_of(d)[2:] for d in e["displays"])
                            == sorted([tuple(layout[0][2:]), RESIZED]))(displays_ready(run)),
                   timeout=60, message="both displays ready at their new sizes")
        assert_seen_with_icons(session, run, "resolution-changed")
        # And back: the desktop's picture and the windows follow again.
        session.display.set_monitors([(w, h, x, y) for x, y, w, h in layout])
        wait_until(lambda: session.monitors() == layout, timeout=15, message="the first resolution")
        wait_until(lambda: (lambda e: e and sorted(frame_of(d) for d in e["displays"]) == layout)(displays_ready(run)),
                   timeout=60, message="both displays ready at their first sizes")
        assert_seen_with_icons(session, run, "resolution-back")
        assert "Gdk-CRITICAL" not in run.output()
    finally:
        run.stop()
    time.sleep(1.5)
    path = session.screenshot("after-quit")
    seen = [poster_share(path, monitor) for monitor in session.monitors()]
    assert all(share < 0.1 for share in seen), f"the poster is still there after quitting: {seen}"
