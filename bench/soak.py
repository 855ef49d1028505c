#!/usr/bin/python3
"""Soak run: the real program on a virtual desktop with two monitors (1920 x 1080 beside
1280 x 1024) for a long time, with a snapshot applied through the control page every
10 seconds and the second monitor unplugged or plugged back with xrandr every minute.
It prints the memory (RSS and PSS) and open file descriptors of the host process and of
its web processes at the start, every --report-every seconds and at the end, and how the
applies and plug changes went. Not a test: it never fails on a number.

    /usr/bin/python3 bench/soak.py [--seconds 3600] [--apply-every 10] [--plug-every 60]

Needs what bench/desktop_bench.py needs (Xorg with the dummy driver, dbus-daemon,
WebKitWebDriver) and the built program (MORVANE_BUILD_DIR, default build/), which is
copied first so that a rebuild during the run changes nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import desktop_bench  # noqa: E402
import program_harness  # noqa: E402  (on the path through desktop_bench)
from bench_support import comm, memory_kib, program_driver, tree  # noqa: E402
from desktop_bench import PAGE_ENV, ready_in_evidence  # noqa: E402
from program_harness import Program, SessionBus, wait_until  # noqa: E402
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402
from webdriver_client import Session  # noqa: E402

CALL = """
const [command, args, done] = arguments;
window.webkit.messageHandlers.morvane.postMessage({command, args})
  .then((value) => done({value}), (error) => done({error: String(error && error.message || error)}));
"""
ONE_MONITOR = [TWO_MONITORS[0], None]


def open_descriptors(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return 0


def threads(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except (FileNotFoundError, ProcessLookupError):
        return 0


def measure(host: int) -> dict:
    """Memory in KiB and descriptor counts of the host and of every process under it."""
    others = [pid for pid in tree(host) if pid != host]
    host_pss, host_rss = memory_kib([host])
    web_pss, web_rss = memory_kib(others)
    return {
        "host_pss": host_pss, "host_rss": host_rss, "host_fds": open_descriptors(host), "host_threads": threads(host),
        "web_pss": web_pss, "web_rss": web_rss, "web_fds": sum(open_descriptors(pid) for pid in others),
        "web": sorted(comm(pid) for pid in others),
    }


def mib(kib: int) -> str:
    return f"{kib / 1024:.1f} MiB"


def describe(label: str, figures: dict) -> str:
    kinds = {name: figures["web"].count(name) for name in sorted(set(figures["web"]))}
    return (f"{label}: host RSS {mib(figures['host_rss'])}, PSS {mib(figures['host_pss'])}, "
            f"{figures['host_fds']} fds, {figures['host_threads']} threads | "
            f"web processes ({', '.join(f'{name} x{count}' for name, count in kinds.items())}) "
            f"RSS {mib(figures['web_rss'])}, PSS {mib(figures['web_pss'])}, {figures['web_fds']} fds")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--apply-every", type=float, default=10)
    parser.add_argument("--plug-every", type=float, default=60)
    parser.add_argument("--report-every", type=float, default=600)
    options = parser.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="morvane-soak-"))
    program_copy = workdir / "morvane-desktop"
    shutil.copy2(program_harness.PROGRAM, program_copy)
    program_harness.PROGRAM = program_copy
    desktop = VirtualDesktop(workdir / "xorg").start()
    bus = SessionBus()
    run = Program(desktop, bus, workdir / "home", PAGE_ENV)
    driver = session = None
    host = 0
    counts = {"applied": 0, "failed": 0, "unplugged": 0, "plugged": 0}
    failures: list[str] = []
    try:
        run.start()  # the first start writes the state, so the driven one shows posters at once
        wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=30, message="the first state file")
        run.stop()
        snapshot = json.loads((run.state_dir / "state-v1.json").read_text())["snapshot"]
        revision = snapshot["config"]["revision"]

        driver = program_driver(run)
        session = Session.start(driver.base, {"webkitgtk:browserOptions": {"binary": str(program_copy), "args": []}})
        session.set_script_timeout(30)
        evidence = wait_until(lambda: ready_in_evidence(run), timeout=60, message="both displays ready")
        host = evidence["pid"]
        start = measure(host)
        print(describe("start", start), flush=True)

        began = time.monotonic()
        next_apply = began + options.apply_every
        next_plug = began + options.plug_every
        next_report = began + options.report_every
        end = began + options.seconds
        two_monitors = True
        number = 0
        while True:
            now = time.monotonic()
            wake = min(next_apply, next_plug, next_report, end)
            if now < wake:
                time.sleep(wake - now)
                continue
            if now >= end:
                break
            if now >= next_apply:
                next_apply += options.apply_every
                number += 1
                snapshot["config"]["revision"] = revision + number
                snapshot["config"]["appearance"]["title"] = f"Soak {number}"
                answer = session.execute_async(CALL, "apply_snapshot",
                                               {"json": json.dumps(snapshot, ensure_ascii=False)})
                if "value" in answer:
                    counts["applied"] += 1
                else:
                    counts["failed"] += 1
                    failures.append(f"apply {number}: {answer.get('error')}")
            if now >= next_plug:
                next_plug += options.plug_every
                two_monitors = not two_monitors
                desktop.set_monitors(TWO_MONITORS if two_monitors else ONE_MONITOR)
                counts["plugged" if two_monitors else "unplugged"] += 1
            if now >= next_report:
                next_report += options.report_every
                print(describe(f"after {now - began:.0f} s", measure(host)), flush=True)

        # End on the layout of the start, both displays drawn, before the last figures.
        if not two_monitors:
            desktop.set_monitors(TWO_MONITORS)
            counts["plugged"] += 1
        evidence = wait_until(lambda: ready_in_evidence(run), timeout=60, message="both displays ready at the end")
        finish = measure(host)
        elapsed = time.monotonic() - began
        print(describe(f"end ({elapsed:.0f} s)", finish), flush=True)
        print(f"change: host RSS {finish['host_rss'] - start['host_rss']:+d} KiB, "
              f"PSS {finish['host_pss'] - start['host_pss']:+d} KiB, fds {finish['host_fds'] - start['host_fds']:+d}; "
              f"web RSS {finish['web_rss'] - start['web_rss']:+d} KiB, PSS {finish['web_pss'] - start['web_pss']:+d} KiB, "
              f"fds {finish['web_fds'] - start['web_fds']:+d}")
        print(f"applies: {counts['applied']} answered, {counts['failed']} failed; monitor unplugged "
              f"{counts['unplugged']} times, plugged back {counts['plugged']} times; generation at the end "
              f"{evidence['generation']}; errors {evidence.get('errors')}")
        for failure in failures[:10]:
            print(f"  {failure}")
        return 0
    finally:
        if session is not None:
            try:
                session.quit()
            except Exception:  # noqa: BLE001 - the run is over either way
                pass
        if host:
            try:
                os.kill(host, signal.SIGTERM)
                wait_until(lambda: not Path(f"/proc/{host}").exists(), timeout=15, message="the program to end")
            except (ProcessLookupError, AssertionError):
                pass
        if driver is not None:
            driver.stop()
        run.stop()
        bus.stop()
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
