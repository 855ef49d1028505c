"""Sleep, lock and displays switched off with the real program on the virtual desktop: logind
and the screen savers are python3-dbusmock stand-ins on private buses; display power comes from
a preloaded stand-in for libXext's DPMS calls, since neither the dummy Xorg driver nor Xvfb has
the DPMS extension. The pages' wall clock is moved on while the session sleeps by replacing the
page's `Date` through WebKit automation, so the program itself runs on the real clock (its
health limits keep the monotonic one)."""
import contextlib
import json
import os
import signal
import subprocess
import time

import pytest

from compositors import Sway
from program_harness import BUILD, SessionBus, automated_program, displays_ready, page_processes, wait_until
from quiet_buses import GNOME_SAVER, LOGIN, QuietBuses
from test_wayland import all_ready as outputs_ready, covered, started_on_sway

HEARTBEAT_S = 10
PAGE_ENDED_MESSAGE = "海报页面意外退出，正在重新加载"

# Installs, once per page, a `Date` whose "now" runs `shift` milliseconds ahead of the real one.
SHIFTED_DATE = """
if (!window.__testShiftClock) {
  const Real = Date;
  let shift = 0;
  class Shifted extends Real {
    constructor(...args) { if (args.length === 0) super(Real.now() + shift); else super(...args); }
    static now() { return Real.now() + shift; }
  }
  window.Date = Shifted;
  window.__testShiftClock = (ms) => { shift = ms; };
}
window.__testShiftClock(arguments[0]);
"""
CLOCK = """
const value = document.querySelector('.status-clock-value');
const cell = document.querySelector('.status-clock');
if (!value || !cell) return null;
const box = cell.getBoundingClientRect();
return {text: value.textContent.trim(), quiet: window.__MORVANE_QUIET__ ?? null,
        seen: window.__BRASTEL_VISIBLE__ ?? null,
        box: [Math.floor(box.left), Math.floor(box.top), Math.ceil(box.width), Math.ceil(box.height)]};
"""


@contextlib.contextmanager
def driven_program(program, extra_env):
    run = program(extra_env)
    run.start()  # a first start writes the state, so the next one shows posters at once
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), message="the first state file")
    run.stop()
    with automated_program(run) as session:
        yield run, session


@pytest.fixture
def quiet_program(program, bus):
    system_bus = SessionBus()
    buses = QuietBuses(system_bus, bus.address)
    try:
        with driven_program(program, {"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address}) as (run, session):
            yield run, session, buses
    finally:
        buses.stop()
        system_bus.stop()


@pytest.fixture
def powered_program(program, tmp_path):
    """The program with display power read from a file: "on" or "off"."""
    shim = BUILD / "tests" / "libmorvane_dpms_shim.so"
    assert shim.exists(), f"{shim} is not built"
    power = tmp_path / "dpms"
    power.write_text("on")
    with driven_program(program, {"LD_PRELOAD": str(shim), "MORVANE_TEST_DPMS_FILE": str(power)}) as (run, session):
        yield run, session, power


def labels(evidence):
    return {d["id"]: d["label"] for d in evidence["displays"] if d["label"]}


def in_pages(session, script, *args):
    """`script` run in every wallpaper page; the answers by the page's width."""
    control = session.window_handle()
    answers = {}
    try:
        for handle in session.window_handles():
            if handle == control:
                continue
            session.switch_to_window(handle)
            width = session.execute("return window.innerWidth")
            answers[width] = session.execute(script, *args)
    finally:
        session.switch_to_window(control)
    return answers


def clock_shot(desktop, clocks):
    """The raw pixels of each page's clock cell, by page width (1920 at x 0, 1280 at x 1920)."""
    shots = {}
    for width, clock in clocks.items():
        x, y, w, h = clock["box"]
        x += 0 if width == 1920 else 1920
        shots[width] = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "rgb:-"],
                                      env=desktop.env(), capture_output=True, check=True, timeout=20).stdout
    return shots


def hhmm(seconds):
    return f"{seconds // 3600 % 24:02d}:{seconds // 60 % 60:02d}"


def local_seconds():
    now = time.localtime()
    return now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec


def active_item(items, seconds):
    for item in sorted(items, key=lambda item: item["startMinute"]):
        if item["startMinute"] * 60 <= seconds < item["endMinute"] * 60:
            return item["id"]
    return None


def shift_to(session, target_seconds):
    """Moves the pages' clocks so that they read `target_seconds` of the day now."""
    shift = (target_seconds - local_seconds()) % 86400
    in_pages(session, SHIFTED_DATE, shift * 1000)


def test_sleep_stops_the_drawing_and_resume_shows_the_moved_on_time_without_re_creating_a_page(
        quiet_program, desktop):
    run, session, buses = quiet_program
    evidence = wait_until(lambda: displays_ready(run), timeout=40, message="both displays ready")
    first_labels = labels(evidence)
    items = evidence_items(run)
    in_pages(session, SHIFTED_DATE, 0)
    assert wait_until(lambda: buses.inhibitors(), timeout=10, message="a sleep inhibitor") == \
        [("sleep", "Morvane Desktop", "Stopping the wallpaper posters before sleep", "delay")]

    # What the posters draw at this minute, as the reference of what resuming must show again.
    def steady_shot():
        before = in_pages(session, CLOCK)
        shot = clock_shot(desktop, before)
        return (before, shot) if in_pages(session, CLOCK) == before else None

    awake_clocks, awake_shot = wait_until(steady_shot, timeout=10, message="a shot within one minute")
    minute_a = awake_clocks[1920]["text"]

    def sleep_and_resume(target):
        buses.prepare_for_sleep(True)
        wait_until(lambda: buses.inhibitors() == [], timeout=5, message="the inhibitor released")
        assert {width: clock["quiet"] for width, clock in in_pages(session, CLOCK).items()} == {1920: True, 1280: True}
        shift_to(session, target)
        asleep_shot = clock_shot(desktop, awake_clocks)
        time.sleep(HEARTBEAT_S + 3)
        evidence = run.read_evidence()
        assert labels(evidence) == first_labels
        assert all(d["lastReportAgeMs"] > HEARTBEAT_S * 1000 and d["error"] is None
                   for d in evidence["displays"] if d["label"]), evidence["displays"]
        assert clock_shot(desktop, awake_clocks) == asleep_shot, "nothing is drawn while asleep"

        buses.prepare_for_sleep(False)
        woke = time.monotonic()
        wait_until(lambda: {c["text"] for c in in_pages(session, CLOCK).values()} == {hhmm(target)}, timeout=3,
                   interval=0.05, message=f"both posters at {hhmm(target)}")
        shot = clock_shot(desktop, awake_clocks)
        assert time.monotonic() - woke < 2, "the moved-on time is drawn within 2 s of the wake"
        wait_until(lambda: len(buses.inhibitors()) == 1, timeout=5, message="the inhibitor taken again")
        return asleep_shot, shot

    # Hours later, inside another item of the day.
    later = next(item for item in items if active_item(items, local_seconds()) != item["id"])
    # Early in a minute, so that the asleep time and the checks after it stay inside it.
    target = (later["startMinute"] + later["endMinute"]) // 2 * 60 + 2
    asleep_shot, resumed_shot = sleep_and_resume(target)
    assert resumed_shot != asleep_shot

    def reports_at_target():
        evidence = displays_ready(run)
        if not evidence:
            return None
        reports = [d["report"] for d in evidence["displays"] if d["label"]]
        good = all(r["clockText"].endswith(hhmm(r["secondsOfDay"])) and 0 <= r["secondsOfDay"] - target < 45 and
                   r["activeId"] == later["id"] for r in reports)
        return evidence if good else None

    try:
        evidence = wait_until(reports_at_target, timeout=10, message=f"reports of {later['id']} at {hhmm(target)}")
    except AssertionError:
        print(json.dumps(run.read_evidence()["displays"], ensure_ascii=False, indent=1))
        raise
    assert labels(evidence) == first_labels

    # Back to the minute of the reference: the very same pixels are drawn as before the sleep.
    hours, minutes = map(int, minute_a.split(":"))
    _, back_shot = sleep_and_resume(hours * 3600 + minutes * 60 + 2)
    assert back_shot == awake_shot
    time.sleep(7)  # past the settle time and a pass: still the same windows
    assert labels(wait_until(lambda: displays_ready(run), timeout=10, message="both ready")) == first_labels


def test_lock_silences_the_pages_and_a_page_that_died_while_locked_is_replaced_after_unlocking(quiet_program):
    run, session, buses = quiet_program
    evidence = wait_until(lambda: displays_ready(run), timeout=40, message="both displays ready")
    first_labels = labels(evidence)

    def told():
        return {width: clock and clock["quiet"] for width, clock in in_pages(session, CLOCK).items()}

    # A signal from anyone but the screen saver is not believed.
    buses.forged_lock(True)
    time.sleep(1.5)
    assert set(told()) == {1920, 1280} and not any(told().values())

    # The freedesktop screen saver: both pages quiet while it is active.
    buses.freedesktop_lock(True)
    wait_until(lambda: told() == {1920: True, 1280: True}, timeout=5, message="pages told of the lock")
    buses.freedesktop_lock(False)
    wait_until(lambda: told() == {1920: False, 1280: False}, timeout=5, message="pages told of the unlock")

    # GNOME's, with a wallpaper's web process killed while locked.
    buses.gnome_lock(True)
    wait_until(lambda: told() == {1920: True, 1280: True}, timeout=5, message="pages told of the GNOME lock")
    pages = page_processes(evidence["pid"])
    assert len(pages) >= 3, pages  # the control page and one per wallpaper, the newest last
    os.kill(pages[-1], signal.SIGKILL)
    time.sleep(HEARTBEAT_S + 3)
    evidence = run.read_evidence()
    assert labels(evidence) == first_labels, "nothing is rebuilt while locked"
    ended = [d for d in evidence["displays"] if d["label"] and d["error"] == PAGE_ENDED_MESSAGE]
    assert len(ended) == 1, evidence["displays"]
    alive = next(d for d in evidence["displays"] if d["label"] and d["id"] != ended[0]["id"])
    assert alive["lastReportAgeMs"] > HEARTBEAT_S * 1000 and alive["error"] is None

    buses.gnome_lock(False)
    evidence = wait_until(lambda: (e := displays_ready(run)) and labels(e)[ended[0]["id"]] != ended[0]["label"] and e,
                          timeout=25, message="the dead page replaced after unlocking")
    assert labels(evidence)[alive["id"]] == alive["label"]
    assert len(set(labels(evidence).values()) - set(first_labels.values())) == 1


def test_a_quiet_spell_ends_when_its_service_crashes_and_a_lock_when_it_stops_unannounced(quiet_program):
    run, session, buses = quiet_program
    first_labels = labels(wait_until(lambda: displays_ready(run), timeout=40, message="both displays ready"))

    def told():
        return {width: clock and clock["quiet"] for width, clock in in_pages(session, CLOCK).items()}

    def reporting_again():
        evidence = displays_ready(run)
        return evidence if evidence and all(
            d["lastReportAgeMs"] < 3000 for d in evidence["displays"] if d["label"]) else None

    def quiet_then(end, message, timeout):
        wait_until(lambda: told() == {1920: True, 1280: True}, timeout=5, message="pages told the session is quiet")
        time.sleep(2)
        end()
        wait_until(lambda: told() == {1920: False, 1280: False}, timeout=timeout, message=message)
        evidence = wait_until(reporting_again, timeout=10, message="reports again")
        assert labels(evidence) == first_labels

    # GNOME's screen saver killed while the session is locked: nobody is left to unlock it.
    buses.gnome_lock(True)
    quiet_then(lambda: buses.crash(GNOME_SAVER[0]), "the lock ended with its screen saver", timeout=5)

    # The freedesktop one unlocked without a word: asked again while the lock lasts.
    buses.freedesktop_lock(True)
    quiet_then(lambda: buses.freedesktop_lock(False, announce=False), "the lock ended when asked again",
                timeout=15)

    # logind gone while the session sleeps: nobody is left to announce the wake.
    buses.prepare_for_sleep(True)
    quiet_then(lambda: buses.crash(LOGIN[0]), "the sleep ended with logind", timeout=5)


def test_a_display_unplugged_or_plugged_back_while_asleep_is_matched_after_waking(quiet_program, desktop):
    run, _, buses = quiet_program
    evidence = wait_until(lambda: displays_ready(run), timeout=40, message="both displays ready")
    first_labels = labels(evidence)
    one = [(1920, 1080, 0, 0), None]
    two = [(1920, 1080, 0, 0), (1280, 1024, 1920, 0)]

    run.owner_pid = evidence["pid"]

    def second_display_windows():
        return [w for w in run.windows() if (w.width, w.height) == (1280, 1024)]

    # Unplugged while asleep: its window is left alone until the session wakes, then it goes.
    buses.prepare_for_sleep(True)
    desktop.set_monitors(one)
    time.sleep(4)  # past a maintenance pass
    assert len(second_display_windows()) == 1
    buses.prepare_for_sleep(False)
    evidence = wait_until(lambda: displays_ready(run, 1), timeout=15, message="the remaining display ready")
    wait_until(lambda: not second_display_windows(), timeout=10, message="the unplugged display's window gone")
    kept = labels(evidence)
    assert kept.items() <= first_labels.items()  # the display that stayed keeps its page

    # Plugged back while locked: it gets its poster once unlocked.
    buses.gnome_lock(True)
    desktop.set_monitors(two)
    time.sleep(4)
    assert labels(run.read_evidence()) == kept
    buses.gnome_lock(False)
    evidence = wait_until(lambda: displays_ready(run, 2), timeout=30, message="the plugged-back display's poster")
    assert set(labels(evidence)) == set(first_labels) and labels(evidence).items() >= kept.items()


def test_displays_switched_off_quiet_the_pages_without_failing_them(powered_program):
    run, session, power = powered_program
    evidence = wait_until(lambda: displays_ready(run), timeout=40, message="both displays ready")
    first_labels = labels(evidence)

    def told():
        return {width: (clock["quiet"], clock["seen"]) for width, clock in in_pages(session, CLOCK).items()}

    power.write_text("off")
    wait_until(lambda: told() == {1920: (True, False), 1280: (True, False)}, timeout=6,
               message="pages told the displays are off")
    time.sleep(HEARTBEAT_S + 3)
    evidence = run.read_evidence()
    assert labels(evidence) == first_labels
    assert all(d["lastReportAgeMs"] > HEARTBEAT_S * 1000 and d["error"] is None
               for d in evidence["displays"] if d["label"]), evidence["displays"]

    power.write_text("on")
    wait_until(lambda: told() == {1920: (False, True), 1280: (False, True)}, timeout=6,
               message="pages told the displays are on")
    evidence = wait_until(lambda: (e := displays_ready(run)) and all(
        d["lastReportAgeMs"] < 3000 for d in e["displays"] if d["label"]) and e, timeout=10,
        message="reports again")
    time.sleep(6)  # past the settle time and a pass
    assert labels(wait_until(lambda: displays_ready(run), timeout=10, message="both ready")) == first_labels


def test_on_sway_sleep_and_lock_silence_the_layer_shell_pages_without_re_creating_them(program, bus):
    system_bus = SessionBus()
    buses = QuietBuses(system_bus, bus.address)
    sway = Sway().start()
    try:
        sway.add_output(1280, 1024, 1920, 0)
        run = program({**sway.env(), "DISPLAY": "", "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
        run.start()  # the first start writes the state and waits for the control page's language
        wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=20, message="the first state file")
        run.stop()
        started_on_sway(run, sway)
        wait_until(lambda: outputs_ready(run, 2), timeout=40, message="both outputs ready")
        first_labels = labels(run.read_evidence())
        wait_until(lambda: len(buses.inhibitors()) == 1, timeout=10, message="a sleep inhibitor")

        def silent_then_back(fall_quiet, wake):
            fall_quiet()
            time.sleep(HEARTBEAT_S + 3)
            evidence = run.read_evidence()
            assert evidence["desktopBackend"] == "wayland-layer-shell"
            assert labels(evidence) == first_labels
            assert all(d["lastReportAgeMs"] > HEARTBEAT_S * 1000 and d["error"] is None
                       for d in evidence["displays"] if d["label"]), evidence["displays"]
            wake()
            wait_until(lambda: (shown := outputs_ready(run, 2)) and all(
                d["lastReportAgeMs"] < 3000 for d in shown.values()), timeout=10, message="reports again")

        def sleep():
            buses.prepare_for_sleep(True)
            wait_until(lambda: buses.inhibitors() == [], timeout=5, message="the inhibitor released")

        silent_then_back(sleep, lambda: buses.prepare_for_sleep(False))
        silent_then_back(lambda: buses.gnome_lock(True), lambda: buses.gnome_lock(False))
        time.sleep(6)  # past the settle time and a pass
        assert labels(run.read_evidence()) == first_labels
        assert len(buses.inhibitors()) == 1
    finally:
        sway.stop()
        buses.stop()
        system_bus.stop()


def evidence_items(run):
    snapshot = json.loads((run.state_dir / "state-v1.json").read_bytes())["snapshot"]
    return snapshot["config"]["schedule"]["items"]


def test_on_sway_outputs_switched_off_and_on_keep_their_pages_places_and_the_current_time(program):
    """`output * dpms off` and on again. wlroots' headless backend refuses to power an output
    off (sway answers the command with success and logs the failed commit), so no frame stops
    here; what does happen is that the outputs are announced again when switched on, and
    every wl_output announcement tells GDK the output stands at 0,0. Outputs of the same size
    then look like one mirrored display."""
    sway = Sway().start()
    try:
        sway.add_output(1920, 1080, 1920, 0)
        run = program({**sway.env(), "DISPLAY": ""})
        run.start()  # the first start writes the state and waits for the control page's language
        wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=20, message="the first state file")
        run.stop()
        started_on_sway(run, sway)
        shown = wait_until(lambda: outputs_ready(run, 2), timeout=40, message="both outputs ready")
        first_labels = labels(run.read_evidence())
        places = {name: (d["x"], d["y"], d["width"], d["height"]) for name, d in shown.items()}
        assert places["Headless output 2"] == (1920, 0, 1920, 1080)

        sway.msg("output", "*", "dpms", "off")
        time.sleep(HEARTBEAT_S + 3)
        evidence = run.read_evidence()
        assert labels(evidence) == first_labels
        assert all(d["error"] is None and d["ready"] for d in evidence["displays"] if d["label"]), evidence["displays"]

        sway.msg("output", "*", "dpms", "on")
        back = time.monotonic()
        for output in ("HEADLESS-1", "HEADLESS-2"):
            wait_until(lambda: covered(sway, output), timeout=3, interval=0.05, message=f"{output} covered")
        assert time.monotonic() - back < 3

        def current(shown):
            now = local_seconds()
            return all(d["report"]["clockText"].endswith(hhmm(d["report"]["secondsOfDay"])) and
                       abs(d["report"]["secondsOfDay"] - now) <= 3 for d in shown.values())

        # Past a pass after the outputs came back: still the same pages, at the same places,
        # reporting the time of now.
        time.sleep(4)
        shown = wait_until(lambda: (s := outputs_ready(run, 2)) and current(s) and s, timeout=5,
                           message="both outputs ready with the current time")
        assert {name: (d["x"], d["y"], d["width"], d["height"]) for name, d in shown.items()} == places
        evidence = run.read_evidence()
        assert labels(evidence) == first_labels and evidence["errors"] == []
        for output in ("HEADLESS-1", "HEADLESS-2"):
            assert covered(sway, output), output
        assert "CRITICAL" not in run.output(), run.output()
    finally:
        sway.stop()
