#!/usr/bin/python3
"""The whole program on a virtual desktop with two monitors (1920 x 1080 beside 1280 x 1024),
each figure against a reference measured in the same run:

1. Apply latency, from the control page's `apply_snapshot` call until `desktop_status` shows
   both displays ready for the new generation, for the default snapshot and for a maximal one
   (an 8 MiB PNG background, the text brought to the 15 MiB cap with \\u escapes in the image's
   Base64). Printed: the call alone, the call until both are ready as the status poll sees it,
   the call until both pages stamped their drawn report (goal: at most 1.5 times the
   reference) and the settled call until both are ready. The timestamps are the control page's
   and the pages' report stamps; `desktop_status` is polled through the bridge every 100 ms.
   The program and the viewers apply the same order of snapshots: a default apply right after
   a maximal one is slower on both sides.
   Reference: the same wallpaper page in two bare MiniBrowser viewers of the display sizes,
   handed the same snapshot the way the host hands it over (the page globals and the
   "brastel:snapshot" event), timed in the page until its own report says the new generation
   is drawn (the slower viewer). That is the page's share of the work; what the program adds
   is its check and save, publication, the report's trip through the bridge and the status.

2. Idle cost: CPU time (utime + stime of the program and every process under it) over a window
   of seconds while both displays show the default poster with an item in progress and the
   control window is closed, and the memory (PSS and RSS summed), against the same page with
   the same snapshot in the two viewers. Goal: CPU at most 1.0 times the viewers.

3. Covered display: the program with the 1920 x 1080 display covered by another program's
   full-screen window (an opaque top-level exactly the monitor's size, mapped on top, asking for
   _NET_WM_STATE_FULLSCREEN) against the same program uncovered, over a window of seconds each.
   Figure: the CPU of the web process that draws the covered display, covered / uncovered (goal:
   at most 0.2); the other display's web process and the host are printed beside it. Which web
   process draws which display is observed, not assumed: each of the program's web processes is
   stopped (SIGSTOP) in turn for a few seconds, and the display whose reports go stale in the
   evidence file is the one it draws. After the cover is gone the displays must be ready again.

4. The floor of a covered page: the program under automation, the 1920 x 1080 display's web
   process uncovered, covered, and then, still covered, with its page emptied (every timer
   cleared, the document emptied) to (b) a page that only sends its last report every 2 seconds
   and (a) a page that runs nothing at all. A silent page is re-created after the host's
   10-second heartbeat, so (a) is measured in 6-second slices, each after one report sent
   outside the slice. CPU per minute and each figure / uncovered: what WebKit costs by itself,
   what the report adds, and what the page still runs beyond that.

The viewers run in the program's drawing mode: non-composited (the program sets WebKit's hardware
acceleration policy to never; the drawing mode of every web process, the program's included, is
checked on its threads and printed) and with the allocator the program's web processes use (the C
library's malloc; --viewer-allocator webkit: WebKit's own, as a bare MiniBrowser has it), each on
its own Xvfb so that each window can hold the X input focus, which makes WebKit treat its view as
active as the program's wallpaper views are (--view-state inactive: no window focused, as a program
whose wallpaper views WebKit treats as inactive). Before the program's idle and covered windows no
window holds the X input focus.

    /usr/bin/python3 bench/desktop_bench.py [--seconds 60] [--parts apply,idle,covered,floor]
                                            [--default-runs 5] [--maximal-runs 3] [--view-state active]
                                            [--viewer-allocator program]

Needs Xorg with the dummy driver, Xvfb, dbus-daemon, WebKitWebDriver and MiniBrowser, and the
built program (MORVANE_BUILD_DIR, default build/). The program is copied first and the
viewers' pages are extracted from the copy (gresource), so both sides show the same page bytes
and a rebuild during the run changes nothing. Both sides get the same language and time zone;
--local-hour picks the schedule moment the posters show (default 9: the 90-minute item from
09:00 to 10:30 in progress).
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench_support  # noqa: E402  (puts scripts/, tests/e2e and tests/webkit on the path)
import program_harness  # noqa: E402
from bench_support import (ALLOCATORS, VIEW_STATES, CoverWindow, TreeUsage, Viewer, describe,  # noqa: E402
                           drawing_mode, extract_pages, load, median, memory_kib, no_input_focus, program_driver,
                           ratio, tree, with_head_scripts)
from harness import MINIBROWSER, Browser, static_server, virtual_display  # noqa: E402
from program_harness import Program, SessionBus, close_control_window, page_processes, wait_until  # noqa: E402
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402
from webdriver_client import Session  # noqa: E402

MAX_SNAPSHOT_BYTES = 15 * 1024 * 1024
MAX_ASSET_BYTES = 8 * 1024 * 1024
# The poll only finds the moment both displays are ready; a faster one competes for the two
# cores with the pages it waits for (20 ms polls nearly doubled the default figure).
POLL_MS = 100
SETTLE_S = 5
LOCALE = "en"
# Both sides get the same language and the same local time zone.
PAGE_ENV = {"LANG": "C.UTF-8", "LANGUAGE": "en"}


def zone_showing(local_hour: int) -> str:
    """A time zone in which the local hour is now local_hour, so the poster shows the same
    part of the schedule whenever the bench runs. WebKit reads only named zones; the Etc
    ones are whole hours with POSIX's sign (east is negative)."""
    offset = (local_hour - time.gmtime().tm_hour) % 24
    if offset > 14:
        offset -= 24
    return "Etc/GMT" if offset == 0 else f"Etc/GMT{'-' if offset > 0 else '+'}{abs(offset)}"


# Applies a stored snapshot text (its revision swapped for a fresh one) and polls the
# status until every display shows the new generation. Times are the page's own.
APPLY_AND_WAIT = """
const [key, fromRevision, toRevision, pollMs, timeoutMs, done] = arguments;
const bridge = window.webkit.messageHandlers.morvane;
const call = (command, args) => bridge.postMessage({command, args});
const json = window.__benchTexts[key].replace(`"revision":${fromRevision},`, `"revision":${toRevision},`);
const started = performance.now();
const startedOnWallClock = Date.now();
call("apply_snapshot", {json}).then(async (answer) => {
  const settled = performance.now();
  const generation = answer.generation;
  const statusMs = [];
  let last = null;
  for (;;) {
    const asked = performance.now();
    const status = await call("desktop_status", {});
    const now = performance.now();
    statusMs.push(now - asked);
    last = status;
    const shown = status.displays.filter((d) => d.label);
    if (status.generation === generation && shown.length === 2 &&
        shown.every((d) => d.ready && d.report && d.report.generation === generation)) {
      // Each page stamps its report when it has drawn: the same moment a bare viewer's time ends at.
      const drawnMs = Math.max(...shown.map((d) => Date.parse(d.report.renderedAt))) - startedOnWallClock;
      done({ok: true, generation, callMs: settled - started, readyMs: now - settled, drawnMs, statusMs});
      return;
    }
    if (now - settled > timeoutMs) {
      done({ok: false, error: "displays not ready in time", generation, status: last});
      return;
    }
    await new Promise((resume) => setTimeout(resume, pollMs));
  }
}, (error) => done({ok: false, error: String(error && error.message || error)}));
"""

# What the host's publication does in a page, then waits for the page's own report.
HAND_OVER_AND_WAIT = """
const [key, generation, timeoutMs, done] = arguments;
const snapshot = JSON.parse(window.__benchTexts[key]);
const started = performance.now();
window.__BRASTEL_SNAPSHOT__ = snapshot;
window.__BRASTEL_GENERATION__ = generation;
window.dispatchEvent(new CustomEvent("brastel:snapshot", {detail: {generation, snapshot}}));
const poll = () => {
  const report = window.__BRASTEL_REPORT__;
  const elapsed = performance.now() - started;
  if (report && report.generation === generation && report.phase !== "loading") {
    done({ok: report.phase !== "error" && !report.error && !report.overflow && report.width > 0, ms: elapsed, report});
  } else if (elapsed > timeoutMs) {
    done({ok: false, ms: elapsed, report});
  } else {
    setTimeout(poll, 2);
  }
};
poll();
"""

STORE_TEXT = "window.__benchTexts = window.__benchTexts || {}; window.__benchTexts[arguments[0]] = arguments[1]; return arguments[1].length;"


# ----------------------------------------------------------------------------- snapshots


def stored_png(width: int, height: int) -> bytes:
    """A valid RGB PNG of soft noise, its pixels stored without compression so it is large."""
    noise = random.Random(42).randbytes(height * width * 3).translate(bytes(200 + b % 40 for b in range(256)))
    row = width * 3
    raw = b"".join(b"\0" + noise[y * row:(y + 1) * row] for y in range(height))
    blocks = []
    for pos in range(0, len(raw), 65535):
        piece = raw[pos:pos + 65535]
        last = 1 if pos + len(piece) == len(raw) else 0
        blocks.append(bytes([last]) + len(piece).to_bytes(2, "little") + (len(piece) ^ 0xFFFF).to_bytes(2, "little") + piece)
    stream = b"\x78\x01" + b"".join(blocks) + zlib.adler32(raw).to_bytes(4, "big")

    def chunk(kind: bytes, data: bytes) -> bytes:
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")

    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", stream) + chunk(b"IEND", b"")


def stored_png_size(width: int, height: int) -> int:
    raw = height * (width * 3 + 1)
    return 8 + 25 + 12 + 12 + 2 + raw + 5 * ((raw + 65534) // 65535) + 4


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def maximal_snapshot(default: dict) -> tuple[str, int]:
    """The default snapshot with the tallest 1920-wide PNG within 8 MiB as its background,
    and the text brought up to the 15 MiB cap by writing the start of the image's Base64 as
    \\u escapes: every byte is content both parsers must decode, and the snapshot passes the
    page's strict schema (no extra keys). Returns the text and the image's size."""
    height = 1
    while stored_png_size(1920, height + 1) <= MAX_ASSET_BYTES:
        height += 1
    png = stored_png(1920, height)
    assert len(png) == stored_png_size(1920, height)
    snapshot = json.loads(json.dumps(default))
    asset = snapshot["assets"][0]
    asset.update(mime="image/png", width=1920, height=height, byteLength=len(png),
                 dataUrl="data:image/png;base64," + base64.b64encode(png).decode())
    snapshot["config"]["appearance"]["background"].update(kind="image", assetId=asset["id"])
    text = compact(snapshot)
    # A little room is left for the revision to gain digits between runs.
    room = MAX_SNAPSHOT_BYTES - 64 - len(text.encode())
    prefix = '"dataUrl":"data:image/png;base64,'
    start = text.index(prefix) + len(prefix)
    count = room // 5  # "\\u0041" is five bytes longer than "A"
    escaped = "".join(f"\\u{ord(c):04x}" for c in text[start:start + count])
    text = text[:start] + escaped + text[start + count:]
    assert json.loads(text) == snapshot
    return text, len(png)




# ----------------------------------------------------------------------------- the program

# Pages report every 2 seconds and the host's pass writes the evidence every 3.
SILENT_GROWTH_MS = 2500
FRESH_REPORT_MS = 2500
# Two passes fall within a stop this long, and the stopped page is let go well within the
# host's 10-second heartbeat.
LONGEST_STOP_S = 6.5
COVER_SETTLE_S = 5


def apply_order(options) -> list[str]:
    """The same order for the program and the viewers: a default apply right after a maximal one
    pays for the big one's clean-up, so both sides must meet it equally often."""
    order = ["default"] * 2
    for _ in range(options.maximal_runs):
        order += ["maximal", "default"]
    while order.count("default") < options.default_runs:
        order.append("default")
    return order


def wait_ready(run: Program, what: str) -> dict:
    try:
        return wait_until(lambda: ready_in_evidence(run), timeout=40, message=f"both displays ready {what}")
    except AssertionError as failure:
        evidence = run.read_evidence() or {}
        errors = [(d.get("label"), d.get("error")) for d in evidence.get("displays", [])]
        raise RuntimeError(f"{failure}; displays: {errors}; errors: {evidence.get('errors')}") from None


def ready_in_evidence(run: Program):
    evidence = run.read_evidence() or {}
    shown = [d for d in evidence.get("displays", []) if d.get("label")]
    if len(shown) == 2 and all(d["ready"] and d["report"]["generation"] == evidence["generation"] for d in shown):
        return evidence
    return None


def first_start(desktop, bus, home: Path) -> dict:
    """Starts the program once so it writes its state; returns the default snapshot it saved."""
    run = Program(desktop, bus, home, PAGE_ENV)
    run.start()
    try:
        wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=30, message="the first state file")
        wait_ready(run, "on the first start")
    finally:
        run.stop()
    return json.loads((run.state_dir / "state-v1.json").read_text())["snapshot"]


def program_apply_latency(desktop, bus, home: Path, default: dict, maximal_text: str, options, failures: list[str],
                          log) -> dict:
    """The measured applies of the default and the maximal snapshot, by kind; a failed apply
    is added to failures."""
    run = Program(desktop, bus, home, PAGE_ENV)
    default_text = compact(default)
    revision = default["config"]["revision"]
    if default_text.count(f'"revision":{revision},') != 1:
        raise RuntimeError("the default snapshot's revision cannot be swapped in its text")
    driver = program_driver(run)
    session = None
    results: dict[str, list[dict]] = {"default": [], "maximal": []}
    try:
        session = Session.start(driver.base, {"webkitgtk:browserOptions": {"binary": str(program_harness.PROGRAM), "args": []}})
        session.set_script_timeout(60)
        wait_ready(run, "under automation")
        log("program: storing the snapshot texts in the control page")
        session.execute(STORE_TEXT, "default", default_text)
        session.execute(STORE_TEXT, "maximal", maximal_text)
        for number, key in enumerate(apply_order(options), start=1):
            time.sleep(1)
            answer = session.execute_async(APPLY_AND_WAIT, key, revision, revision + number, POLL_MS, 30000)
            if not answer["ok"]:
                # Listed with the figures; the run goes on once the displays show what was saved.
                failures.append(f"{key} apply (generation from revision {revision + number}): {json.dumps(answer)[:300]}")
                log(f"program: {key:7} apply failed: {json.dumps(answer)[:300]}, {load()}")
                wait_ready(run, "after a failed apply")
                continue
            results[key].append(answer)
            log(f"program: {key:7} generation {answer['generation']}: call {answer['callMs']:.0f} ms, "
                f"ready {answer['readyMs']:.0f} ms after it ({len(answer['statusMs'])} polls), "
                f"both drawn {answer['drawnMs']:.0f} ms after the call began, {load()}")
    finally:
        evidence = run.read_evidence()
        if session is not None:
            try:
                session.quit()
            except Exception:  # noqa: BLE001 - the run is over either way
                pass
        if evidence and evidence.get("pid"):
            try:
                os.kill(evidence["pid"], signal.SIGTERM)
                # One copy per user: the next start must not find this one still running.
                wait_until(lambda: not Path(f"/proc/{evidence['pid']}").exists(), timeout=15,
                           message="the driven program to end")
            except ProcessLookupError:
                pass
        driver.stop()
    saved = json.loads((run.state_dir / "state-v1.json").read_text())["snapshot"]
    if saved["assets"][0]["byteLength"] != default["assets"][0]["byteLength"]:
        raise RuntimeError("the program did not end on the default snapshot")
    return results


def started_quiet(desktop, bus, home: Path) -> Program:
    """The program showing both posters, its control window closed, nothing focused, settled."""
    run = Program(desktop, bus, home, PAGE_ENV)
    run.start()
    try:
        wait_ready(run, "after start")
        wait_until(lambda: run.control_window() is not None, timeout=20, message="the control window")
        close_control_window(run)
        no_input_focus(desktop.display)
        time.sleep(SETTLE_S)
        return run
    except BaseException:
        run.stop()
        raise


def phases(evidence: dict) -> list[str]:
    return [f'{d["report"]["phase"]} {d["report"]["activeId"]}' for d in evidence["displays"] if d.get("label")]


def program_idle(desktop, bus, home: Path, seconds: float, log) -> dict:
    run = started_quiet(desktop, bus, home)
    try:
        usage = TreeUsage([run.process.pid])
        log(f"program: idle for {seconds:.0f} s, {load()}")
        time.sleep(seconds)
        cpu, per_process = usage.finish()
        pids = tree(run.process.pid)
        pss, rss = memory_kib(pids)
        evidence = ready_in_evidence(run)
        if evidence is None:
            raise RuntimeError("the displays were not both ready at the end of the idle window")
        return {"cpu": cpu, "per_process": describe(per_process), "pss": pss, "rss": rss, "processes": len(pids),
                "phases": phases(evidence), "mode": drawing_mode(pids), "load": load()}
    finally:
        run.stop()


def report_ages(run: Program) -> dict[str, int] | None:
    evidence = run.read_evidence()
    if evidence is None:
        return None
    return {d["label"]: d.get("lastReportAgeMs") or 0 for d in evidence.get("displays", []) if d.get("label")}


def silent_display(run: Program, seconds: float) -> str | None:
    """The one display that heard no report between two consecutive writes of the evidence
    file within `seconds`: its report age grew by about the pass interval, while a page that
    reports every 2 seconds is heard between any two passes 3 seconds apart."""
    deadline = time.monotonic() + seconds
    last = report_ages(run)
    while time.monotonic() < deadline:
        time.sleep(0.1)
        ages = report_ages(run)
        if ages is None or ages == last:
            continue
        if last is not None:
            silent = [label for label, age in ages.items() if age - last.get(label, age) >= SILENT_GROWTH_MS]
            if len(silent) == 1:
                return silent[0]
        last = ages
    return None


def pages_by_display(run: Program, log, host: int | None = None) -> dict[str, int]:
    """Display label -> the web process that draws it. Each web process is stopped in turn,
    newest first, until a display's reports stop; it is let go at once. A second round tries
    again what a busy machine hid in the first."""
    labels = set(report_ages(run) or {})
    found: dict[str, int] = {}
    for _ in range(2):
        for pid in reversed(page_processes(host or run.process.pid)):
            if set(found) == labels:
                return found
            if pid in found.values():
                continue
            os.kill(pid, signal.SIGSTOP)
            try:
                label = silent_display(run, LONGEST_STOP_S)
            finally:
                os.kill(pid, signal.SIGCONT)
            if label is not None and label not in found:
                found[label] = pid
                log(f"covered: web process {pid} draws {label}")
            # Every display heard from again before the next one is stopped.
            wait_until(lambda: all(age < FRESH_REPORT_MS for age in (report_ages(run) or {"": FRESH_REPORT_MS}).values()),
                       timeout=20, message="fresh reports after a stop")
    if set(found) != labels:
        raise RuntimeError(f"could not tell which web process draws which display: {found}")
    return found


def window_usage(run: Program, pages: dict[str, int], seconds: float, host: int | None = None) -> dict:
    """CPU seconds of each page's web process and of the host over the window."""
    host = host or run.process.pid
    before = {label: bench_support.cpu_seconds(pid) for label, pid in pages.items()}
    host_before = bench_support.cpu_seconds(host)
    time.sleep(seconds)
    used = {label: bench_support.cpu_seconds(pid) - before[label] for label, pid in pages.items()}
    used["host"] = bench_support.cpu_seconds(host) - host_before
    return used


def program_covered(desktop, bus, home: Path, seconds: float, log) -> dict:
    run = started_quiet(desktop, bus, home)
    try:
        evidence = run.read_evidence()
        covered_display = TWO_MONITORS[0]
        width, height, x, y = covered_display
        shown = {d["label"]: d for d in evidence["displays"] if d.get("label")}
        target = next(label for label, d in shown.items()
                      if (d["x"], d["y"], d["width"], d["height"]) == (x, y, width, height))
        other = next(label for label in shown if label != target)
        pages = pages_by_display(run, log)
        time.sleep(SETTLE_S)
        log(f"covered: uncovered for {seconds:.0f} s, {load()}")
        uncovered = window_usage(run, pages, seconds)
        uncovered_load = load()
        cover = CoverWindow(desktop.display, (x, y, width, height))
        try:
            time.sleep(COVER_SETTLE_S)
            log(f"covered: {target} covered for {seconds:.0f} s, {load()}")
            covered = window_usage(run, pages, seconds)
            covered_load = load()
            during = run.read_evidence() or {}
            ages = {d["label"]: d.get("lastReportAgeMs") for d in during.get("displays", []) if d.get("label")}
            still_ready = ready_in_evidence(run) is not None
        finally:
            cover.close()
        back = wait_ready(run, "after the cover is gone") is not None
        if pages[target] not in page_processes(run.process.pid) or pages[other] not in page_processes(run.process.pid):
            raise RuntimeError("a measured web process was replaced during the run")
        return {"target": target, "other": other, "pages": pages, "uncovered": uncovered, "covered": covered,
                "ready_while_covered": still_ready, "report_ages": ages, "ready_after": back,
                "mode": drawing_mode(tree(run.process.pid)), "load": (uncovered_load, covered_load)}
    finally:
        run.stop()


# ----------------------------------------------------------------------------- the floor

# Turns a wallpaper page into an empty one: every timer and animation frame the page set is
# cleared (their ids are small increasing numbers) and the document emptied, which leaves
# nothing of the page's own to run. Returns the page's last report.
EMPTY_PAGE = """
const report = window.__BRASTEL_REPORT__;
const highest = setTimeout(() => undefined, 0);
for (let id = 1; id <= highest; id += 1) { clearTimeout(id); clearInterval(id); }
const frame = requestAnimationFrame(() => undefined);
for (let id = 1; id <= frame; id += 1) cancelAnimationFrame(id);
document.documentElement.replaceChildren(document.createElement("head"), document.createElement("body"));
window.__floorReport = report;
return report;
"""

# One report like the page's own: its last report with the time of sending.
SEND_REPORT = """
window.__floorSend = window.__floorSend || (() => {
  const now = new Date();
  const report = {...window.__floorReport, renderedAt: now.toISOString(),
                  secondsOfDay: now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds()};
  window.webkit.messageHandlers.morvane.postMessage({command: "wallpaper_report", args: {report}}).catch(() => undefined);
});
window.__floorSend();
"""
REPORT_EVERY_2_S = SEND_REPORT + "window.__floorTimer = setInterval(window.__floorSend, 2000);"
STOP_REPORTING = "clearInterval(window.__floorTimer);"
# A page that reports nothing is re-created after the host's 10-second heartbeat, so the
# silent page is measured in slices this long, each after one report sent outside the slice.
SILENT_SLICE_S = 6.0


def wallpaper_handle(session, width: int) -> str:
    control = session.window_handle()
    try:
        for handle in session.window_handles():
            if handle == control:
                continue
            session.switch_to_window(handle)
            if session.execute("return window.innerWidth;") == width:
                return handle
    finally:
        session.switch_to_window(control)
    raise RuntimeError(f"no wallpaper page {width} wide")


def silent_usage(session, pid: int, seconds: float) -> float:
    """CPU seconds of the silent page over about `seconds`, scaled to exactly `seconds`."""
    used = measured = 0.0
    while measured < seconds:
        session.execute(SEND_REPORT)
        time.sleep(0.5)
        before = bench_support.cpu_seconds(pid)
        started = time.monotonic()
        time.sleep(SILENT_SLICE_S)
        used += bench_support.cpu_seconds(pid) - before
        measured += time.monotonic() - started
    return used * seconds / measured


def program_floor(desktop, bus, home: Path, seconds: float, log) -> dict:
    """The 1920 x 1080 display's web process uncovered, covered, and covered with its page made
    (b) an empty page that only reports every 2 seconds and (a) an empty page that runs nothing."""
    run = Program(desktop, bus, home, PAGE_ENV)
    with program_harness.automated_program(run) as session:
        wait_ready(run, "under automation")
        host = run.read_evidence()["pid"]
        width, height, x, y = TWO_MONITORS[0]
        shown = {d["label"]: d for d in run.read_evidence()["displays"] if d.get("label")}
        target = next(label for label, d in shown.items() if (d["x"], d["y"], d["width"], d["height"]) == (x, y, width, height))
        pages = pages_by_display(run, log, host)
        page = {target: pages[target]}
        handle = wallpaper_handle(session, width)
        no_input_focus(desktop.display)
        time.sleep(SETTLE_S)
        figures = {}
        log(f"floor: uncovered for {seconds:.0f} s, {load()}")
        figures["uncovered"] = window_usage(run, page, seconds, host)[target]
        cover = CoverWindow(desktop.display, (x, y, width, height))
        try:
            time.sleep(COVER_SETTLE_S)
            log(f"floor: covered for {seconds:.0f} s, {load()}")
            figures["covered"] = window_usage(run, page, seconds, host)[target]
            control = session.window_handle()
            session.switch_to_window(handle)
            try:
                session.execute(EMPTY_PAGE)
                session.execute(REPORT_EVERY_2_S)
                time.sleep(SETTLE_S)
                log(f"floor: empty page reporting every 2 s for {seconds:.0f} s, {load()}")
                figures["reports only"] = window_usage(run, page, seconds, host)[target]
                session.execute(STOP_REPORTING)
                log(f"floor: empty page running nothing for {seconds:.0f} s in {SILENT_SLICE_S:.0f} s slices, {load()}")
                figures["nothing"] = silent_usage(session, pages[target], seconds)
                session.execute(SEND_REPORT)
            finally:
                session.switch_to_window(control)
            healthy = ready_in_evidence(run) is not None
        finally:
            cover.close()
        if pages[target] not in page_processes(host):
            raise RuntimeError("the measured web process was replaced during the run")
        return {"target": target, "pid": pages[target], "figures": figures, "healthy": healthy,
                "mode": drawing_mode(tree(host)), "load": load()}


# ----------------------------------------------------------------------------- bare viewers


def viewer_page(pages: Path, default: dict) -> None:
    """The built wallpaper page, started with the snapshot the program shows, the way the
    host's initialization script starts it."""
    page = (pages / "wallpaper.html").read_text()
    envelope = json.dumps({"generation": 1, "snapshot": default}, ensure_ascii=False).replace("</", "<\\/")
    start = (f"<script>localStorage.setItem('morvane.locale.v1', {json.dumps(LOCALE)});"
             f"(() => {{ const envelope = {envelope}; window.__BRASTEL_SNAPSHOT__ = envelope.snapshot;"
             f" window.__BRASTEL_GENERATION__ = envelope.generation; }})();</script>")
    (pages / "viewer.html").write_text(with_head_scripts(page, start))


def drawn(browser: Browser, generation: int) -> dict | None:
    report = browser.execute("return window.__BRASTEL_REPORT__ ?? null;")
    if report and report["generation"] == generation and report["phase"] != "loading":
        return report
    return None


def viewers(pages: Path, default: dict, maximal_text: str | None, options, log, workdir: Path) -> tuple[dict | None, dict]:
    """Idle cost of two viewers (when asked for) and their hand-over times (when there is a
    maximal snapshot to hand over)."""
    viewer_page(pages, default)
    shown: list[Viewer] = []
    try:
        with contextlib.ExitStack() as stack:
            base = stack.enter_context(static_server(pages))
            for width, height, _, _ in TWO_MONITORS:
                display = stack.enter_context(virtual_display(log=workdir / f"xvfb-{width}.log"))
                shown.append(Viewer(display, workdir / "viewers.log", PAGE_ENV, options.viewer_allocator))
                shown[-1].open(f"{base}/viewer.html", (width, height))
            for viewer in shown:
                wait_until(lambda: drawn(viewer.browser, 1), timeout=30, message="the viewer's poster")
                report = drawn(viewer.browser, 1)
                if report["overflow"] or report["error"]:
                    raise RuntimeError(f"the viewer did not draw cleanly: {report}")
            focus = [viewer.set_view_state(options.view_state) for viewer in shown]
            idle = None
            if "idle" in options.parts:
                time.sleep(SETTLE_S)
                roots = [viewer.pid for viewer in shown]
                usage = TreeUsage(roots)
                log(f"viewers: idle for {options.seconds:.0f} s, {load()}")
                time.sleep(options.seconds)
                cpu, per_process = usage.finish()
                pids = [pid for root in roots for pid in tree(root)]
                pss, rss = memory_kib(pids)
                focus_after = [viewer.has_focus() for viewer in shown]
                idle = {"cpu": cpu, "per_process": describe(per_process), "pss": pss, "rss": rss, "processes": len(pids),
                        "phases": [f'{r["phase"]} {r["activeId"]}' for r in (drawn(v.browser, 1) for v in shown)],
                        "mode": drawing_mode(pids), "focus": focus + focus_after, "load": load()}

            results: dict[str, list[float]] = {"default": [], "maximal": []}
            if maximal_text is None:
                return idle, results
            log("viewers: storing the snapshot texts")
            for viewer in shown:
                viewer.browser.execute(STORE_TEXT, "default", compact(default))
                viewer.browser.execute(STORE_TEXT, "maximal", maximal_text)
            for generation, key in enumerate(apply_order(options), start=2):
                time.sleep(1)
                answers: list[dict | None] = [None, None]

                def hand_over(index: int) -> None:
                    answers[index] = shown[index].browser.execute_async(HAND_OVER_AND_WAIT, key, generation, 30000)

                threads = [threading.Thread(target=hand_over, args=(index,)) for index in range(2)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                if not all(answer and answer["ok"] for answer in answers):
                    raise RuntimeError(f"a viewer did not draw the {key} snapshot: {json.dumps(answers)[:2000]}")
                results[key].append(max(answer["ms"] for answer in answers))
                log(f"viewers: {key:7} drawn after {answers[0]['ms']:.0f} / {answers[1]['ms']:.0f} ms, {load()}")
            return idle, results
    finally:
        for viewer in shown:
            viewer.close()


# ----------------------------------------------------------------------------- report


def report_apply(default: dict, maximal_text: str, image_bytes: int, applied: dict, handed: dict,
                 failures: list[str]) -> None:
    print(f"1. apply latency from the control page's apply_snapshot call until desktop_status (polled every "
          f"{POLL_MS} ms) shows both displays ready;")
    print("   reference: the same page in two bare MiniBrowser viewers, from the snapshot event to its own")
    print("   drawn report (slower viewer). Goal: call -> both ready at most 1.5 x the viewers, judged on the")
    print("   pages' own report stamps (the moment each page reports it has drawn), as the viewers are.")
    sizes = {"default": f"{len(compact(default).encode()) / 1024:.0f} KiB",
             "maximal": f"{len(maximal_text.encode()) / 2**20:.2f} MiB, image {image_bytes / 2**20:.2f} MiB"}
    for failure in failures:
        print(f"   FAILED: {failure}")
    for key in ("default", "maximal"):
        runs = applied[key]
        if not runs:
            print(f"   {key} snapshot ({sizes[key]}): no apply succeeded")
            continue
        calls = [run["callMs"] for run in runs]
        ready = [run["readyMs"] for run in runs]
        whole = [run["callMs"] + run["readyMs"] for run in runs]
        drawn = [run["drawnMs"] for run in runs]
        status = [ms for run in runs for ms in run["statusMs"]]
        reference = median(handed[key])
        drawn_ratio = ratio(median(drawn), reference)
        print(f"   {key} snapshot ({sizes[key]}), {len(runs)} runs:")
        print(f"     program, the call alone:             median {median(calls):6.0f} ms, worst {max(calls):6.0f} ms")
        print(f"     program, call -> both ready (polled): median {median(whole):6.0f} ms, worst {max(whole):6.0f} ms")
        print(f"     program, call -> both drawn (stamps): median {median(drawn):6.0f} ms, worst {max(drawn):6.0f} ms")
        print(f"     program, call settled -> both ready: median {median(ready):6.0f} ms"
              f"  (a status poll {median(status):.1f} ms, slowest {max(status):.0f} ms)")
        print(f"     bare viewers, handed over -> drawn:  median {reference:6.0f} ms")
        print(f"     program / viewers: call -> drawn {drawn_ratio:.2f} (goal <= 1.50: "
              f"{'met' if drawn_ratio <= 1.5 else 'not met'}), call -> ready polled {ratio(median(whole), reference):.2f}, "
              f"settled -> ready {ratio(median(ready), reference):.2f}")


def report_idle(program_cost: dict, viewer_cost: dict, options) -> None:
    print(f"2. idle cost over {options.seconds:.0f} s, default poster on both displays (program "
          f"{'/'.join(program_cost['phases'])}, viewers {'/'.join(viewer_cost['phases'])})")
    for name, cost in (("program (control window closed)", program_cost),
                       (f"two bare viewers ({options.view_state}, {options.viewer_allocator} allocator)", viewer_cost)):
        print(f"   {name:32} CPU {cost['cpu']:6.2f} s ({100 * cost['cpu'] / options.seconds:5.2f} %)  "
              f"PSS {cost['pss'] / 1024:6.0f} MiB  RSS {cost['rss'] / 1024:6.0f} MiB  in {cost['processes']} processes, "
              f"{cost['mode']}, {cost['load']}")
        print(f"     {cost['per_process']}")
    focus_as_asked = all(value == (options.view_state == "active") for value in viewer_cost["focus"])
    cpu_ratio = ratio(program_cost["cpu"], viewer_cost["cpu"])
    print(f"   viewers' view state {'as asked' if focus_as_asked else 'NOT as asked'} {viewer_cost['focus']}")
    print(f"   ratio program / viewers: CPU {cpu_ratio:.2f} (goal <= 1.00: {'met' if cpu_ratio <= 1.0 else 'not met'}), "
          f"PSS {ratio(program_cost['pss'], viewer_cost['pss']):.2f}")


def report_covered(covered: dict, options) -> None:
    target, other = covered["target"], covered["other"]
    before, after = covered["uncovered"], covered["covered"]
    print(f"3. covered display over {options.seconds:.0f} s each: {target} (1920 x 1080) covered by a full-screen window "
          f"against uncovered ({covered['mode']}; web processes by display {covered['pages']})")
    for name, key in ((f"{target} web process (covered)", target), (f"{other} web process", other), ("host", "host")):
        print(f"   {name:34} uncovered {before[key]:6.2f} s, covered {after[key]:6.2f} s, "
              f"ratio {ratio(after[key], before[key]):.2f}")
    print(f"   load: uncovered {covered['load'][0]}; covered {covered['load'][1]}")
    print(f"   while covered: both displays ready {covered['ready_while_covered']}, report ages {covered['report_ages']} ms;"
          f" ready again after the cover {covered['ready_after']}")
    figure = ratio(after[target], before[target])
    print(f"   covered / uncovered, covered display's web process: {figure:.2f} "
          f"(goal <= 0.20: {'met' if figure <= 0.2 else 'not met'})")


def report_floor(floor: dict, options) -> None:
    figures = floor["figures"]
    uncovered = figures["uncovered"]
    print(f"4. the floor of a covered page over {options.seconds:.0f} s each: web process {floor['pid']} of "
          f"{floor['target']} (1920 x 1080), program under automation ({floor['mode']}), CPU per minute and / uncovered")
    for name in ("uncovered", "covered", "reports only", "nothing"):
        label = {"reports only": "covered, empty page reporting every 2 s",
                 "nothing": "covered, empty page running nothing"}.get(name, name)
        print(f"   {label:42} {60 * figures[name] / options.seconds:6.3f} s/min  {ratio(figures[name], uncovered):5.2f}")
    print(f"   display ready at the end: {floor['healthy']}; {floor['load']}")


PARTS = ("apply", "idle", "covered", "floor")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each idle and covered window")
    parser.add_argument("--parts", default=",".join(PARTS), help="comma-separated: " + ", ".join(PARTS))
    parser.add_argument("--default-runs", type=int, default=5)
    parser.add_argument("--maximal-runs", type=int, default=3)
    parser.add_argument("--viewer-allocator", choices=ALLOCATORS, default="program",
                        help="program: the C library's malloc, as the program's web processes; webkit: WebKit's own")
    parser.add_argument("--view-state", choices=VIEW_STATES, default="active",
                        help="the viewers' view state (active: as the program's wallpaper views)")
    parser.add_argument("--local-hour", default="9",
                        help="local hour the posters show (default 9: the default schedule's 90-minute item in"
                             " progress; it has items in progress from 8:30 to 18:00), or 'now' for the machine's own time")
    parser.add_argument("--quiet", action="store_true", help="print only the figures")
    options = parser.parse_args()
    options.parts = [part for part in options.parts.split(",") if part]
    if set(options.parts) - set(PARTS):
        raise SystemExit(f"unknown parts: {', '.join(sorted(set(options.parts) - set(PARTS)))}")
    if options.local_hour != "now":
        PAGE_ENV["TZ"] = zone_showing(int(options.local_hour))
    began = time.monotonic()

    def log(line: str) -> None:
        if not options.quiet:
            print(f"[{time.monotonic() - began:5.0f} s] {line}", flush=True)

    build = program_harness.BUILD
    for needed in (build / "morvane-desktop", Path(bench_support.WEBDRIVER), Path(MINIBROWSER)):
        if not needed.exists():
            raise SystemExit(f"{needed} is missing")

    workdir = Path(tempfile.mkdtemp(prefix="morvane-desktop-bench-"))
    desktop = bus = None
    maximal_text = image_bytes = applied = program_cost = covered = floor = None
    failures: list[str] = []
    try:
        program = workdir / "morvane-desktop"
        shutil.copy2(build / "morvane-desktop", program)
        program_harness.PROGRAM = program
        pages = extract_pages(program, workdir / "pages")

        desktop = VirtualDesktop(workdir / "xorg").start(TWO_MONITORS)
        bus = SessionBus()
        home = workdir / "home"
        default = first_start(desktop, bus, home)
        if "apply" in options.parts:
            maximal_text, image_bytes = maximal_snapshot(default)
            log(f"maximal snapshot: {len(maximal_text.encode())} bytes, image {image_bytes} bytes")
            applied = program_apply_latency(desktop, bus, home, default, maximal_text, options, failures, log)
        if "idle" in options.parts:
            program_cost = program_idle(desktop, bus, home, options.seconds, log)
        if "covered" in options.parts:
            covered = program_covered(desktop, bus, home, options.seconds, log)
        if "floor" in options.parts:
            floor = program_floor(desktop, bus, home, options.seconds, log)
        viewer_cost, handed = (viewers(pages, default, maximal_text, options, log, workdir)
                               if {"apply", "idle"} & set(options.parts) else (None, {}))
    except BaseException:
        print(f"the run failed; its logs and state stay in {workdir}", file=sys.stderr)
        raise
    finally:
        if bus is not None:
            bus.stop()
        if desktop is not None:
            desktop.stop()

    print()
    print(f"desktop bench: two displays 1920 x 1080 + 1280 x 1024, locale {LOCALE}, "
          f"local hour {options.local_hour} (TZ={PAGE_ENV.get('TZ', 'unchanged')}), {load()}")
    if applied is not None:
        report_apply(default, maximal_text, image_bytes, applied, handed, failures)
    if program_cost is not None:
        report_idle(program_cost, viewer_cost, options)
    if covered is not None:
        report_covered(covered, options)
    if floor is not None:
        report_floor(floor, options)
    print(f"total run time {time.monotonic() - began:.0f} s")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
