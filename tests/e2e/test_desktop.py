"""The poster on every display, the saved state and the evidence file, with the real program."""
import json
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

from Xlib import display as xdisplay
from Xlib.ext import shape

from program_harness import OUTPUT, wait_until

CORRUPT_MESSAGE = "客户端保存文件损坏，原文件已保留。请导入备份恢复。"
HEARTBEAT_MESSAGE = "渲染心跳超时，正在重新加载"


class EvidenceReader:
    """Reads the evidence file over and over while a scenario runs, as a monitoring tool would."""

    def __init__(self, path: Path):
        self.path, self.reads, self.invalid = path, 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                text = self.path.read_text()
            except FileNotFoundError:
                time.sleep(0.001)
                continue
            self.reads += 1
            try:
                json.loads(text)
            except ValueError:
                self.invalid.append(text[:200])
            time.sleep(0.0005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def prepared(run):
    """A second start, so the sample schedule does not wait for a first-run language choice."""
    run.start()
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), message="the first state file")
    run.stop()
    return run.start()


def wallpapers(evidence):
    return {d["id"]: d for d in (evidence or {}).get("displays", [])}


def all_ready(run, count):
    evidence = run.read_evidence()
    entries = [d for d in (evidence or {}).get("displays", []) if d["label"]]
    return evidence if len(entries) == count and all(d["ready"] for d in entries) else None


def wallpaper_windows(run):
    return sorted((w for w in run.windows() if w.name == "Morvane Wallpaper"), key=lambda w: w.x)


def x_facts(desktop, window_id):
    connection = xdisplay.Display(desktop.display)
    try:
        window = connection.create_resource_object("window", int(window_id, 16))
        input_shape = window.shape_get_rectangles(shape.SK.Input).rectangles
        types = window.get_full_property(connection.intern_atom("_NET_WM_WINDOW_TYPE"), 0)
        names = [connection.get_atom_name(a) for a in (types.value if types else [])]
        return {"input_rectangles": len(input_shape), "types": names}
    finally:
        connection.close()


def test_first_run_writes_the_state_that_the_next_start_reads_back(program):
    run = program().start()
    state = run.state_dir / "state-v1.json"
    wait_until(state.exists, message="the state file")
    assert oct(state.stat().st_mode & 0o777) == "0o600"
    first = state.read_bytes()
    saved = json.loads(first)
    assert list(saved) == ["schemaVersion", "snapshot", "paused", "disabled", "connection", "pending"]
    assert saved["snapshot"]["config"]["appearance"]["title"] == "A well-planned day"
    # The sample waited for the control page's first language: taking it is generation 2.
    wait_until(lambda: all_ready(run, 2), timeout=30, message="both displays ready")
    assert run.read_evidence()["generation"] == 2
    first = state.read_bytes()
    run.stop()
    run.start()
    wait_until(lambda: all_ready(run, 2), timeout=30, message="both displays ready")
    assert state.read_bytes() == first


def test_a_corrupt_state_file_pauses_the_desktop_and_is_left_as_it_was(program):
    run = program()
    run.state_dir.mkdir(parents=True)
    state = run.state_dir / "state-v1.json"
    state.write_bytes(b'{"schemaVersion":1,"snapshot":')
    os.chmod(state, 0o644)
    run.start()
    wait_until(run.control_window, message="the control window")
    evidence = wait_until(run.read_evidence, message="the evidence file")
    assert evidence["errors"][-1] == CORRUPT_MESSAGE
    assert evidence["paused"] is True
    time.sleep(3.5)  # another maintenance pass
    assert not wallpaper_windows(run)
    assert state.read_bytes() == b'{"schemaVersion":1,"snapshot":'
    assert oct(state.stat().st_mode & 0o777) == "0o644"


def test_two_monitors_get_a_revealed_poster_each_and_follow_plugging(program, desktop):
    run = prepared(program())
    with EvidenceReader(run.evidence_dir / "current.json") as reader:
        evidence = wait_until(lambda: all_ready(run, 2), timeout=30, message="both displays ready")
        displays = wallpapers(evidence)
        assert sorted(d["label"] for d in displays.values()) == ["wallpaper-1", "wallpaper-2"]
        # Labels follow ascending identity order.
        assert [displays[i]["label"] for i in sorted(displays)] == ["wallpaper-1", "wallpaper-2"]
        windows = wallpaper_windows(run)
        assert [(w.x, w.y, w.width, w.height) for w in windows] == [(0, 0, 1920, 1080), (1920, 0, 1280, 1024)]
        for window in windows:
            facts = x_facts(desktop, window.id)
            assert facts["input_rectangles"] == 0
            assert "_NET_WM_WINDOW_TYPE_DESKTOP" in facts["types"]
        for entry in displays.values():
            assert entry["report"]["phase"] != "error" and entry["report"]["width"] == entry["width"]
            assert entry["native"]["visible"] and entry["native"]["ignoresMouseEvents"]
        # The program and its pages' web processes allocate with the C library's malloc: the
        # program starts itself again with the switch set, so each has it from its start.
        pages = web_processes(run.process.pid)
        assert len(pages) >= 2
        for pid in [run.process.pid, *pages]:
            environment = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            assert b"Malloc=1" in environment, pid
            assert b"MALLOC_MMAP_THRESHOLD_=131072" in environment, pid
        OUTPUT.mkdir(parents=True, exist_ok=True)
        desktop.screenshot(OUTPUT / "desktop-two-monitors.png")

        # Unplugged: its window closes within a pass.
        desktop.set_monitors([(1920, 1080, 0, 0), None])
        wait_until(lambda: len(wallpaper_windows(run)) == 1, timeout=8, message="the second window to close")
        # Plugged back: a new window with the next label.
        desktop.set_monitors([(1920, 1080, 0, 0), (1280, 1024, 1920, 0)])
        evidence = wait_until(lambda: all_ready(run, 2), timeout=30, message="the new window ready")
        assert sorted(d["label"] for d in wallpapers(evidence).values()) == ["wallpaper-1", "wallpaper-3"]
        # Mirrored: one window.
        desktop.set_monitors([(1920, 1080, 0, 0), (1920, 1080, 0, 0)])
        wait_until(lambda: len(wallpaper_windows(run)) == 1 and all_ready(run, 1), timeout=30,
                   message="one window for mirrored displays")
        desktop.set_monitors([(1920, 1080, 0, 0), (1280, 1024, 1920, 0)])
        wait_until(lambda: all_ready(run, 2), timeout=30, message="two windows again")
    assert reader.reads > 1000, reader.reads
    assert reader.invalid == []
    assert run.alive()


def web_processes(pid):
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    found = []
    for child in children:
        try:
            if "WebKitWebProcess" in Path(f"/proc/{child}/cmdline").read_text():
                found.append(int(child))
        except FileNotFoundError:
            pass
    return found


def test_a_frozen_page_is_recreated_after_the_heartbeat_timeout(program):
    run = prepared(program())
    wait_until(lambda: all_ready(run, 2), timeout=30, message="both displays ready")
    frozen = web_processes(run.process.pid)
    assert frozen
    for pid in frozen:
        os.kill(pid, signal.SIGSTOP)
    try:
        seen = set()

        def recreated():
            for entry in (run.read_evidence() or {}).get("displays", []):
                if entry["label"] not in (None, "wallpaper-1", "wallpaper-2") and entry["error"] == HEARTBEAT_MESSAGE:
                    seen.add(entry["label"])
            return len(seen) == 2

        wait_until(recreated, timeout=30, interval=0.05, message="the pages re-created with the heartbeat message")
    finally:
        for pid in frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    evidence = wait_until(lambda: all_ready(run, 2), timeout=30, message="the new pages ready")
    assert all(d["error"] is None for d in wallpapers(evidence).values())


def test_an_unwritable_evidence_directory_is_reported_each_pass(program):
    run = program()
    run.evidence_dir.parent.mkdir(parents=True, exist_ok=True)
    run.evidence_dir.write_text("a file where the evidence folder should be")
    run.start()
    wait_until(run.control_window, message="the control window")

    def failed_writes():
        return [line for line in run.output().splitlines() if line.startswith("Diagnostic write failed: ")]
    # Start-up asks for passes at once (the sample replaced, each window first shown); after
    # that the write is tried, and reported, once a pass every 3 s.
    wait_until(lambda: len(failed_writes()) >= 1, timeout=20, message="the first failed write")
    time.sleep(4)
    settled = len(failed_writes())
    time.sleep(7.5)
    assert 2 <= len(failed_writes()) - settled <= 4, run.output()
    assert run.alive()
