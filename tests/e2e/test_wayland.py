"""The program in Wayland sessions: posters on layer-shell surfaces under sway (wlroots), the
XWayland path under Weston (no layer-shell), and one clear message where neither exists. It
never crashes for the kind of session it finds."""
import re
import subprocess
import time

import pytest
from gi.repository import GLib

from compositors import Sway, Weston
from delivery_peer import ALLOW_BUTTON, click_button, confirm_desktop, open_delivery_path, wait_for_text
from program_harness import BUILD, OUTPUT, wait_until
from test_bridge import ready_for
from test_delivery_path import PAIRED
from test_spine import started_with_saved_language, tray_menu

OVERFLOW_MESSAGE = "当前尺寸无法完整容纳海报"
CONTROL_TITLE = "Morvane Desktop"


@pytest.fixture
def weston():
    compositor = Weston().start()
    yield compositor
    compositor.stop()


@pytest.fixture
def sway():
    compositor = Sway().start()
    yield compositor
    compositor.stop()


def on_sway(program, sway):
    """A run in the sway session alone: no X display beside it."""
    run = program({**sway.env(), "DISPLAY": ""})
    run.start()  # the first start writes the state and waits for the control page's language
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=20, message="the first state file")
    run.stop()
    return started_on_sway(run, sway)


def started_on_sway(run, sway):
    """Starts the run and closes its control window, which sway tiles over the first output."""
    run.start()
    wait_until(lambda: control_shown(sway), timeout=20, message="the control window")
    sway.close_windows(CONTROL_TITLE)
    wait_until(lambda: not control_shown(sway), timeout=10, message="the control window to hide")
    return run


def control_shown(sway) -> bool:
    def titles(node):
        yield node.get("name")
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            yield from titles(child)
    return CONTROL_TITLE in titles(sway.msg(kind="get_tree"))


def wallpapers(run) -> dict:
    """The displays that have a wallpaper window, by output name (from the display's name)."""
    evidence = run.read_evidence() or {}
    return {d["name"]: d for d in evidence.get("displays", []) if d.get("label")}


def all_ready(run, count):
    shown = wallpapers(run)
    return shown if len(shown) == count and all(d["ready"] for d in shown.values()) else None


def ready_displays(run) -> int:
    evidence = run.read_evidence() or {}
    return sum(1 for display in evidence.get("displays", []) if display.get("ready"))


def covered(sway, output: str) -> bool:
    """The output shows a poster edge to edge: nothing of the desktop background is left."""
    return sway.share_of_background(output) < 0.001


def test_layer_shell_posters_on_every_output_follow_the_outputs(program, sway):
    sway.add_output(1280, 1024, 1920, 0)
    run = on_sway(program, sway)
    shown = wait_until(lambda: all_ready(run, 2), timeout=40, message="both outputs ready")
    evidence = run.read_evidence()
    assert evidence["desktopBackend"] == "wayland-layer-shell" and evidence["platform"] == "linux"
    assert sorted(shown) == ["Headless output 1", "Headless output 2"]
    for display in shown.values():
        assert re.fullmatch(r"wl-[0-9a-f]{32}", display["id"]), display["id"]
        assert display["native"]["layer"] == "bottom" and display["native"]["visible"]
        assert display["native"]["exclusiveZone"] == -1 and not display["native"]["isKeyWindow"]
        assert display["report"]["width"] == display["width"] and display["report"]["phase"] != "error"
    assert (shown["Headless output 2"]["x"], shown["Headless output 2"]["width"]) == (1920, 1280)
    OUTPUT.mkdir(parents=True, exist_ok=True)
    for output in ("HEADLESS-1", "HEADLESS-2"):
        sway.screenshot(output, OUTPUT / f"wayland-{output}.png")
        assert covered(sway, output), output
    identities = {name: d["id"] for name, d in shown.items()}

    # An output added while running gets its poster.
    third = sway.add_output(1280, 720, 3200, 0)
    wait_until(lambda: all_ready(run, 3), timeout=40, message="the added output ready")
    wait_until(lambda: covered(sway, third), timeout=10, message="the added output covered")

    # Switched off and on again (sway keeps the output and the surface meanwhile): the poster
    # is back, under the same identity.
    sway.set_output("HEADLESS-2", False)
    time.sleep(3.5)  # a maintenance pass while it is off
    assert run.alive()
    sway.set_output("HEADLESS-2", True)
    back = wait_until(lambda: all_ready(run, 3), timeout=40, message="the output back on ready")
    assert back["Headless output 2"]["id"] == identities["Headless output 2"]
    wait_until(lambda: covered(sway, "HEADLESS-2"), timeout=10, message="the output covered again")

    # Identities stay across starts.
    run.stop()
    started_on_sway(run, sway)
    again = wait_until(lambda: all_ready(run, 3), timeout=40, message="all outputs ready after a restart")
    assert {name: again[name]["id"] for name in identities} == identities
    assert "CRITICAL" not in run.output(), run.output()


def test_an_output_that_goes_away_takes_its_poster_and_the_program_runs_on(program):
    # Two 1920 x 1080 outputs of a sway that runs in a window each of another sway.
    outer = Sway(width=3840, height=1080).start()
    nested = None
    try:
        nested = Sway(nested_in=outer).start()
        run = on_sway(program, nested)
        shown = wait_until(lambda: all_ready(run, 2), timeout=40, message="both outputs ready")
        assert sorted(shown) == ["Wayland output 1", "Wayland output 2"]
        gone = "Wayland output 2"
        # The compositor closes the layer surface of an output that is unplugged; the window
        # stays the host's until its next pass drops it for the missing display.
        nested.unplug("WL-2")
        left = wait_until(lambda: len(wallpapers(run)) == 1 and all_ready(run, 1), timeout=20,
                          message="the unplugged output's window to go")
        assert gone not in left and run.alive()
        assert (run.read_evidence() or {})["errors"] == []
        assert covered(nested, "WL-1")
        assert "CRITICAL" not in run.output(), run.output()
    finally:
        if nested is not None:
            nested.stop()
        outer.stop()


def test_a_layer_shell_poster_stays_unseen_until_its_page_draws_cleanly(program, sway):
    # The poster cannot fit this output: its page reports the overflow and is never revealed,
    # while the other output's poster is shown.
    tiny = sway.add_output(320, 200, 1920, 0)
    run = on_sway(program, sway)
    wait_until(lambda: all_ready(run, 1) is None and wallpapers(run).get("Headless output 1", {}).get("ready"),
               timeout=40, message="the first output ready")
    # Its first report may come before the page has measured the scene.
    stuck = wait_until(lambda: (tiny_output := wallpapers(run).get("Headless output 2", {})).get("error") and tiny_output,
                       timeout=40, message="the tiny output's overflow report")
    assert stuck["error"] == OVERFLOW_MESSAGE and not stuck["ready"]
    assert stuck["report"]["width"] == 320  # laid out at its output's size while unseen
    assert stuck["native"]["visible"] is False
    time.sleep(2.5)  # a few more reports
    OUTPUT.mkdir(parents=True, exist_ok=True)
    sway.screenshot(tiny, OUTPUT / "wayland-unrevealed.png")
    assert sway.share_of_background(tiny) > 0.999  # nothing of the page shows
    assert covered(sway, "HEADLESS-1")


def test_a_wayland_session_without_layer_shell_uses_xwayland_and_says_so(program):
    compositor = Weston(xwayland=True).start()
    try:
        run = program({**compositor.env(), "DISPLAY": compositor.x_display}).start()
        wait_until(lambda: ready_displays(run) >= 1, timeout=40, message="a display ready")
        evidence = run.read_evidence()
        assert evidence["desktopBackend"] == "xwayland" and evidence["platform"] == "linux"
        assert run.alive()
        compositor.screenshot(OUTPUT / "xwayland-weston.png")
        assert "CRITICAL" not in run.output(), run.output()
    finally:
        compositor.stop()


def test_a_wayland_session_with_an_x_display_beside_it_draws_on_x(program, weston):
    # A compositor without layer-shell and the virtual X desktop: the posters go to X.
    run = program(weston.env()).start()
    wait_until(lambda: ready_displays(run) == 2, timeout=40, message="both displays ready")
    assert run.read_evidence()["desktopBackend"] == "xwayland"
    assert {window.name for window in run.windows()} >= {"Morvane Wallpaper"}
    assert "CRITICAL" not in run.output(), run.output()


@pytest.mark.parametrize("wayland", ["weston", "unreachable"])
def test_a_session_it_cannot_serve_ends_with_one_clear_message(program, weston, wayland):
    socket = str(weston.socket) if wayland == "weston" else str(weston.runtime / "wayland-nobody")
    run = program({"WAYLAND_DISPLAY": socket})
    env = {key: value for key, value in run.env.items() if key != "DISPLAY"}
    result = subprocess.run([str(BUILD / "morvane-desktop")], env=env, capture_output=True, text=True, timeout=20)
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("Unable to run Morvane Desktop: "), result.stderr
    said = ["layer-shell", "XWayland"] if wayland == "weston" else ["wayland-nobody", "DISPLAY"]
    assert all(word in lines[0] for word in said), result.stderr


def test_the_tray_and_the_control_window_work_on_sway(program, sway, bus, tray_watcher):
    run = program({**sway.env(), "DISPLAY": ""})
    started_with_saved_language(run, "zh-CN")
    wait_until(lambda: control_shown(sway), timeout=20, message="the control window")
    sway.close_windows(CONTROL_TITLE)
    wait_until(lambda: not control_shown(sway), timeout=10, message="the control window to hide")
    assert run.alive(), run.output()

    prop, items, click = tray_menu(bus, tray_watcher)
    assert prop("Title") == "Morvane Desktop"
    assert [label for _, label in items] == ["修改日程", "显示控制窗口", "暂停 / 恢复桌面显示", "退出 Morvane"]
    click(items[1][0])  # "显示控制窗口"
    wait_until(lambda: control_shown(sway), timeout=10, message="the control window after the tray item")
    sway.close_windows(CONTROL_TITLE)
    wait_until(lambda: not control_shown(sway), timeout=10, message="the control window to hide again")
    later = run.later_start()  # a plain later start brings it back as well
    assert later.returncode == 0, later.stderr
    wait_until(lambda: control_shown(sway), timeout=10, message="the control window after a later start")
    try:
        click(items[3][0])  # "退出 Morvane"
    except GLib.Error as error:  # the program may end before it answers the click
        assert "NoReply" in error.message, error.message
    assert run.wait_exit(15) == 0
    assert "CRITICAL" not in run.output(), run.output()


def test_a_delivery_is_drawn_on_every_output(sway, desktop, request):
    sway.add_output(1280, 1024, 1920, 0)
    with open_delivery_path(desktop, request, "wayland-delivery", ready=lambda run: ready_for(run, 1),
                            wayland=sway) as path:
        assert path.evidence()["desktopBackend"] == "wayland-layer-shell"
        offer = path.browser.call("pair")
        assert path.run.later_start(offer["link"]).returncode == 0
        wait_for_text(path.session, offer["code"], timeout=10)
        click_button(path.session, ALLOW_BUTTON)
        wait_for_text(path.session, PAIRED, timeout=20)
        confirm_desktop(path.session, path.browser)

        generation, _ = path.shown()
        posted, outcome = path.deliver(title="网站送来的日程", item="Wayland")
        assert outcome["status"] == "applied", outcome
        assert [screen["ready"] for screen in outcome["screens"]] == [True, True]
        evidence = wait_until(lambda: ready_for(path.run, generation + 1), timeout=10,
                              message="both outputs showing the delivery")
        assert evidence["snapshotRevision"] == posted["revision"]
        # Out of the way, the control window shows the posters under it.
        sway.close_windows(CONTROL_TITLE)
        wait_until(lambda: not control_shown(sway), timeout=10, message="the control window to hide")
        OUTPUT.mkdir(parents=True, exist_ok=True)
        for output in ("HEADLESS-1", "HEADLESS-2"):
            sway.screenshot(output, OUTPUT / f"wayland-delivery-{output}.png")
            assert covered(sway, output), output
