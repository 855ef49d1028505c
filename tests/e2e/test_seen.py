"""Wallpaper pages told whether anybody can see them: covered displays and the screen saver,
with the real program on the virtual desktop. The pages are read through WebKit automation."""
import contextlib
import json
import subprocess
import time

import pytest
from Xlib import X, display as xdisplay

from program_harness import displays_ready, wait_until
from test_bridge import call, driven  # noqa: F401  (driven is a fixture)

LEFT, RIGHT = (0, 0, 1920, 1080), (1920, 0, 1280, 1024)


@pytest.fixture
def shown(driven):  # noqa: F811
    run, _ = driven
    wait_until(lambda: ready(run), timeout=40, message="both displays ready")
    return driven


def ready(run, generation=None):
    evidence = displays_ready(run)
    if evidence is None or generation is None:
        return evidence
    entries = [d for d in evidence["displays"] if d["label"]]
    return evidence if all(d["report"]["generation"] == generation for d in entries) else None


def told(session):
    """What each wallpaper page holds, by its width: True, False, or None when told nothing."""
    control = session.window_handle()
    found = {}
    try:
        for handle in session.window_handles():
            if handle == control:
                continue
            session.switch_to_window(handle)
            width, visible = session.execute("return [window.innerWidth, window.__BRASTEL_VISIBLE__ ?? null]")
            found[width] = visible
    finally:
        session.switch_to_window(control)
    return found


def seen_by_width(session, expected, timeout=5):
    return wait_until(lambda: told(session) == expected, timeout=timeout, interval=0.25,
                      message=f"pages told {expected}, last {told(session)}")


@contextlib.contextmanager
def covers(desktop, *frames):
    """Plain opaque windows, mapped where asked (there is no window manager to move them)."""
    connection = xdisplay.Display(desktop.display)
    screen = connection.screen()
    windows = []
    try:
        for x, y, width, height in frames:
            window = screen.root.create_window(x, y, width, height, 0, screen.root_depth, X.InputOutput,
                                               X.CopyFromParent, background_pixel=screen.black_pixel,
                                               override_redirect=True)
            window.map()
            windows.append(window)
        connection.sync()
        yield connection, windows
    finally:
        for window in windows:
            window.destroy()
        connection.close()


def test_a_covered_display_is_told_it_is_not_seen_and_stays_healthy(shown, desktop):
    run, session = shown
    labels = {d["id"]: d["label"] for d in ready(run)["displays"]}
    assert told(session) == {1920: None, 1280: None}

    # Two windows that only together cover the right display; the left one stays seen.
    with covers(desktop, (1920, 0, 700, 1024), (2600, 0, 700, 1024)) as (connection, (first, second)):
        seen_by_width(session, {1920: None, 1280: False})
        second.unmap()
        connection.sync()
        seen_by_width(session, {1920: None, 1280: True})
        second.map()
        connection.sync()
        seen_by_width(session, {1920: None, 1280: False})

        # Quiet on purpose is not unhealthy: past the heartbeat limit nothing is re-created.
        time.sleep(12)
        evidence = ready(run)
        assert evidence, run.read_evidence()
        assert {d["id"]: d["label"] for d in evidence["displays"]} == labels

        # A delivery while covered is still drawn and reported on both displays.
        saved = json.loads((run.state_dir / "state-v1.json").read_bytes())["snapshot"]
        saved["config"]["appearance"]["title"] = "Behind a window"
        saved["config"]["revision"] += 1
        answer = call(session, "apply_snapshot", {"json": json.dumps(saved, ensure_ascii=False)})
        assert "value" in answer, answer
        generation = answer["value"]["generation"]
        wait_until(lambda: ready(run, generation), timeout=20, message="the covered display ready")
        assert told(session) == {1920: None, 1280: False}

    # Uncovered: seen again, without waiting for anything else to happen.
    seen_by_width(session, {1920: None, 1280: True})
    # A window on one display, or a partial cover, hides nothing.
    with covers(desktop, (0, 0, 1920, 1080), (1920, 0, 1280, 1000)):
        seen_by_width(session, {1920: False, 1280: True})


def test_a_wallpaper_given_the_keyboard_focus_stays_an_inactive_window(shown, desktop):
    run, _ = shown
    wallpapers = [d for d in ready(run)["displays"] if d["label"]]
    connection = xdisplay.Display(desktop.display)
    try:
        for entry in wallpapers:
            window = connection.create_resource_object("window", entry["native"]["windowNumber"])
            window.set_input_focus(X.RevertToPointerRoot, X.CurrentTime)
            connection.sync()
            assert connection.get_input_focus().focus.id == entry["native"]["windowNumber"]
            time.sleep(1)
    finally:
        connection.close()
    time.sleep(3.5)  # the evidence is rewritten every pass
    assert [d["native"]["isKeyWindow"] for d in ready(run)["displays"] if d["label"]] == [False, False]


def test_the_screen_saver_hides_every_display(shown, desktop):
    run, session = shown
    try:
        subprocess.run(["xset", "s", "activate"], env=desktop.env(), check=True, timeout=10)
        seen_by_width(session, {1920: False, 1280: False})
    finally:
        subprocess.run(["xset", "s", "reset"], env=desktop.env(), check=True, timeout=10)
    seen_by_width(session, {1920: True, 1280: True})
    assert ready(run)
