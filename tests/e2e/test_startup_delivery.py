"""A delivery right after a start, as a new user meets it: the connect link starts the program,
the user allows the website at once, and the website delivers while the wallpaper pages are
still loading. Every such delivery must be drawn on both displays and answered "applied",
start after start. Each start's time until every display first shows its poster is printed."""
import os
import shutil
import threading
import time

from delivery_peer import (
    ALLOW_BUTTON_SELECTOR, CONNECTED_VIEW_SELECTOR, PROGRAM_RELAY_PORT, RECEIPT_WAIT_S, BrowserSide, RelayFront,
    build_dev_services, click_element, confirm_desktop, free_port, port_taken, shows, start_relay,
)
from program_harness import OUTPUT, Program, SessionBus, automated_program, new_home, wait_until

STARTS = int(os.environ.get("MORVANE_STARTUP_DELIVERIES", "5"))
TWO = [(1920, 1080, 0, 0), (1280, 1024, 1920, 0)]


class ReadyWatch:
    """Reads the evidence file every 50 ms from a start until every display shows a poster."""

    def __init__(self, run: Program):
        self.run, self.started = run, time.monotonic()
        self.first_evidence = self.all_ready = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            evidence = self.run.read_evidence()
            now = time.monotonic() - self.started
            if evidence and self.first_evidence is None:
                self.first_evidence = now
            displays = [d for d in (evidence or {}).get("displays", []) if d["label"]]
            if len(displays) == 2 and all(d["ready"] for d in displays):
                self.all_ready = now
                return
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def test_a_delivery_right_after_a_start_is_drawn_every_time(desktop, request):
    build_dev_services()
    wait_until(lambda: not port_taken(PROGRAM_RELAY_PORT), timeout=20, message="a free relay port")
    desktop.set_monitors(TWO)
    home = new_home("startup-delivery")
    relay_port = free_port()
    relay = start_relay(relay_port, home / "relay.log")
    front = RelayFront(relay_port)
    browser = BrowserSide(f"http://127.0.0.1:{relay_port}", home / "browser-side.log")
    outcomes, failures = [], []
    try:
        for start in range(STARTS):
            user = home / f"user-{start}"
            user.mkdir()
            bus = SessionBus()
            run = Program(desktop, bus, user)  # a new user: nothing saved yet
            offer = browser.call("pair")
            try:
                with automated_program(run, args=(offer["link"],)) as session:
                    watch = ReadyWatch(run)
                    wait_until(lambda: shows(session, ALLOW_BUTTON_SELECTOR), timeout=60,
                               message="the offer with its pairing code")
                    click_element(session, "css selector", ALLOW_BUTTON_SELECTOR)
                    wait_until(lambda: shows(session, CONNECTED_VIEW_SELECTOR), timeout=30, message="the connection")
                    confirm_desktop(session, browser)
                    delivered_at = time.monotonic() - watch.started
                    posted = browser.call("deliver", title=f"启动后立即应用 {start + 1}")
                    outcome = browser.call("receipt", timeout=RECEIPT_WAIT_S + 5, id=posted["id"],
                                           timeoutMs=RECEIPT_WAIT_S * 1000)
                    wait_until(lambda: watch.all_ready is not None, timeout=30, message="every display ready")
                    watch.stop()
                    outcomes.append(outcome)

                    def shows_delivery():
                        evidence = run.read_evidence() or {}
                        shown = [d for d in evidence.get("displays", []) if d["label"]]
                        return evidence.get("snapshotRevision") == posted["revision"] and len(shown) == 2 and \
                            all(d["ready"] for d in shown)

                    try:  # the evidence follows within a pass
                        wait_until(shows_delivery, timeout=10, message="the evidence showing the delivery")
                    except AssertionError:
                        pass
                    evidence = run.read_evidence() or {}
                    print(f"start {start + 1}: delivered {delivered_at:.1f} s after the start, every display "
                          f"first ready after {watch.all_ready:.1f} s; receipt {outcome['status']} "
                          f"{outcome['message']!r}; shown revision {evidence.get('snapshotRevision')}")
                    if outcome["status"] != "applied" or not shows_delivery():
                        failures.append((start + 1, outcome, evidence))
            finally:
                bus.stop()
                if failures and failures[-1][0] == start + 1:
                    OUTPUT.mkdir(parents=True, exist_ok=True)
                    (OUTPUT / f"startup-delivery-{start + 1}.log").write_text(run.output())
                shutil.rmtree(user, ignore_errors=True)
    finally:
        browser.stop()
        front.cut()
        relay.stop()
        shutil.rmtree(home, ignore_errors=True)
    assert not failures, failures
    assert len(outcomes) == STARTS
