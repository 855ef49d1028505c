"""What the program does when its pages freeze or die, a page sends a hostile call, or a
monitor is switched on behind its back, with the real program on the virtual desktop."""
import json
import os
import signal
import subprocess
import time

from program_harness import page_processes, wait_until
from test_bridge import call, driven, ready_for  # noqa: F401  (driven is a fixture)
from test_desktop import all_ready, prepared, wallpaper_windows, wallpapers

PAGE_LIMIT_S = 5  # how long the host waits for a page's answer
PASS_INTERVAL_S = 3
LOAD_TIMEOUT_MESSAGE = "海报加载超时，正在重新加载"
PAGE_ENDED_MESSAGE = "海报页面意外退出，正在重新加载"
ORIGINAL_LABELS = (None, "wallpaper-1", "wallpaper-2")


def entry_labelled(evidence, label):
    return next((d for d in (evidence or {}).get("displays", []) if d["label"] == label), None)


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def test_a_stopped_wallpaper_page_holds_up_neither_an_apply_nor_the_other_display(driven):  # noqa: F811
    run, session = driven
    evidence = wait_until(lambda: ready_for(run, 1), timeout=40, message="both displays ready")
    pages = page_processes(evidence["pid"])
    assert len(pages) >= 3, pages  # the control page and one per wallpaper, the newest last
    os.kill(pages[-1], signal.SIGSTOP)
    try:
        # The display whose reports stop is the one the stopped process draws.
        def stale():
            late = [d for d in (run.read_evidence() or {}).get("displays", [])
                    if d["label"] and (d["lastReportAgeMs"] or 0) > 3500]
            return late[0] if len(late) == 1 else None

        right = wait_until(stale, timeout=12, message="the stopped page's display")["id"]
        left = next(d["id"] for d in run.read_evidence()["displays"] if d["id"] != right)
        left_label = wallpapers(run.read_evidence())[left]["label"]
        snapshot = json.loads((run.state_dir / "state-v1.json").read_bytes())["snapshot"]
        snapshot["config"]["appearance"]["title"] = "Past a stopped page"
        snapshot["config"]["revision"] += 1
        session.set_script_timeout(PAGE_LIMIT_S + 15)
        started = time.monotonic()
        answer = call(session, "apply_snapshot", {"json": json.dumps(snapshot, ensure_ascii=False)})
        took = time.monotonic() - started
        assert took < PAGE_LIMIT_S + 3, took
        # The commit stands; the answer says which page did not take it.
        assert answer == {"error": f"the page did not answer within {PAGE_LIMIT_S * 1000} ms"}
        assert json.loads((run.state_dir / "state-v1.json").read_bytes())["snapshot"] == snapshot

        def left_shows_generation_2():
            evidence = run.read_evidence() or {}
            shown = wallpapers(evidence).get(left)
            return evidence.get("generation") == 2 and shown and shown["ready"] and \
                shown["report"]["generation"] == 2 and shown["label"] == left_label

        try:
            wait_until(left_shows_generation_2, timeout=10, message="the running display showing generation 2")
        except AssertionError:
            print(json.dumps(run.read_evidence(), indent=1, ensure_ascii=False))
            raise
        # Meanwhile the status still answers and names the silent page.
        status = call(session, "desktop_status", {})
        assert "value" in status, status
        stopped_entry = next(d for d in status["value"]["displays"] if d["id"] == right)
        assert stopped_entry["ready"] is False

        def replaced_with_why():
            shown = wallpapers(run.read_evidence()).get(right)
            return shown if shown and shown["label"] not in ORIGINAL_LABELS and \
                shown["error"] == LOAD_TIMEOUT_MESSAGE else None

        replaced = wait_until(replaced_with_why, timeout=30, interval=0.05,
                              message="the stopped page re-created with the load timeout")
        evidence = wait_until(lambda: ready_for(run, 2), timeout=30, message="both displays showing generation 2")
        assert wallpapers(evidence)[right]["label"] == replaced["label"]
        assert wallpapers(evidence)[left]["label"] == left_label
    finally:
        resume(pages[-1])


def test_a_deeply_nested_call_is_answered_with_an_argument_error(driven):  # noqa: F811
    run, session = driven
    wait_until(lambda: ready_for(run, 1), timeout=40, message="both displays ready")
    deep_call = """
    const [depth, done] = arguments;
    let nested = [];
    for (let i = 0; i < depth; i++) nested = [nested];
    window.webkit.messageHandlers.morvane.postMessage({command: "set_paused", args: {paused: nested}})
      .then((value) => done({value}), (error) => done({error: String(error && error.message || error)}));
    """
    session.set_script_timeout(15)
    for depth in (40000, 65):
        answer = session.execute_async(deep_call, depth)
        assert answer == {"error": "invalid args for command `set_paused`: nested deeper than 64 levels"}, depth
    # Calls keep working afterwards.
    assert call(session, "desktop_status", {})["value"]["generation"] == 1
    assert run.read_evidence()["paused"] is False


def control_colours(run):
    """How many colours the control window shows: one for a blank page."""
    window = run.control_window()
    if window is None:
        return 0
    shot = subprocess.run(["import", "-window", window.id, "png:-"], env=run.desktop.env(), capture_output=True)
    counted = subprocess.run(["identify", "-format", "%k", "png:-"], input=shot.stdout, capture_output=True)
    return int(counted.stdout or 0)


def test_killed_web_processes_a_wallpaper_replaced_and_the_control_page_reloaded(program):
    run = prepared(program())
    evidence = wait_until(lambda: all_ready(run, 2), timeout=30, message="both displays ready")
    wait_until(lambda: control_colours(run) > 20, timeout=20, message="the control page drawn")
    pages = page_processes(run.process.pid)
    assert len(pages) == 3, pages  # the control page, wallpaper-1, wallpaper-2, oldest first
    right = entry_labelled(evidence, "wallpaper-2")["id"]

    # A wallpaper's page: not ready at the very next status, and replaced by the next pass.
    os.kill(pages[2], signal.SIGKILL)
    time.sleep(0.3)  # the program hears of it at once; give the signal its way there
    evidence_file = run.evidence_dir / "current.json"
    written = evidence_file.stat().st_mtime_ns
    wait_until(lambda: evidence_file.stat().st_mtime_ns != written, timeout=PASS_INTERVAL_S + 5,
               interval=0.02, message="the next status")
    shown = wallpapers(run.read_evidence())[right]
    assert shown["ready"] is False, shown
    assert shown["error"] == PAGE_ENDED_MESSAGE, shown
    evidence = wait_until(lambda: all_ready(run, 2), timeout=30, message="the page replaced and ready")
    assert wallpapers(evidence)[right]["label"] not in ORIGINAL_LABELS
    assert entry_labelled(evidence, "wallpaper-1") is not None

    # The control page: blank for a moment, then loaded again in a fresh web process.
    before = page_processes(run.process.pid)
    os.kill(pages[0], signal.SIGKILL)
    started = time.monotonic()
    wait_until(lambda: control_colours(run) > 20 and len(page_processes(run.process.pid)) == len(before),
               timeout=10, interval=0.2, message="the control page back")
    assert time.monotonic() - started < 10
    assert len([pid for pid in page_processes(run.process.pid) if pid not in before]) == 1
    # The wallpapers never noticed.
    assert {d["label"] for d in wallpapers(run.read_evidence()).values()} == \
        {d["label"] for d in wallpapers(evidence).values()}
    assert run.alive()


def test_a_monitor_switched_on_by_xrandr_alone_is_picked_up_within_a_pass(program, desktop):
    run = prepared(program())
    wait_until(lambda: all_ready(run, 2), timeout=30, message="both displays ready")
    two = [(1920, 1080, 0, 0), (1280, 1024, 1920, 0)]
    try:
        # A third monitor the program has never seen, switched on without anyone asking
        # the server for its active monitors afterwards.
        desktop.set_monitors([*two, (1280, 720, 3200, 0)], refresh=False)
        started = time.monotonic()
        wait_until(lambda: len((run.read_evidence() or {}).get("displays", [])) == 3,
                   timeout=PASS_INTERVAL_S + 3, interval=0.05, message="the monitor switched on by xrandr alone")
        assert time.monotonic() - started < PASS_INTERVAL_S + 3
        evidence = wait_until(lambda: all_ready(run, 3), timeout=30, message="a poster on the new monitor")
        assert sorted((d["x"], d["width"], d["height"]) for d in evidence["displays"]) == [
            (0, 1920, 1080), (1920, 1280, 1024), (3200, 1280, 720)]
        assert [(w.x, w.width, w.height) for w in wallpaper_windows(run)][-1] == (3200, 1280, 720)
    finally:
        desktop.set_monitors([*two, None])
