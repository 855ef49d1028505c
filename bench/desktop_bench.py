#!/usr/bin/python3
"""The whole program on a virtual desktop with two monitors (1920 x 1080 beside 1280 x 1024):

1. Apply latency: from the moment `apply_snapshot` settles in the control page until
   `desktop_status` shows both displays ready for the new generation, for the default
   snapshot and for a maximal one (an 8 MiB PNG background, the text brought to the 15 MiB
   cap with \\u escapes in the image's Base64). The timestamps are taken in the control page; `desktop_status` is polled through
   the bridge every 20 ms. Goals: default within 0.5 s, maximal within 3 s.
   Reference: the same wallpaper page in two bare MiniBrowser windows of the display
   sizes, handed the same snapshot the way the host hands it over (the page globals and the
   "brastel:snapshot" event), timed in the page until its own report says the new
   generation is drawn. That is the page's share of the work (check, image decode, draw,
   two frames); what the program adds on top is its check and save, publication, the
   report's trip through the bridge, the status and the poll. The host hands the snapshot to
   the pages inside the call, so the page work overlaps it: the viewers compare with the
   whole time from the call, which is printed too.

2. Idle cost: CPU time (utime + stime of the program and every process under it) over a
   window of seconds while both displays show the default poster and the control window is
   closed, and the memory (PSS and RSS summed), against the same page with the same snapshot
   in two bare MiniBrowser windows of the same sizes. Goal: within 1.25 times the viewers.

    /usr/bin/python3 bench/desktop_bench.py [--seconds 60] [--default-runs 5] [--maximal-runs 3]

Needs Xorg with the dummy driver, dbus-daemon, WebKitWebDriver and MiniBrowser, and the
built program (MORVANE_BUILD_DIR, default build/). The program is copied first and the
viewers' pages are extracted from the copy (gresource), so both sides show the same page bytes
and a rebuild during the run changes nothing. Both sides get the same language and time zone;
--local-hour picks the schedule moment the posters show.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
for folder in ("scripts", "tests/e2e", "tests/webkit"):
    sys.path.insert(0, str(REPO / folder))

import program_harness  # noqa: E402
from harness import MINIBROWSER, Browser, static_server, stop_process  # noqa: E402
from program_harness import Program, SessionBus, close_control_window, wait_until  # noqa: E402
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402
from webdriver_client import Session, request  # noqa: E402

WEBDRIVER = "/usr/bin/WebKitWebDriver"
MAX_SNAPSHOT_BYTES = 15 * 1024 * 1024
MAX_ASSET_BYTES = 8 * 1024 * 1024
POLL_MS = 20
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
      done({ok: true, generation, callMs: settled - started, readyMs: now - settled, statusMs});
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


# ----------------------------------------------------------------------------- processes


def children_map() -> dict[int, list[int]]:
    found: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        found.setdefault(ppid, []).append(int(entry.name))
    return found


def tree(root: int) -> list[int]:
    """root and every process under it."""
    kids = children_map()
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(kids.get(pid, []))
    return found


def stat_fields(pid: int) -> list[str]:
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except (FileNotFoundError, ProcessLookupError):
        return "?"


class TreeUsage:
    """CPU seconds of a process tree between two samples. A process that ends in between is
    still counted through its parent's cutime and cstime once reaped."""

    def __init__(self, roots: list[int]):
        self.roots = roots
        self.start = self._sample()

    @staticmethod
    def _cpu(pid: int, with_children: bool) -> float:
        fields = stat_fields(pid)
        ticks = int(fields[11]) + int(fields[12])
        if with_children:
            ticks += int(fields[13]) + int(fields[14])
        return ticks / os.sysconf("SC_CLK_TCK")

    def _sample(self) -> dict[int, float]:
        sample = {}
        for root in self.roots:
            for pid in tree(root):
                try:
                    sample[pid] = self._cpu(pid, pid in self.roots)
                except (FileNotFoundError, ProcessLookupError):
                    pass
        return sample

    def finish(self) -> tuple[float, dict[int, float]]:
        end = self._sample()
        per_process = {pid: end[pid] - self.start.get(pid, 0.0) for pid in end}
        return sum(per_process.values()), per_process


def memory_kib(pids: list[int]) -> tuple[int, int]:
    """(PSS, RSS) summed over the processes, in KiB."""
    pss = rss = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return pss, rss


def describe(per_process: dict[int, float]) -> str:
    by_name: dict[str, list[float]] = {}
    for pid, seconds in per_process.items():
        by_name.setdefault(comm(pid), []).append(seconds)
    return ", ".join(f"{name} x{len(values)} {sum(values):.2f} s" +
                     (f" ({' + '.join(f'{value:.2f}' for value in sorted(values, reverse=True))})" if len(values) > 1 else "")
                     for name, values in sorted(by_name.items(), key=lambda item: -sum(item[1])))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriverProcess:
    """WebKitWebDriver on a free port, in its own process group; ended by its own id."""

    def __init__(self, env: dict, log: Path):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen([WEBDRIVER, f"--port={self.port}", "--host=local"], env=env,
                                        stdout=log.open("ab"), stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(self._answers, timeout=20, message="WebKitWebDriver")

    def _answers(self) -> bool:
        try:
            request(self.base, "GET", "/status", timeout=2)
            return True
        except (urllib.error.URLError, OSError):
            return False

    def browsers(self) -> list[int]:
        """The browser processes it started (their own trees hold the web processes)."""
        return [pid for pid in tree(self.process.pid) if pid != self.process.pid and
                Path(f"/proc/{pid}/stat").exists() and stat_fields(pid)[1] == str(self.process.pid)]

    def stop(self) -> None:
        stop_process(self.process, grace=10)


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


# ----------------------------------------------------------------------------- the program


def extract_pages(program: Path, folder: Path) -> Path:
    """The pages exactly as the program carries them, for the bare viewers."""
    folder.mkdir()
    listing = subprocess.run(["gresource", "list", str(program)], capture_output=True, text=True, check=True).stdout
    for resource in listing.split():
        if "/pages/" in resource:
            (folder / resource.rsplit("/", 1)[1]).write_bytes(
                subprocess.run(["gresource", "extract", str(program), resource], capture_output=True, check=True).stdout)
    if not (folder / "wallpaper.html").exists():
        raise RuntimeError(f"no wallpaper page among the resources of {program}")
    return folder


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


def program_apply_latency(desktop, bus, home: Path, options, log) -> tuple[dict, str, int, dict]:
    """Returns the default snapshot as the program saved it, the maximal snapshot built on
    it, the size of its image and the measured runs."""
    run = Program(desktop, bus, home, PAGE_ENV)
    run.start()  # the first start writes the state, so the driven one shows posters at once
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=30, message="the first state file")
    wait_ready(run, "on the first start")
    run.stop()
    default = json.loads((run.state_dir / "state-v1.json").read_text())["snapshot"]
    default_text = compact(default)
    revision = default["config"]["revision"]
    if default_text.count(f'"revision":{revision},') != 1:
        raise RuntimeError("the default snapshot's revision cannot be swapped in its text")
    maximal_text, image_bytes = maximal_snapshot(default)
    log(f"maximal snapshot: {len(maximal_text.encode())} bytes, image {image_bytes} bytes")

    driver = WebDriverProcess({**run.env, "MORVANE_AUTOMATION": "1"}, run.log)
    session = None
    results: dict[str, list[dict]] = {"default": [], "maximal": []}
    try:
        session = Session.start(driver.base, {"webkitgtk:browserOptions": {"binary": str(program_harness.PROGRAM), "args": []}})
        session.set_script_timeout(60)
        wait_ready(run, "under automation")
        log(f"program: storing the snapshot texts in the control page")
        session.execute(STORE_TEXT, "default", default_text)
        session.execute(STORE_TEXT, "maximal", maximal_text)
        order = ["default"] * 2
        for _ in range(options.maximal_runs):
            order += ["maximal", "default"]
        while order.count("default") < options.default_runs:
            order.append("default")
        for number, key in enumerate(order, start=1):
            time.sleep(1)
            answer = session.execute_async(APPLY_AND_WAIT, key, revision, revision + number, POLL_MS, 30000)
            if not answer["ok"]:
                raise RuntimeError(f"{key} apply failed: {json.dumps(answer)[:2000]}")
            results[key].append(answer)
            log(f"program: {key:7} generation {answer['generation']}: apply {answer['callMs']:.0f} ms, "
                f"ready after {answer['readyMs']:.0f} ms ({len(answer['statusMs'])} polls)")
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
    return default, maximal_text, image_bytes, results


def program_idle(desktop, bus, home: Path, seconds: float, log) -> dict:
    run = Program(desktop, bus, home, PAGE_ENV)
    run.start()
    try:
        wait_ready(run, "for the idle window")
        wait_until(lambda: run.control_window() is not None, timeout=20, message="the control window")
        close_control_window(run)
        time.sleep(SETTLE_S)
        usage = TreeUsage([run.process.pid])
        log(f"program: idle for {seconds:.0f} s")
        time.sleep(seconds)
        cpu, per_process = usage.finish()
        pids = tree(run.process.pid)
        pss, rss = memory_kib(pids)
        evidence = ready_in_evidence(run)
        if evidence is None:
            raise RuntimeError("the displays were not both ready at the end of the idle window")
        phases = [f'{d["report"]["phase"]} {d["report"]["activeId"]}' for d in evidence["displays"] if d.get("label")]
        return {"cpu": cpu, "per_process": describe(per_process), "pss": pss, "rss": rss,
                "processes": len(pids), "phases": phases}
    finally:
        run.stop()


# ----------------------------------------------------------------------------- bare viewers


def viewer_page(pages: Path, default: dict) -> None:
    """The built wallpaper page, started with the snapshot the program shows, the way the
    host's initialization script starts it."""
    page = (pages / "wallpaper.html").read_text()
    head = page.index("<head>") + len("<head>")
    envelope = json.dumps({"generation": 1, "snapshot": default}, ensure_ascii=False).replace("</", "<\\/")
    start = (f"<script>localStorage.setItem('morvane.locale.v1', {json.dumps(LOCALE)});"
             f"(() => {{ const envelope = {envelope}; window.__BRASTEL_SNAPSHOT__ = envelope.snapshot;"
             f" window.__BRASTEL_GENERATION__ = envelope.generation; }})();</script>")
    (pages / "viewer.html").write_text(page[:head] + start + page[head:])


def open_viewer(driver: WebDriverProcess, url: str, size: tuple[int, int]) -> Browser:
    started = Session.start(driver.base, {"webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}})
    browser = Browser(started.base_url, started.session_id, started.capabilities)
    browser.set_script_timeout(60)
    browser.navigate(url)
    browser.set_viewport_size(*size)
    return browser


def drawn(browser: Browser, generation: int) -> dict | None:
    report = browser.execute("return window.__BRASTEL_REPORT__ ?? null;")
    if report and report["generation"] == generation and report["phase"] != "loading":
        return report
    return None


def viewers(desktop, pages: Path, default: dict, maximal_text: str, options, log, workdir: Path) -> tuple[dict, dict]:
    viewer_page(pages, default)
    env = {**desktop.env(), **PAGE_ENV, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11"}
    env.pop("WAYLAND_DISPLAY", None)
    # WebKitWebDriver runs one session at a time: one driver per viewer.
    drivers: list[WebDriverProcess] = []
    browsers: list[Browser] = []
    try:
        with static_server(pages) as base:
            for width, height, _, _ in TWO_MONITORS:
                drivers.append(WebDriverProcess(env, workdir / "viewers.log"))
                browsers.append(open_viewer(drivers[-1], f"{base}/viewer.html", (width, height)))
            for browser in browsers:
                wait_until(lambda: drawn(browser, 1), timeout=30, message="the viewer's poster")
                report = drawn(browser, 1)
                if report["overflow"] or report["error"]:
                    raise RuntimeError(f"the viewer did not draw cleanly: {report}")
            roots = [pid for driver in drivers for pid in driver.browsers()]
            if len(roots) != 2:
                raise RuntimeError(f"expected two browser processes, found {roots}")
            time.sleep(SETTLE_S)
            usage = TreeUsage(roots)
            log(f"viewers: idle for {options.seconds:.0f} s")
            time.sleep(options.seconds)
            cpu, per_process = usage.finish()
            pids = [pid for root in roots for pid in tree(root)]
            pss, rss = memory_kib(pids)
            phases = [f'{report["phase"]} {report["activeId"]}' for report in (drawn(browser, 1) for browser in browsers)]
            idle = {"cpu": cpu, "per_process": describe(per_process), "pss": pss, "rss": rss,
                    "processes": len(pids), "phases": phases}

            log("viewers: storing the snapshot texts")
            for browser in browsers:
                browser.execute(STORE_TEXT, "default", compact(default))
                browser.execute(STORE_TEXT, "maximal", maximal_text)
            results: dict[str, list[float]] = {"default": [], "maximal": []}
            order = ["default"] * options.default_runs + ["maximal"] * options.maximal_runs
            for generation, key in enumerate(order, start=2):
                time.sleep(1)
                answers: list[dict | None] = [None, None]

                def hand_over(index: int) -> None:
                    answers[index] = browsers[index].execute_async(HAND_OVER_AND_WAIT, key, generation, 30000)

                threads = [threading.Thread(target=hand_over, args=(index,)) for index in range(2)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                if not all(answer and answer["ok"] for answer in answers):
                    raise RuntimeError(f"a viewer did not draw the {key} snapshot: {json.dumps(answers)[:2000]}")
                slowest = max(answer["ms"] for answer in answers)
                results[key].append(slowest)
                log(f"viewers: {key:7} drawn after {answers[0]['ms']:.0f} / {answers[1]['ms']:.0f} ms")
            return idle, results
    finally:
        for browser in browsers:
            try:
                browser.quit()
            except Exception:  # noqa: BLE001
                pass
        for driver in drivers:
            driver.stop()


# ----------------------------------------------------------------------------- report


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each idle window")
    parser.add_argument("--default-runs", type=int, default=5)
    parser.add_argument("--maximal-runs", type=int, default=3)
    parser.add_argument("--local-hour", default="7",
                        help="local hour the posters show (default 7: before the default schedule's first item;"
                             " it has items in progress from 8:30 to 18:00), or 'now' for the machine's own time")
    parser.add_argument("--quiet", action="store_true", help="print only the figures")
    options = parser.parse_args()
    if options.local_hour != "now":
        PAGE_ENV["TZ"] = zone_showing(int(options.local_hour))
    began = time.monotonic()

    def log(line: str) -> None:
        if not options.quiet:
            print(f"[{time.monotonic() - began:5.0f} s] {line}", flush=True)

    build = program_harness.BUILD
    for needed in (build / "morvane-desktop", Path(WEBDRIVER), Path(MINIBROWSER)):
        if not needed.exists():
            raise SystemExit(f"{needed} is missing")

    workdir = Path(tempfile.mkdtemp(prefix="morvane-desktop-bench-"))
    desktop = bus = None
    try:
        program = workdir / "morvane-desktop"
        shutil.copy2(build / "morvane-desktop", program)
        program_harness.PROGRAM = program
        pages = extract_pages(program, workdir / "pages")

        desktop = VirtualDesktop(workdir / "xorg").start(TWO_MONITORS)
        bus = SessionBus()
        home = workdir / "home"
        default, maximal_text, image_bytes, applied = program_apply_latency(desktop, bus, home, options, log)
        program_cost = program_idle(desktop, bus, home, options.seconds, log)
        viewer_cost, handed = viewers(desktop, pages, default, maximal_text, options, log, workdir)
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
          f"local hour {options.local_hour} (TZ={PAGE_ENV.get('TZ', 'unchanged')})")
    print(f"1. apply latency: from apply_snapshot settling in the control page (page clock) until "
          f"desktop_status, polled every {POLL_MS} ms, shows both displays ready")
    print("   reference: the same page in two bare MiniBrowser windows, from the snapshot event to its own")
    print("   drawn report (slower window). The host hands the snapshot to the pages inside apply_snapshot,")
    print("   so their work overlaps the call: compare the viewers with the whole time from the call.")
    default_bytes = len(compact(default).encode())
    goals = {"default": 0.5, "maximal": 3.0}
    sizes = {"default": f"{default_bytes / 1024:.0f} KiB",
             "maximal": f"{len(maximal_text.encode()) / 2**20:.2f} MiB, image {image_bytes / 2**20:.2f} MiB"}
    for key in ("default", "maximal"):
        runs = applied[key]
        ready = [run["readyMs"] for run in runs]
        calls = [run["callMs"] for run in runs]
        whole = [run["callMs"] + run["readyMs"] for run in runs]
        status = [ms for run in runs for ms in run["statusMs"]]
        reference = median(handed[key])
        limit = goals[key] * 1000
        verdict = f"median {'met' if median(ready) <= limit else 'not met'}, worst {'met' if max(ready) <= limit else 'not met'}"
        print(f"   {key} snapshot ({sizes[key]}), {len(runs)} runs:")
        print(f"     program, apply_snapshot settled -> both ready: median {median(ready):6.0f} ms, worst {max(ready):6.0f} ms"
              f"  (goal <= {goals[key] * 1000:.0f} ms: {verdict})")
        print(f"     program, apply_snapshot called  -> both ready: median {median(whole):6.0f} ms"
              f"  (the call itself {median(calls):.0f} ms; a status poll {median(status):.1f} ms, slowest {max(status):.0f} ms)")
        print(f"     bare viewers, snapshot handed over -> drawn:   median {reference:6.0f} ms")
        print(f"     program / viewers: settled {median(ready) / reference:.2f}, called {median(whole) / reference:.2f}")
    ratio = program_cost["cpu"] / viewer_cost["cpu"] if viewer_cost["cpu"] > 0 else float("inf")
    pss_ratio = program_cost["pss"] / viewer_cost["pss"]
    print(f"2. idle cost over {options.seconds:.0f} s, default poster on both displays (phases: program "
          f"{'/'.join(program_cost['phases'])}, viewers {'/'.join(viewer_cost['phases'])})")
    for name, cost in (("program (control window closed)", program_cost), ("two bare MiniBrowser viewers", viewer_cost)):
        print(f"   {name:32} CPU {cost['cpu']:6.2f} s ({100 * cost['cpu'] / options.seconds:5.2f} %)  "
              f"PSS {cost['pss'] / 1024:6.0f} MiB  RSS {cost['rss'] / 1024:6.0f} MiB  in {cost['processes']} processes")
        print(f"     {cost['per_process']}")
    print(f"   ratio program / viewers: CPU {ratio:.2f} (goal <= 1.25: {'met' if ratio <= 1.25 else 'not met'}), "
          f"PSS {pss_ratio:.2f}")
    print(f"total run time {time.monotonic() - began:.0f} s")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
