#!/usr/bin/python3
"""Start-up time: from the program's start until every display shows its poster, on a virtual
desktop with two monitors (1920 x 1080 beside 1280 x 1024), for a new user (nothing saved: the
sample schedule waits for the control page's language) and for a returning one (a saved state).
Each start is split into the steps the program takes, read from the control page (desktop_status
every 20 ms under automation) and from the evidence file:

  page        the control page answers its first desktop_status
  sample      a new user's sample schedule is replaced in the page's language (generation 2)
  windows     every display has a wallpaper window
  report      every wallpaper page has sent its first report (its own clock, renderedAt)
  ready       every display shows the poster (desktop_status)
  evidence    the evidence file says so

All times are milliseconds after the program's process was started (/proc). The reference,
measured in the same run, is a bare MiniBrowser on the same desktop, started and given the
program's own wallpaper page (1920 x 1080) until the page reports a drawn poster, timed from
the MiniBrowser process's start in the same way.

    /usr/bin/python3 bench/startup_time.py [--starts 3]
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
for folder in ("scripts", "tests/e2e", "tests/webkit", "bench"):
    sys.path.insert(0, str(REPO / folder))

from bench_support import Viewer, extract_pages, program_driver  # noqa: E402
from harness import static_server  # noqa: E402
from program_harness import PROGRAM, Program, SessionBus, wait_until  # noqa: E402
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402
from webdriver_client import Session  # noqa: E402

STEPS = ("page", "sample", "windows", "report", "ready", "evidence")

# Watches desktop_status from the control page; times are the page's wall clock.
WATCH = """
const [displays, timeoutMs, done] = arguments;
const bridge = window.webkit.messageHandlers.morvane;
const started = Date.now();
const seen = {page: null, sample: null, windows: null, report: null, ready: null};
const firstReports = {};
(async () => {
  for (;;) {
    const status = await bridge.postMessage({command: "desktop_status", args: {}});
    const now = Date.now();
    if (seen.page === null) seen.page = now;
    if (seen.sample === null && status.generation >= 2) seen.sample = now;
    const shown = status.displays.filter((d) => d.label);
    if (seen.windows === null && shown.length === displays) seen.windows = now;
    for (const d of shown) {
      if (d.report && !(d.label in firstReports)) firstReports[d.label] = Date.parse(d.report.renderedAt);
    }
    if (seen.report === null && Object.keys(firstReports).length >= displays) {
      seen.report = Math.max(...Object.values(firstReports));
    }
    if (shown.length === displays && shown.every((d) => d.ready)) {
      seen.ready = now;
      done({ok: true, seen});
      return;
    }
    if (now - started > timeoutMs) { done({ok: false, seen, status}); return; }
    await new Promise((resume) => setTimeout(resume, 20));
  }
})().catch((error) => done({ok: false, error: String(error)}));
"""


def process_start_ms(pid: int) -> float:
    """When the process started, in wall-clock milliseconds."""
    ticks = os.sysconf("SC_CLK_TCK")
    boot = next(float(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines()
                if line.startswith("btime"))
    started = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    return (boot + started / ticks) * 1000


def one_start(desktop: VirtualDesktop, home: Path, returning: bool) -> dict:
    bus = SessionBus()
    run = Program(desktop, bus, home)
    driver = session = None
    try:
        if returning:
            data = run.data_home / "com.brastel.desktop.prototype"
            data.mkdir(parents=True, exist_ok=True)
            (data / "language-v1.json").write_text('{"schemaVersion":1,"locale":"zh-CN"}')
            run.start()
            wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=30, message="the first state")
            time.sleep(2)
            run.stop()
        driver = program_driver(run)
        evidence_ready: list[float] = []

        def watch_evidence():
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline and not evidence_ready:
                evidence = run.read_evidence() or {}
                shown = [d for d in evidence.get("displays", []) if d["label"]]
                if len(shown) == 2 and all(d["ready"] for d in shown):
                    evidence_ready.append(time.time() * 1000)
                    return
                time.sleep(0.02)

        watcher = threading.Thread(target=watch_evidence, daemon=True)
        watcher.start()
        session = Session.start(driver.base, {"webkitgtk:browserOptions": {"binary": str(PROGRAM), "args": []}})
        session.set_script_timeout(90)
        pid = wait_until(run.read_evidence, timeout=60, message="the evidence file")["pid"]
        start_ms = process_start_ms(pid)
        answer = session.execute_async(WATCH, 2, 80000)
        watcher.join(60)
        if not answer.get("ok"):
            raise RuntimeError(f"not every display ready: {json.dumps(answer)[:600]}")
        times = {step: (answer["seen"].get(step) or None) for step in STEPS[:-1]}
        times["evidence"] = evidence_ready[0] if evidence_ready else None
        return {step: (value - start_ms if value else None) for step, value in times.items()}
    finally:
        if session is not None:
            try:
                session.quit()
            except Exception:  # noqa: BLE001 - the start is over either way
                pass
        evidence = run.read_evidence()
        if evidence and evidence.get("pid"):
            try:
                os.kill(evidence["pid"], 15)
            except ProcessLookupError:
                pass
        if driver is not None:
            driver.stop()
        run.stop()
        bus.stop()


def reference_start(desktop: VirtualDesktop, pages: Path, log: Path) -> float:
    """A bare MiniBrowser from its start until the wallpaper page reports a drawn poster."""
    with static_server(pages) as base:
        viewer = Viewer(desktop.display, log)
        try:
            start_ms = process_start_ms(viewer.pid)
            browser = viewer.open(f"{base}/wallpaper.html", (1920, 1080))
            report = wait_until(lambda: browser.execute(
                "const r = window.__BRASTEL_REPORT__; return r && r.phase !== 'loading' ? r : null;"),
                timeout=60, interval=0.02, message="the viewer's poster")
            return time_of(report["renderedAt"]) - start_ms
        finally:
            viewer.close()


def time_of(iso: str) -> float:
    from datetime import datetime
    return datetime.fromisoformat(iso.replace("Z", "+00:00")).timestamp() * 1000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--starts", type=int, default=3, help="starts of each kind")
    options = parser.parse_args()
    workdir = Path(tempfile.mkdtemp(prefix="morvane-startup-bench-"))
    desktop = VirtualDesktop(workdir / "xorg").start(TWO_MONITORS)
    results: dict[str, list[dict]] = {"new user": [], "returning": []}
    references: list[float] = []
    pages = extract_pages(PROGRAM, workdir / "pages")
    try:
        for number in range(options.starts):
            references.append(reference_start(desktop, pages, workdir / "viewer.log"))
            print(f"reference  start {number + 1}: drawn {references[-1]:.0f}", flush=True)
            for kind in results:
                home = workdir / f"{kind.replace(' ', '-')}-{number}"
                home.mkdir()
                figures = one_start(desktop, home, kind == "returning")
                results[kind].append(figures)
                print(f"{kind:10} start {number + 1}: " + ", ".join(
                    f"{step} {value:.0f}" if value is not None else f"{step} -" for step, value in figures.items()),
                    flush=True)
                shutil.rmtree(home, ignore_errors=True)
    finally:
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print()
    print("start-up, milliseconds after the process started (median over the starts)")
    print(f"  {'step':10}" + "".join(f"{kind:>14}" for kind in results))
    for step in STEPS:
        row = []
        for kind, runs in results.items():
            values = [run[step] for run in runs if run[step] is not None]
            row.append(f"{statistics.median(values):14.0f}" if values else f"{'-':>14}")
        print(f"  {step:10}" + "".join(row))
    print(f"  reference: a bare MiniBrowser drawing the same page, {statistics.median(references):.0f} ms "
          f"(median of {len(references)})")
    for kind, runs in results.items():
        ready = [run["ready"] for run in runs if run["ready"] is not None]
        if ready:
            print(f"  {kind}: every display ready {statistics.median(ready) / statistics.median(references):.2f} x "
                  f"the reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
