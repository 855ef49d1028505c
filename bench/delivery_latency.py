#!/usr/bin/python3
"""Delivery latency: the real program on a virtual desktop with two monitors (1920 x 1080 beside
1280 x 1024), the development relay on the program's relay address (127.0.0.1:3001) and the
website's side in Node (the editor's own pairing and delivery modules, pages/scripts/browser-side.ts).
The website is allowed once with the control window's button; then every delivery of the default
snapshot and of a maximal one (the default with a background picture of the largest allowed size)
is timed from the relay holding the posted delivery until it holds the desktop's receipt:

  poll      the delivery waits in the relay for the control page's 2-second inbox poll
            (the posting request's end until the inbox request that carries it arrives)
  open      the inbox answer through relay_request, opening the envelope, its checks and the
            page's snapshot loader (until the "received" request arrives)
  apply     apply_snapshot until desktop_status shows every display ready for the new generation
  receipt   the page's render watch noticing it, the signed receipt, delivery_finish and the
            receipt request (until the relay has answered it)

The relay's own request log (logTimes: wall-clock arrival and end of every request) gives every
split point but one: the moment every display is ready, which a watcher in the control page takes
by polling desktop_status every 20 ms, as the reference does. Goal: everything after the poll
(open + apply + receipt) within 1 s for the default snapshot and within 5 s for the maximal one.
Reference, measured in the same run: the same snapshots applied directly with apply_snapshot from
the control page under automation, until desktop_status shows every display ready.

    /usr/bin/python3 bench/delivery_latency.py [--runs 5] [--reference-runs 3] [--quiet]

Needs what the end-to-end tests need (Xorg with the dummy driver, dbus-daemon, WebKitWebDriver),
Node with pages/node_modules, the built program and website service (MORVANE_BUILD_DIR, default
build/; MORVANE_SITE_COMMAND for another service) and a free port 3001. The program is copied and
the browser side is built into a temporary folder first, so a rebuild during the run changes nothing.
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
for folder in ("scripts", "tests/e2e", "tests/webkit", "bench"):
    sys.path.insert(0, str(REPO / folder))

import delivery_peer  # noqa: E402
import program_harness  # noqa: E402
from delivery_peer import ALLOW_BUTTON, PROGRAM_RELAY_PORT, WEBSITE_ORIGIN, BrowserSide, Service, site_command  # noqa: E402
from delivery_peer import ALLOW_BUTTON_SELECTOR, port_taken, shows, wait_for_text  # noqa: E402
from bench_support import program_driver  # noqa: E402
from desktop_bench import (APPLY_AND_WAIT, MAX_ASSET_BYTES, STORE_TEXT, compact,  # noqa: E402
                           stored_png, stored_png_size, wait_ready)
from program_harness import Program, SessionBus, wait_until  # noqa: E402
from virtual_desktop import TWO_MONITORS, VirtualDesktop  # noqa: E402
from webdriver_client import Session  # noqa: E402

POLL_MS = 20
PAIRED = "已连接。回到网站即可一键应用。"
GOAL_MS = {"default": 1000, "maximal": 5000}
PHASES = ("poll", "open", "apply", "receipt")
# Chinese is what the control page shows the allow button in.
LANGUAGE_FILE = '{"schemaVersion":1,"locale":"zh-CN"}'

# Polls the status from the control page until a generation after `fromGeneration` is shown
# ready on every display; the times are the page's wall clock, as the relay's log is.
WATCH_READY = """
const [fromGeneration, displays, pollMs, timeoutMs, done] = arguments;
const bridge = window.webkit.messageHandlers.morvane;
const started = Date.now();
let committedAt = null;
let last = null;
(async () => {
  for (;;) {
    const status = await bridge.postMessage({command: "desktop_status", args: {}});
    const now = Date.now();
    last = status;
    if (status.generation > fromGeneration) {
      if (committedAt === null) committedAt = now;
      const shown = status.displays.filter((d) => d.label);
      if (shown.length === displays &&
          shown.every((d) => d.ready && d.report && d.report.generation === status.generation)) {
        done({ok: true, generation: status.generation, committedAt, readyAt: now});
        return;
      }
    }
    if (now - started > timeoutMs) {
      done({ok: false, error: "no new generation ready in time", status: last});
      return;
    }
    await new Promise((resume) => setTimeout(resume, pollMs));
  }
})().catch((error) => done({ok: false, error: String(error && error.message || error)}));
"""

# The W3C name of the member that carries a found element's reference.
WEB_ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def click(session: Session, selector: str) -> None:
    """Clicks like a user: WebDriver's element click moves the pointer over it and presses."""
    found = session._call("POST", "/element", {"using": "css selector", "value": selector})
    session._call("POST", f"/element/{found[WEB_ELEMENT]}/click", {})


LOG_LINE = re.compile(r"^relay (\d+\.\d) (\d+\.\d) (GET|POST|DELETE) (\S+) (\d{3}|aborted) \d+ms (\d+)B$")


# ----------------------------------------------------------------------------- snapshots


def maximal_snapshot(default: dict) -> tuple[dict, int]:
    """The default snapshot with the tallest 1920-wide PNG within the 8 MiB picture cap as its
    background (its pixels stored uncompressed, so the picture is as large as it may be).
    Returns the snapshot and the picture's size."""
    height = 1
    while stored_png_size(1920, height + 1) <= MAX_ASSET_BYTES:
        height += 1
    png = stored_png(1920, height)
    snapshot = json.loads(json.dumps(default))
    asset = snapshot["assets"][0]
    asset.update(mime="image/png", width=1920, height=height, byteLength=len(png),
                 dataUrl="data:image/png;base64," + base64.b64encode(png).decode())
    snapshot["config"]["appearance"]["background"].update(kind="image", assetId=asset["id"])
    return snapshot, len(png)


def with_revision(text: str, revision: int) -> str:
    return re.sub(r'"revision":\d+,', f'"revision":{revision},', text, count=1)


# ----------------------------------------------------------------------------- the relay log


class RelayLog:
    """The timed request lines of the relay's log, read on from where the last read stopped."""

    def __init__(self, path: Path):
        self.path = path
        self.offset = 0

    def mark(self) -> None:
        self.offset = self.path.stat().st_size

    def since_mark(self) -> list[dict]:
        with self.path.open("rb") as log:
            log.seek(self.offset)
            text = log.read().decode(errors="replace")
        lines = []
        for line in text.splitlines():
            match = LOG_LINE.match(line)
            if match:
                lines.append({"start": float(match[1]), "end": float(match[2]), "method": match[3],
                              "path": match[4], "status": match[5], "bytes": int(match[6])})
        return lines


def split_points(lines: list[dict], delivery_id: str) -> dict:
    """The relay's times of one delivery's requests (wall-clock milliseconds)."""
    def first(predicate, what):
        for line in lines:
            if predicate(line):
                return line
        raise RuntimeError(f"the relay's log has no {what}: {json.dumps(lines)[:3000]}")

    posted = first(lambda l: l["method"] == "POST" and l["path"].endswith("/transactions") and l["status"] == "201",
                   "posted delivery")
    # An empty inbox answers {"transaction":null}; the one that carries the delivery is far larger.
    inbox = first(lambda l: l["method"] == "GET" and l["path"].endswith("/inbox") and l["status"] == "200" and
                  l["start"] >= posted["end"] and l["bytes"] > 100, "inbox answer carrying the delivery")
    received = first(lambda l: l["path"] == f"/v1/transactions/{delivery_id}/received" and l["status"] == "200",
                     "received request")
    receipt = first(lambda l: l["method"] == "POST" and l["path"] == f"/v1/transactions/{delivery_id}/receipt" and
                    l["status"] == "200", "receipt")
    return {"posted": posted, "inbox": inbox, "received": received, "receipt": receipt}


# ----------------------------------------------------------------------------- the run


def build_services(into: Path, log) -> None:
    """The browser side, built from the sources as they are now (the relay is the build's morvane-site)."""
    log("building the browser side")
    subprocess.run(["node", "scripts/build-dev-services.mjs", "browser-side"], cwd=REPO / "pages",
                   env={**os.environ, "MORVANE_DEV_SERVICES_OUT": str(into)}, check=True, timeout=600,
                   stdout=subprocess.DEVNULL)
    for name in ("browser-side.mjs",):
        if not (into / name).exists():
            raise RuntimeError(f"{name} was not built")


def reference_applies(session: Session, texts: dict[str, str], runs: int, failures: list[str], log) -> dict[str, list[float]]:
    """apply_snapshot straight from the control page until every display is ready."""
    results: dict[str, list[float]] = {"default": [], "maximal": []}
    revision = int(time.time())
    for key, text in texts.items():
        session.execute(STORE_TEXT, key, text)
    for number in range(runs * 2):
        key = "default" if number % 2 == 0 else "maximal"
        time.sleep(1)
        stored_revision = json.loads(texts[key])["config"]["revision"]
        revision += 1
        answer = session.execute_async(APPLY_AND_WAIT, key, stored_revision, revision, POLL_MS, 30000)
        if not answer["ok"]:
            # Reported with the figures, not fatal: a busy machine can push a page past the host's limits.
            failures.append(f"reference {key}: {json.dumps(answer, ensure_ascii=False)[:300]}")
            log(f"reference: {key:7} failed: {failures[-1]}")
            continue
        total = answer["callMs"] + answer["readyMs"]
        results[key].append(total)
        log(f"reference: {key:7} apply_snapshot {answer['callMs']:.0f} ms, every display ready after {total:.0f} ms")
    return results


def one_delivery(session: Session, browser: BrowserSide, relay_log: RelayLog, run: Program, key: str,
                 snapshot_file: Path, failures: list[str], log) -> dict | None:
    generation = run_status(session)["generation"]
    watched: dict = {}

    def watch() -> None:
        try:
            watched.update(session.execute_async(WATCH_READY, generation, len(TWO_MONITORS), POLL_MS, 60000))
        except Exception as error:  # noqa: BLE001 - reported below
            watched.update(ok=False, error=str(error))

    relay_log.mark()
    watcher = threading.Thread(target=watch)
    watcher.start()
    time.sleep(0.3)  # the watcher's first status call is under way before the delivery is posted
    posted = browser.call("deliver", timeout=120, snapshotFile=str(snapshot_file))
    outcome = browser.call("receipt", timeout=90, id=posted["id"], timeoutMs=80000)
    watcher.join(70)
    if outcome["status"] != "applied" or not watched.get("ok"):
        failures.append(f"delivery {key}: receipt {outcome['status']} {outcome['message']!r}; "
                        f"watcher {json.dumps(watched, ensure_ascii=False)[:300]}")
        log(f"delivery: {key:7} failed: {failures[-1]}")
        return None
    time.sleep(0.2)  # the receipt request's log line is written once its answer has gone
    points = split_points(relay_log.since_mark(), posted["id"])
    posted_end = points["posted"]["end"]
    inbox, received, receipt = points["inbox"], points["received"], points["receipt"]
    phases = {
        "post": posted_end - points["posted"]["start"],
        "poll": inbox["start"] - posted_end,
        "open": received["start"] - inbox["start"],
        "apply": watched["readyAt"] - received["start"],
        "receipt": receipt["end"] - watched["readyAt"],
    }
    phases["after poll"] = receipt["end"] - inbox["start"]
    phases["inbox answer"] = inbox["end"] - inbox["start"]
    phases["commit"] = watched["committedAt"] - received["start"]
    log(f"delivery: {key:7} revision {posted['revision']}: " +
        ", ".join(f"{name} {value:.0f}" for name, value in phases.items()) + " ms")
    return phases


def run_status(session: Session) -> dict:
    answer = session.execute_async("const [done] = arguments; window.webkit.messageHandlers.morvane"
                                   ".postMessage({command: 'desktop_status', args: {}}).then(done, (e) => done({error: String(e)}));")
    if "generation" not in answer:
        raise RuntimeError(f"desktop_status failed: {answer}")
    return answer


def stop_driven_program(run: Program) -> None:
    evidence = run.read_evidence()
    if evidence and evidence.get("pid"):
        try:
            os.kill(evidence["pid"], signal.SIGTERM)
            wait_until(lambda: not Path(f"/proc/{evidence['pid']}").exists(), timeout=15,
                       message="the driven program to end")
        except ProcessLookupError:
            pass


def wait_for_relay_address(seconds: float, log) -> None:
    # The end-to-end tests of the delivery path use the same address; a run of theirs is waited out.
    deadline = time.monotonic() + seconds
    while port_taken(PROGRAM_RELAY_PORT):
        if time.monotonic() > deadline:
            raise SystemExit(f"127.0.0.1:{PROGRAM_RELAY_PORT}, the program's relay address, is in use")
        log(f"waiting for 127.0.0.1:{PROGRAM_RELAY_PORT} to be free")
        time.sleep(5)


def measure(workdir: Path, options, failures: list[str], log) -> tuple[dict, dict, dict]:
    services = workdir / "services"
    build_services(services, log)
    delivery_peer.BROWSER_SIDE_SCRIPT = services / "browser-side.mjs"
    wait_for_relay_address(options.wait_port, log)

    desktop = VirtualDesktop(workdir / "xorg").start(TWO_MONITORS)
    bus = SessionBus()
    relay = browser = driver = session = None
    run = Program(desktop, bus, workdir / "home")
    try:
        relay_log_path = workdir / "relay.log"
        relay = Service(site_command(), relay_log_path, "morvane-site ready", {
            "MORVANE_SITE_RELAY_LISTEN": f"127.0.0.1:{PROGRAM_RELAY_PORT}", "MORVANE_SITE_EDITOR_LISTEN": "off",
            "MORVANE_SITE_ORIGINS": WEBSITE_ORIGIN, "MORVANE_SITE_LOG_TIMES": "1",
            "MORVANE_SITE_DATABASE": f"sqlite:{workdir / 'relay.db'}"})
        data = run.data_home / "com.brastel.desktop.prototype"
        data.mkdir(parents=True)
        (data / "language-v1.json").write_text(LANGUAGE_FILE)
        run.start()  # the first start writes the state, so the driven one shows posters at once
        wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=30, message="the first state file")
        wait_ready(run, "on the first start")
        run.stop()

        default = json.loads((run.state_dir / "state-v1.json").read_text())["snapshot"]
        maximal, picture_bytes = maximal_snapshot(default)
        files = {"default": workdir / "default.json", "maximal": workdir / "maximal.json"}
        texts = {"default": compact(default), "maximal": compact(maximal)}
        for key, text in texts.items():
            files[key].write_text(text)
        sizes = {key: len(text.encode()) for key, text in texts.items()}
        log(f"snapshots: default {sizes['default']} bytes, maximal {sizes['maximal']} bytes "
            f"(picture {picture_bytes} bytes)")

        browser = BrowserSide(f"http://127.0.0.1:{PROGRAM_RELAY_PORT}", workdir / "browser-side.log")

        driver = program_driver(run)
        session = Session.start(driver.base, {"webkitgtk:browserOptions": {"binary": str(program_harness.PROGRAM),
                                                                             "args": []}})
        session.set_script_timeout(120)
        wait_ready(run, "under automation")

        log("pairing: the link through a later start, then the allow button")
        offer = browser.call("pair")
        later = run.later_start(offer["link"])
        if later.returncode != 0:
            raise RuntimeError(f"the later start failed: {later.stderr}")
        wait_for_text(session, ALLOW_BUTTON, timeout=120)  # the first start makes RSA keys: slow on a busy machine
        wait_until(lambda: shows(session, ALLOW_BUTTON_SELECTOR), timeout=20, message="the pairing code")
        click(session, ALLOW_BUTTON_SELECTOR)
        wait_for_text(session, PAIRED, timeout=30)
        browser.call("connected", timeout=40)

        reference = reference_applies(session, texts, options.reference_runs, failures, log)

        relay_log = RelayLog(relay_log_path)
        deliveries: dict[str, list[dict]] = {"default": [], "maximal": []}
        for number in range(options.runs * 2):
            key = "default" if number % 2 == 0 else "maximal"
            time.sleep(1)
            phases = one_delivery(session, browser, relay_log, run, key, files[key], failures, log)
            if phases is not None:
                deliveries[key].append(phases)
        return deliveries, reference, sizes
    finally:
        if browser is not None:
            browser.stop()
        if session is not None:
            try:
                session.quit()
            except Exception:  # noqa: BLE001 - the run is over either way
                pass
        stop_driven_program(run)
        run.stop()
        if driver is not None:
            driver.stop()
        if relay is not None:
            relay.stop()
        bus.stop()
        desktop.stop()


# ----------------------------------------------------------------------------- report


def figures(values: list[float]) -> str:
    return f"{statistics.median(values):7.0f} {max(values):7.0f}" if values else "      -       -"


def report(deliveries: dict, reference: dict, sizes: dict, options) -> None:
    print()
    print(f"delivery latency: two displays 1920 x 1080 + 1280 x 1024, {options.runs} deliveries of each size, "
          f"milliseconds (median, max)")
    print("  post       the editor's request posting the delivery, as the relay receives it (not in the goal)")
    print("  poll       waiting in the relay for the control page's inbox poll (every 2 s)")
    print("  open       inbox answer through relay_request, envelope opened and checked, snapshot loaded")
    print("  apply      apply_snapshot until desktop_status shows every display ready (of it: commit,")
    print("             until the new generation shows in the status)")
    print("  receipt    the render watch (every 350 ms) noticing, signing, delivery_finish, receipt request")
    print()
    header = f"  {'phase':14}" + "".join(f"{key + ' (' + format(sizes[key] / 1048576, '.2f') + ' MiB)':>18}"
                                         for key in ("default", "maximal"))
    print(header)
    print(f"  {'':14}" + "".join(f"{'median     max':>18}" for _ in range(2)))
    rows = ["post", "poll", "open", "  inbox answer", "apply", "  commit", "receipt", "after poll"]
    for row in rows:
        name = row.strip()
        print(f"  {row:14}" + "".join(f"   {figures([d[name] for d in deliveries[key]])}" for key in ("default", "maximal")))
    print(f"  {'reference':14}" + "".join(f"   {figures(reference[key])}" for key in ("default", "maximal")))
    print("  (reference: the same snapshot applied with apply_snapshot straight from the control page until")
    print(f"   desktop_status shows every display ready; {len(reference['default'])} runs of each)")
    print()
    for key in ("default", "maximal"):
        if not deliveries[key] or not reference[key]:
            print(f"  {key}: no complete runs of both kinds")
            continue
        after = [d["after poll"] for d in deliveries[key]]
        apply = [d["apply"] for d in deliveries[key]]
        met = max(after) <= GOAL_MS[key]
        print(f"  {key}: after the poll {statistics.median(after):.0f} ms median, {max(after):.0f} ms max; goal "
              f"{GOAL_MS[key]} ms: {'met' if met else 'missed'} ({'every run within it' if met else 'not every run within it'}); "
              f"apply {statistics.median(apply) / statistics.median(reference[key]):.2f} x the bare apply_snapshot")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="deliveries of each snapshot")
    parser.add_argument("--reference-runs", type=int, default=3, help="bare applies of each snapshot")
    parser.add_argument("--wait-port", type=float, default=300,
                        help="seconds to wait for the relay address to be free (default 300)")
    parser.add_argument("--quiet", action="store_true", help="print only the figures")
    options = parser.parse_args()
    began = time.monotonic()

    def log(line: str) -> None:
        if not options.quiet:
            print(f"[{time.monotonic() - began:5.0f} s] {line}", flush=True)

    build = program_harness.BUILD
    for needed in (build / "morvane-desktop", Path(site_command()[0]), Path("/usr/bin/WebKitWebDriver"), REPO / "pages" / "node_modules"):
        if not needed.exists():
            raise SystemExit(f"{needed} is missing")
    workdir = Path(tempfile.mkdtemp(prefix="morvane-delivery-bench-"))
    try:
        program = workdir / "morvane-desktop"
        shutil.copy2(build / "morvane-desktop", program)
        program_harness.PROGRAM = program
        failures: list[str] = []
        deliveries, reference, sizes = measure(workdir, options, failures, log)
    except BaseException:
        print(f"the run failed; its logs stay in {workdir}", file=sys.stderr)
        raise
    report(deliveries, reference, sizes, options)
    for failure in failures:
        print(f"  failed run (not in the figures): {failure}")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
