#!/usr/bin/python3
"""What the wallpaper pages cost while the session is quiet, against the same pages awake in
the same run: CPU time of the program's wallpaper web processes over a window of seconds
(default 30) awake, asleep (logind's PrepareForSleep(true) from python3-dbusmock's stand-in
on a private system bus, measured from the announcement on) and locked (the GNOME screen
saver's stand-in on the session bus). Goal: asleep and locked at most a fifth of awake.

The real program runs on the virtual two-monitor desktop (1920 x 1080 beside 1280 x 1024)
with its control window closed, as after a login start; it is not driven by WebKitWebDriver,
whose automation keeps the pages' web processes busier than a user's program. Each of --runs
rounds measures awake, asleep and locked in turn, the first round starting after the pages
have settled; a quiet window ends with the wake, and the next window starts a few seconds
after it. The figures are the medians of the rounds' ratios, printed with their spread.

A quiet window is also cut in two: what the pages spend while they wind down (the quiet
announcement itself, then WebKit's collector and idle helper threads ending some seconds after
the last script ran) and what they spend after, which is what a longer quiet spell costs per
second. The control page's and the host's CPU in each window are printed beside, for
reference: the control page keeps its status and relay polls while quiet.

CPU is read from perf's task clock when perf (Debian's linux-perf) is installed, else from
/proc's 10 ms clock ticks, which make a quiet window's figure coarse (a page asleep uses one
tick or less in 30 s).

    /usr/bin/python3 bench/quiet_cost_bench.py [--seconds 30] [--runs 3]

Needs what the end-to-end tests need (Xorg's dummy driver, python3-dbusmock) and the built
program (MORVANE_BUILD_DIR, default build/).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from bench_support import load, median, ratio
from program_harness import (PROGRAM, Program, SessionBus, VirtualDesktop, close_control_window, displays_ready,
                             page_processes, wait_until)
from quiet_buses import QuietBuses

GOAL = 0.2
SETTLE_S = 15  # after the posters are ready: start-up's compiling and collecting is over
WAKE_S = 4  # after a wake, before the next window: the pages have read the clock and reported
PAGE_ENV = {"LANG": "C.UTF-8", "LANGUAGE": "en"}


class CpuWindow:
    """CPU seconds of each of `pids` from now for `seconds`: perf's task clock (every thread,
    those that end meanwhile too) or, without perf, /proc's clock ticks."""

    def __init__(self, pids: list[int], seconds: float):
        self.pids, self.seconds = pids, seconds
        self.perf = {}
        if shutil.which("perf"):
            self.perf = {pid: subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock", "-p", str(pid), "--",
                                                "sleep", str(seconds)], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE, text=True) for pid in pids}
        self.ticks = {pid: self._ticks(pid) for pid in pids}
        self.started = time.monotonic()

    @staticmethod
    def _ticks(pid: int) -> int:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def finish(self) -> dict[int, float]:
        """Waits for the window's end; CPU seconds by process."""
        if not self.perf:
            time.sleep(max(0.0, self.started + self.seconds - time.monotonic()))
            tick = os.sysconf("SC_CLK_TCK")
            return {pid: (self._ticks(pid) - self.ticks[pid]) / tick for pid in self.pids}
        used = {}
        for pid, perf in self.perf.items():
            _, err = perf.communicate(timeout=self.seconds + 30)
            for line in err.splitlines():
                fields = line.split(",")
                if len(fields) > 2 and fields[2] == "task-clock":
                    # "<not counted>": the process never ran in the window
                    used[pid] = float(fields[0]) / 1000 if fields[0][:1].isdigit() else 0.0
            if pid not in used:
                raise RuntimeError(f"perf gave no task clock for process {pid}: {err.strip()[:500]}")
        return used


def measure(pids: list[int], seconds: float, split: bool) -> list[dict[int, float]]:
    """One window, or its two halves."""
    if not split:
        return [CpuWindow(pids, seconds).finish()]
    return [CpuWindow(pids, seconds / 2).finish(), CpuWindow(pids, seconds / 2).finish()]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="morvane-quiet-bench-"))
    desktop = VirtualDesktop(workdir).start()
    bus, system_bus = SessionBus(), SessionBus()
    buses = QuietBuses(system_bus, bus.address)
    run = Program(desktop, bus, workdir / "home", {**PAGE_ENV, "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    try:
        run.start()
        evidence = wait_until(lambda: displays_ready(run), timeout=60, message="both displays ready")
        host = evidence["pid"]
        run.owner_pid = host
        close_control_window(run)
        time.sleep(SETTLE_S)
        control, *walls = page_processes(host)
        assert len(walls) == 2, f"web processes {control} {walls}"
        pids = [*walls, control, host]
        print(f"program {PROGRAM}, host {host}, control page {control}, wallpapers {walls}; "
              f"CPU from {'perf task clock' if shutil.which('perf') else '/proc clock ticks'}; {load()}",
              flush=True)

        quiet_states = {
            "asleep": (lambda: buses.prepare_for_sleep(True), lambda: buses.prepare_for_sleep(False)),
            "locked": (lambda: buses.gnome_lock(True), lambda: buses.gnome_lock(False)),
        }
        ratios: dict[str, list[float]] = {name: [] for name in quiet_states}
        after_wind_down: dict[str, list[float]] = {name: [] for name in quiet_states}
        for round_number in range(1, options.runs + 1):
            awake, = measure(pids, options.seconds, split=False)
            walls_awake = sum(awake[pid] for pid in walls)
            print(f"round {round_number}: awake  wallpapers {walls_awake * 1000:7.1f} ms "
                  f"({' + '.join(f'{awake[pid] * 1000:.1f}' for pid in walls)}), control page "
                  f"{awake[control] * 1000:.1f} ms, host {awake[host] * 1000:.1f} ms; {load()}", flush=True)
            for name, (fall_quiet, wake) in quiet_states.items():
                fall_quiet()
                halves = measure(pids, options.seconds, split=True)
                wake()
                whole = {pid: sum(half[pid] for half in halves) for pid in pids}
                walls_quiet = sum(whole[pid] for pid in walls)
                second_half = sum(halves[1][pid] for pid in walls)
                ratios[name].append(ratio(walls_quiet, walls_awake))
                after_wind_down[name].append(ratio(2 * second_half, walls_awake))
                print(f"round {round_number}: {name} wallpapers {walls_quiet * 1000:7.1f} ms "
                      f"({' + '.join(f'{whole[pid] * 1000:.1f}' for pid in walls)}; second half "
                      f"{second_half * 1000:.1f} ms), control page {whole[control] * 1000:.1f} ms, host "
                      f"{whole[host] * 1000:.1f} ms: {ratios[name][-1]:.3f}x awake", flush=True)
                time.sleep(WAKE_S)
        assert displays_ready(run), "the posters are no longer ready"
        print()
        print(f"wallpaper web processes over {options.seconds:g} s, quiet / awake (goal <= {GOAL:g}x):")
        for name in quiet_states:
            print(f"  {name}: {median(ratios[name]):.3f}x (rounds {', '.join(f'{value:.3f}' for value in ratios[name])}); "
                  f"after winding down {median(after_wind_down[name]):.3f}x "
                  f"({', '.join(f'{value:.3f}' for value in after_wind_down[name])})")
        print("met" if all(median(values) <= GOAL for values in ratios.values()) else "not met")
    finally:
        run.stop()
        buses.stop()
        system_bus.stop()
        bus.stop()
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
