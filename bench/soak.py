#!/usr/bin/python3
"""Soak run: the real program on a virtual desktop with two monitors (1920 x 1080 beside
1280 x 1024) for a long time, with a snapshot applied through the control page every
10 seconds, the second monitor unplugged or plugged back with xrandr every minute, and the
session put to sleep and locked in turn (python3-dbusmock's logind on a private system bus
and its GNOME screen saver on the session bus), each for --quiet-for seconds. No apply is
made while the session sleeps. It prints the memory (RSS and PSS) and open file descriptors
of the host process and of each web process at the start, every --report-every seconds and
at the end, how the applies, plug changes, sleeps and locks went, and how many pages were
re-created on a display that stayed attached. Not a test: it never fails on a number.

    /usr/bin/python3 bench/soak.py [--session x11|sway] [--seconds 3600] [--apply-every 10]
                                   [--plug-every 60] [--sleep-every 300] [--lock-every 300]
                                   [--quiet-for 20]

With --session sway the program draws on layer-shell surfaces of a sway with two outputs of
1920 x 1080, which runs in two windows of another headless sway: the second output is
unplugged by closing its window there and plugged back with `create_output` (sway 1.7 can
neither remove nor disable an output of its headless backend). Sleep and lock come from the
same stand-ins as on X11.

Needs what bench/desktop_bench.py needs (Xorg with the dummy driver, dbus-daemon,
WebKitWebDriver; sway and grim for --session sway) and the built program (MORVANE_BUILD_DIR,
default build/), which is copied first so that a rebuild during the run changes nothing.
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
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import desktop_bench  # noqa: E402
import program_harness  # noqa: E402  (on the path through desktop_bench)
from bench_support import comm, memory_kib, program_driver, tree  # noqa: E402
from desktop_bench import PAGE_ENV, ready_in_evidence  # noqa: E402
from compositors import Sway  # noqa: E402  (tests/e2e, on the path as below)
from program_harness import Program, SessionBus, wait_until  # noqa: E402
from quiet_buses import QuietBuses  # noqa: E402  (tests/e2e, on the path as above)
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402
from webdriver_client import Session  # noqa: E402

CALL = """
const [command, args, done] = arguments;
window.webkit.messageHandlers.morvane.postMessage({command, args})
  .then((value) => done({value}), (error) => done({error: String(error && error.message || error)}));
"""
ONE_MONITOR = [TWO_MONITORS[0], None]
CONTROL_TITLE = "Morvane Desktop"


class X11Desktop:
    """The virtual X desktop; the second monitor plugged with xrandr."""

    name = "X11"

    def __init__(self, workdir: Path):
        self.desktop = VirtualDesktop(workdir / "xorg").start()

    def program_env(self) -> dict:
        return {}

    def set_two_displays(self, two: bool) -> None:
        self.desktop.set_monitors(TWO_MONITORS if two else ONE_MONITOR)

    def started(self) -> None:
        pass

    def stop(self) -> None:
        self.desktop.stop()


class SwayDesktop:
    """sway nested in a headless sway: its outputs are windows there, so closing one unplugs
    the output for real and `create_output` plugs in a new one."""

    name = "sway"

    def __init__(self):
        self.outer = Sway(width=3840, height=1080).start()
        try:
            self.sway = Sway(nested_in=self.outer).start()
        except Exception:
            self.outer.stop()
            raise
        self.desktop = types.SimpleNamespace(display="")  # what Program reads; there is no X
        self.second = "WL-2"

    def program_env(self) -> dict:
        return {**self.sway.env(), "DISPLAY": ""}

    def _outputs(self) -> set[str]:
        return {o["name"] for o in self.sway.outputs()}

    def set_two_displays(self, two: bool) -> None:
        if two:
            before = self._outputs()
            self.sway.msg("create_output")
            added = wait_until(lambda: self._outputs() - before, timeout=10, message="the output plugged in")
            self.second = next(iter(added))
        else:
            self.sway.unplug(self.second)
            wait_until(lambda: self.second not in self._outputs(), timeout=10, message="the output unplugged")

    def started(self) -> None:
        """The control window tiles over the first output: it is closed (hidden) once shown."""
        def shown() -> bool:
            def titles(node):
                yield node.get("name")
                for child in node.get("nodes", []) + node.get("floating_nodes", []):
                    yield from titles(child)
            return CONTROL_TITLE in titles(self.sway.msg(kind="get_tree"))
        wait_until(shown, timeout=30, message="the control window")
        self.sway.close_windows(CONTROL_TITLE)
        wait_until(lambda: not shown(), timeout=10, message="the control window to hide")

    def stop(self) -> None:
        self.sway.stop()
        self.outer.stop()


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
    web = []
    for pid in others:
        pss, rss = memory_kib([pid])
        web.append({"pid": pid, "name": comm(pid), "pss": pss, "rss": rss, "fds": open_descriptors(pid)})
    return {
        "host_pss": host_pss, "host_rss": host_rss, "host_fds": open_descriptors(host), "host_threads": threads(host),
        "web_pss": sum(p["pss"] for p in web), "web_rss": sum(p["rss"] for p in web),
        "web_fds": sum(p["fds"] for p in web), "web": web,
    }


def mib(kib: int) -> str:
    return f"{kib / 1024:.1f} MiB"


def describe(label: str, figures: dict) -> str:
    lines = [f"{label}: host RSS {mib(figures['host_rss'])}, PSS {mib(figures['host_pss'])}, "
             f"{figures['host_fds']} fds, {figures['host_threads']} threads | web processes together "
             f"RSS {mib(figures['web_rss'])}, PSS {mib(figures['web_pss'])}, {figures['web_fds']} fds"]
    for process in figures["web"]:
        lines.append(f"    {process['name']} {process['pid']}: RSS {mib(process['rss'])}, "
                     f"PSS {mib(process['pss'])}, {process['fds']} fds")
    return "\n".join(lines)


class Recreations:
    """Windows made again for a display that stayed attached, read from the evidence: a
    display plugged back in gets a new window by right, a display that never left should not."""

    def __init__(self):
        self.labels: dict[str, str] = {}
        self.count = 0
        self.seen: list[str] = []

    def look(self, evidence: dict | None) -> None:
        if not evidence:
            return
        now = {d["id"]: d["label"] for d in evidence.get("displays", []) if d.get("label")}
        for display, label in now.items():
            before = self.labels.get(display)
            if before is not None and before != label:
                self.count += 1
                entry = next(d for d in evidence["displays"] if d["id"] == display)
                self.seen.append(f"{display}: {before} -> {label} ({entry.get('error')})")
        # A display gone from the list forgets its window: plugged back, it gets a new one.
        self.labels = now


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--session", choices=["x11", "sway"], default="x11")
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--apply-every", type=float, default=10)
    parser.add_argument("--plug-every", type=float, default=60)
    parser.add_argument("--report-every", type=float, default=600)
    parser.add_argument("--sleep-every", type=float, default=300, help="0: never")
    parser.add_argument("--lock-every", type=float, default=300, help="0: never")
    parser.add_argument("--quiet-for", type=float, default=20)
    parser.add_argument("--look-every", type=float, default=3, help="how often the evidence is read")
    options = parser.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="morvane-soak-"))
    program_copy = workdir / "morvane-desktop"
    shutil.copy2(program_harness.PROGRAM, program_copy)
    program_harness.PROGRAM = program_copy
    screens = SwayDesktop() if options.session == "sway" else X11Desktop(workdir)
    bus = SessionBus()
    system_bus = SessionBus()
    buses = QuietBuses(system_bus, bus.address)
    run = Program(screens.desktop, bus, workdir / "home",
                  {**PAGE_ENV, **screens.program_env(), "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    driver = session = None
    host = 0
    counts = {"applied": 0, "failed": 0, "unplugged": 0, "plugged": 0, "slept": 0, "locked": 0}
    recreations = Recreations()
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
        screens.started()
        evidence = wait_until(lambda: ready_in_evidence(run), timeout=60, message="both displays ready")
        host = evidence["pid"]
        print(f"session: {screens.name}, {evidence.get('desktopBackend')}", flush=True)
        start = measure(host)
        print(describe("start", start), flush=True)

        began = time.monotonic()
        never = float("inf")
        next_apply = began + options.apply_every
        next_plug = began + options.plug_every
        next_report = began + options.report_every
        # Sleeps and locks take turns, half a period apart.
        next_sleep = began + options.sleep_every / 2 if options.sleep_every else never
        next_lock = began + options.lock_every if options.lock_every else never
        next_look = began
        quiet_ends = never
        quiet = None  # "sleep" or "lock" while one lasts
        end = began + options.seconds
        two_monitors = True
        number = 0
        recreations.look(evidence)
        while True:
            now = time.monotonic()
            # A sleep or lock due while the other lasts waits for it to end.
            turns = (next_sleep, next_lock) if quiet is None else (quiet_ends,)
            wake = min(next_apply, next_plug, next_report, next_look, *turns, end)
            if now < wake:
                time.sleep(wake - now)
                continue
            if now >= end:
                break
            if now >= quiet_ends:
                quiet_ends = never
                if quiet == "sleep":
                    buses.prepare_for_sleep(False)
                else:
                    buses.gnome_lock(False)
                quiet = None
            if now >= next_sleep and quiet is None:
                next_sleep += options.sleep_every
                buses.prepare_for_sleep(True)
                quiet, quiet_ends = "sleep", now + options.quiet_for
                counts["slept"] += 1
            if now >= next_lock and quiet is None:
                next_lock += options.lock_every
                buses.gnome_lock(True)
                quiet, quiet_ends = "lock", now + options.quiet_for
                counts["locked"] += 1
            if now >= next_apply:
                next_apply += options.apply_every
                if quiet != "sleep":  # a sleeping machine applies nothing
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
                screens.set_two_displays(two_monitors)
                counts["plugged" if two_monitors else "unplugged"] += 1
            if now >= next_look:
                next_look += options.look_every
                recreations.look(run.read_evidence())
            if now >= next_report:
                next_report += options.report_every
                print(describe(f"after {now - began:.0f} s", measure(host)), flush=True)

        if quiet == "sleep":
            buses.prepare_for_sleep(False)
        elif quiet == "lock":
            buses.gnome_lock(False)
        # End on the layout of the start, both displays drawn, before the last figures.
        if not two_monitors:
            screens.set_two_displays(True)
            counts["plugged"] += 1
        evidence = wait_until(lambda: ready_in_evidence(run), timeout=60, message="both displays ready at the end")
        recreations.look(evidence)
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
        print(f"session put to sleep {counts['slept']} times and locked {counts['locked']} times, "
              f"{options.quiet_for:.0f} s each; pages re-created on a display that stayed attached: "
              f"{recreations.count}")
        for change in recreations.seen[:10]:
            print(f"  {change}")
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
        buses.stop()
        system_bus.stop()
        bus.stop()
        screens.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
