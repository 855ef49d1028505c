#!/usr/bin/python3
"""What the live poster costs while nobody interacts with it: CPU time of the WebKit web process
drawing the wallpaper page over a window of seconds (default 60) at 1920 x 1080 with an item in
progress, against the same page standing still, measured in the same run.

Live, the page's clock is set to a moment inside an item and runs on from there; still, it stays
at that moment, so the poster never changes while the page's timers and its 2-second report run
as usual. Two items of the default schedule: a long one (09:00-10:30, 90 minutes, clock set to
09:30) and a short one (10:30-10:45, 15 minutes, clock set to 10:32); the progress bars of the
short one move about six times as often. Each of --runs rounds measures live and still for both
items, alternating which goes first; the figure is the median of the rounds' live / still ratios
(goal: at most 1.2), printed with their spread. Each window also counts the page's DOM updates
(live: one per minute change; still: none).

With --flip, each round also measures a page whose clock moves one minute on and back at every
whole second, so the poster changes about once a second; (flip - still) / its updates is the
web-process cost of one minute change, measurable above the noise, while a live window pays for
only one. Changes that come one after another cost less each than a lone change does once a
minute (warm caches and allocator), so this figure is a lower bound for the live page's.

The page is the one the program carries (extracted from MORVANE_BUILD_DIR's executable), shown
in a bare MiniBrowser on Xvfb in the program's drawing mode: non-composited (the program sets
WebKit's hardware acceleration policy to never; the drawing mode is checked on the web process's
threads and printed), and with the view active (its window holds the X input focus; the program
makes its wallpaper views active) or, with --view-state inactive, with no window focused, as a
program whose wallpaper views WebKit treats as inactive. A fresh web process per measurement.

The viewer allocates as the program's web processes do, with the C library's malloc
(--allocator webkit: WebKit's own allocator, which costs about twice as much both live and still).
CPU is read from perf's task clock when perf (Debian's linux-perf) is installed, else from /proc's
10 ms clock ticks.

    /usr/bin/python3 bench/wallpaper_idle_bench.py [--seconds 60] [--runs 3] [--view-state active] [--flip]
                                                   [--allocator program]

Needs Xvfb, WebKitWebDriver and MiniBrowser (as the WebKit page tests do), gresource and the
built program (MORVANE_BUILD_DIR, default build/).
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from bench_support import (ALLOCATORS, VIEW_STATES, Viewer, cpu_seconds, drawing_mode, extract_pages, load, median, memory_kib,
                           pinned_clock, ratio, web_processes, with_head_scripts)
from harness import static_server, virtual_display
import program_harness

SETTLE_S = 3

# name: (hour, minute the clock is set to, the item in progress, its length in minutes)
ITEMS = {
    "long": (9, 30, "task-02", 90),
    "short": (10, 32, "task-03", 15),
}


def flipping_clock(hour: int, minute: int) -> str:
    """A script that sets the page's clock to hour:minute today and moves it one minute on and
    back again at every whole second, so the poster sees a new minute about once a second: the
    cost of one minute change is then (flip - still) / the number of changes."""
    return f"""<script>
(() => {{
  const RealDate = Date;
  const target = new RealDate();
  target.setHours({hour}, {minute}, 0, 0);
  const frozen = target.getTime();
  const now = () => frozen + (Math.floor(RealDate.now() / 1000) % 2) * 60000;
  class FlippingDate extends RealDate {{
    constructor(...args) {{ if (args.length === 0) super(now()); else super(...args); }}
    static now() {{ return now(); }}
  }}
  window.Date = FlippingDate;
}})();
</script>"""


# kind: the clock script of a page of that kind for an item's hour and minute
CLOCKS = {
    "live": lambda hour, minute: pinned_clock(hour, minute),
    "still": lambda hour, minute: pinned_clock(hour, minute, still=True),
    "flip": flipping_clock,
}


# Counts the page's DOM updates (one per React commit), so a window says how many poster
# changes it paid for; the observer runs in every kind alike.
UPDATE_COUNTER = """<script>
window.__BENCH_UPDATES__ = 0;
new MutationObserver(() => { window.__BENCH_UPDATES__ += 1; })
  .observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
</script>"""


def build_bench_pages(pages: Path) -> None:
    page = (pages / "wallpaper.html").read_text()
    for item, (hour, minute, _, _) in ITEMS.items():
        for kind, clock in CLOCKS.items():
            (pages / f"{kind}-{item}.html").write_text(with_head_scripts(page, clock(hour, minute), UPDATE_COUNTER))


def task_clock_seconds(pid: int, seconds: float) -> float | None:
    """CPU seconds of every thread of pid over the next `seconds`, to the microsecond, from
    perf's task clock; None without perf, before any wait. A poster window costs 0.05 to 0.2 s a
    minute, where the 10 ms clock ticks of /proc would make a run's figure ten per cent coarse."""
    if not shutil.which("perf"):
        return None
    done = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "-p", str(pid), "--", "sleep", str(seconds)],
                          capture_output=True, text=True, timeout=seconds + 30)
    for line in done.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "task-clock" and fields[0].replace(".", "", 1).isdigit():
            return float(fields[0]) / 1000
    raise RuntimeError(f"perf gave no task clock for process {pid}: {done.stderr.strip()[:500]}")


def measure(display: str, url: str, size: tuple[int, int], seconds: float, view_state: str, allocator: str,
            log_file: Path) -> dict:
    viewer = Viewer(display, log_file, allocator=allocator)
    try:
        browser = viewer.open(url, size)
        deadline = time.monotonic() + 30
        report = None
        while time.monotonic() < deadline:
            report = browser.execute("return window.__BRASTEL_REPORT__ ?? null;")
            if report and report["phase"] == "active":
                break
            time.sleep(0.2)
        if not report or report["phase"] != "active":
            raise RuntimeError(f"the poster did not show an item in progress: {report}")
        pages = web_processes(viewer.processes())
        if len(pages) != 1:
            raise RuntimeError(f"expected one web process, found {pages}")
        (pid,) = pages
        focused = viewer.set_view_state(view_state)
        time.sleep(SETTLE_S)
        updates_before = browser.execute("return window.__BENCH_UPDATES__;")
        used = task_clock_seconds(pid, seconds)
        if used is None:
            start = cpu_seconds(pid)
            time.sleep(seconds)
            used = cpu_seconds(pid) - start
        updates = browser.execute("return window.__BENCH_UPDATES__;") - updates_before
        pss, rss = memory_kib([pid])
        mode = drawing_mode([pid])
        focused_at_end = viewer.has_focus()
        last = browser.execute("return window.__BRASTEL_REPORT__;")
        return {"cpu": used, "pss": pss, "rss": rss, "mode": mode, "focus": (focused, focused_at_end),
                "active": last["activeId"], "clock": last.get("clockText"), "updates": updates}
    finally:
        viewer.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--view-state", choices=VIEW_STATES, default="active")
    parser.add_argument("--allocator", choices=ALLOCATORS, default="program",
                        help="program: the C library's malloc the program asks for; webkit: WebKit's own")
    parser.add_argument("--items", default=",".join(ITEMS), help="comma-separated: " + ", ".join(ITEMS))
    parser.add_argument("--flip", action="store_true",
                        help="also measure a page whose minute changes every second, for the cost of one change")
    options = parser.parse_args()
    items = [item for item in options.items.split(",") if item]
    unknown = set(items) - set(ITEMS)
    if unknown:
        raise SystemExit(f"unknown items: {', '.join(sorted(unknown))}")
    kinds = ["live", "still"] + (["flip"] if options.flip else [])
    build = program_harness.BUILD
    if not (build / "morvane-desktop").exists():
        raise SystemExit(f"{build / 'morvane-desktop'} is missing")
    began = time.monotonic()
    size = (options.width, options.height)

    results: dict[str, dict[str, list[dict]]] = {item: {kind: [] for kind in kinds} for item in items}
    with tempfile.TemporaryDirectory(prefix="wallpaper-bench-") as folder:
        workdir = Path(folder)
        program = workdir / "morvane-desktop"
        shutil.copy2(build / "morvane-desktop", program)
        pages = extract_pages(program, workdir / "pages")
        build_bench_pages(pages)
        with virtual_display() as display, static_server(pages) as base:
            for run in range(options.runs):
                for item in items:
                    order = kinds if run % 2 == 0 else kinds[::-1]
                    for kind in order:
                        figures = measure(display, f"{base}/{kind}-{item}.html", size, options.seconds,
                                          options.view_state, options.allocator, workdir / "webdriver.log")
                        results[item][kind].append(figures)
                        print(f"[{time.monotonic() - began:5.0f} s] run {run + 1} {item:5} {kind:5}: "
                              f"CPU {figures['cpu']:6.3f} s, {figures['mode']}, focus {figures['focus']}, "
                              f"item {figures['active']}, clock {figures['clock']!r}, {figures['updates']} updates, {load()}",
                              flush=True)

    print()
    print(f"wallpaper page, {options.width} x {options.height}, {options.seconds:.0f} s per window, {options.runs} runs, "
          f"view {options.view_state}, allocator {options.allocator}, "
          f"CPU from {'perf task clock' if shutil.which('perf') else '/proc clock ticks'}, {load()}")
    for item in items:
        hour, minute, item_id, length = ITEMS[item]
        live, still = results[item]["live"], results[item]["still"]
        ratios = [ratio(a["cpu"], b["cpu"]) for a, b in zip(live, still)]
        every = [figures for runs in results[item].values() for figures in runs]
        modes = sorted({figures["mode"] for figures in every})
        focus = all(figures["focus"] == (options.view_state == "active",) * 2 for figures in every)
        print(f"  {item} item ({item_id}, {length} min, clock from {hour:02}:{minute:02}), drawing {'/'.join(modes)}, "
              f"view state {'as asked' if focus else 'NOT as asked'}:")
        for kind, runs in results[item].items():
            cpu = [figures["cpu"] for figures in runs]
            print(f"    {kind:5} CPU median {median(cpu):6.3f} s ({100 * median(cpu) / options.seconds:5.2f} %), "
                  f"runs {' '.join(f'{value:.3f}' for value in cpu)}; PSS {median([f['pss'] for f in runs]) / 1024:5.0f} MiB, "
                  f"RSS {median([f['rss'] for f in runs]) / 1024:5.0f} MiB; "
                  f"updates {' '.join(str(f['updates']) for f in runs)}")
        if "flip" in results[item]:
            per_change = [1000 * (flip["cpu"] - quiet["cpu"]) / max(flip["updates"], 1)
                          for flip, quiet in zip(results[item]["flip"], still)]
            print(f"    one poster change (flip - still) / updates: median {median(per_change):.1f} ms "
                  f"(runs {' '.join(f'{value:.1f}' for value in per_change)})")
        verdict = "met" if median(ratios) <= 1.2 else "not met"
        print(f"    live / still: median {median(ratios):.2f}, spread {min(ratios):.2f}-{max(ratios):.2f} "
              f"(runs {' '.join(f'{value:.2f}' for value in ratios)}; goal <= 1.20: {verdict})")
    print(f"total run time {time.monotonic() - began:.0f} s")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
