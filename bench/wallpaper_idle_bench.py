#!/usr/bin/python3
"""What the live poster costs while the user is not looking: CPU time of the WebKit web
process over a window of seconds with an item in progress (the clock ticking every second),
against the same page with its per-second clock stopped, measured in the same run. Prints
both figures, the ratio (goal: at most 1.2) and the resident memory of each web process.

    /usr/bin/python3 bench/wallpaper_idle_bench.py [--seconds 60] [--width 1920 --height 1080]

Needs Xvfb, WebKitWebDriver and MiniBrowser (as the WebKit page tests do) and node with
pages/node_modules for the page build.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "webkit"))

from harness import browser_session, build_pages, static_server, virtual_display, webdriver_service  # noqa: E402

CLOCK_TICK_MS = 1000

# Pins the clock at 09:05 so the default schedule has an item in progress.
PIN_TIME = """<script>
(() => {
  const RealDate = Date;
  const target = new RealDate();
  target.setHours(9, 5, 0, 0);
  const offset = target.getTime() - RealDate.now();
  class PinnedDate extends RealDate {
    constructor(...args) { if (args.length === 0) super(RealDate.now() + offset); else super(...args); }
    static now() { return RealDate.now() + offset; }
  }
  window.Date = PinnedDate;
})();
</script>"""

# The static reference: the poster's one-second clock never starts; the two-second report
# heartbeat still runs, as it does on the live page.
STOP_CLOCK = f"""<script>
(() => {{
  const realSetInterval = window.setInterval.bind(window);
  window.setInterval = (handler, delay, ...args) => (delay === {CLOCK_TICK_MS} ? 0 : realSetInterval(handler, delay, ...args));
}})();
</script>"""


def build_bench_pages(out_dir: Path) -> None:
    """The real pages, plus a copy of the wallpaper page whose clock is pinned."""
    build_pages(out_dir)
    page = (out_dir / "wallpaper.html").read_text()
    head = page.index("<head>") + len("<head>")
    (out_dir / "live.html").write_text(page[:head] + PIN_TIME + page[head:])
    (out_dir / "static.html").write_text(page[:head] + PIN_TIME + STOP_CLOCK + page[head:])


def process_name(pid: int) -> str:
    return Path(f"/proc/{pid}/comm").read_text().strip()


def web_processes() -> set[int]:
    """Every WebKitWebProcess of this user's session."""
    found = set()
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if process_name(int(entry.name)) == "WebKitWebProces" and entry.stat().st_uid == os.getuid():
                    found.add(int(entry.name))
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass
    return found


def parent(pid: int) -> int:
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])


def descends_from_driver(pid: int, port: str) -> bool:
    """True when an ancestor is the WebKitWebDriver listening on `port` (other runs may share the machine)."""
    try:
        while pid > 1:
            pid = parent(pid)
            if f"--port={port}".encode() in Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0"):
                return True
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    return False


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of stat (after the name: 12 and 13).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def measure(webdriver_url: str, url: str, width: int, height: int, seconds: float) -> tuple[float, int, dict]:
    before = web_processes()
    with browser_session(webdriver_url) as browser:
        browser.set_viewport_size(width, height)
        browser.navigate(url)
        deadline = time.monotonic() + 30
        report = None
        while time.monotonic() < deadline:
            report = browser.execute("return window.__BRASTEL_REPORT__ ?? null;")
            if report and report["phase"] == "active":
                break
            time.sleep(0.2)
        if not report or report["phase"] != "active":
            raise RuntimeError(f"the poster did not show an active item: {report}")
        port = webdriver_url.rsplit(":", 1)[1]
        started = {pid for pid in web_processes() - before if descends_from_driver(pid, port)}
        if len(started) != 1:
            raise RuntimeError(f"expected one new web process, found {sorted(started)}")
        (pid,) = started
        time.sleep(3)  # let the start-up work settle
        cpu_start = cpu_seconds(pid)
        time.sleep(seconds)
        used = cpu_seconds(pid) - cpu_start
        last = browser.execute("return window.__BRASTEL_REPORT__;")
        return used, resident_kib(pid), last


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    options = parser.parse_args()
    if shutil.which("node") is None:
        raise SystemExit("node is not on PATH")

    with tempfile.TemporaryDirectory(prefix="wallpaper-bench-") as folder:
        out_dir = Path(folder)
        build_bench_pages(out_dir)
        with virtual_display() as display, webdriver_service(display) as webdriver_url, static_server(out_dir) as base:
            live_cpu, live_rss, live_report = measure(webdriver_url, f"{base}/live.html", options.width, options.height, options.seconds)
            static_cpu, static_rss, static_report = measure(webdriver_url, f"{base}/static.html", options.width, options.height, options.seconds)

    print(f"wallpaper idle, {options.width} x {options.height}, {options.seconds:.0f} s, active item {live_report['activeId']}")
    print(f"  live poster (1 s clock):  CPU {live_cpu:7.3f} s  ({100 * live_cpu / options.seconds:5.2f} %)  RSS {live_rss / 1024:7.1f} MiB  clock {live_report['clockText']!r}")
    print(f"  static poster (no clock): CPU {static_cpu:7.3f} s  ({100 * static_cpu / options.seconds:5.2f} %)  RSS {static_rss / 1024:7.1f} MiB  clock {static_report['clockText']!r}")
    ratio = live_cpu / static_cpu if static_cpu > 0 else float("inf")
    print(f"  ratio live / static: {ratio:.2f} (goal <= 1.20: {'met' if ratio <= 1.2 else 'not met'})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
