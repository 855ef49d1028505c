"""Runs Morvane Desktop under WebKitWebDriver and makes one edit-and-apply from the website's
side, as a user would: the editor's own steps (in Node) offer a pairing and a changed
schedule through the development relay, the connect link reaches the program through a
second start, and the "允许连接这个网站" button of the control window is clicked. Every step
is logged and time-limited; whatever happens, the program keeps running until it is quit.

    python3 scripts/scripted_apply.py PROGRAM RELAY_URL LOG_DIR
"""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "webkit"))

from delivery_peer import (  # noqa: E402
    ALLOW_BUTTON_SELECTOR, CONNECTED_VIEW_SELECTOR, BrowserSide, click_element, confirm_desktop, free_port, shows,
)
from webdriver_client import Session, request  # noqa: E402

WEBDRIVER = "/usr/bin/WebKitWebDriver"
APPLY_LIMIT_S = 150


def log(text: str) -> None:
    print(f"[scripted apply {time.strftime('%H:%M:%S')}] {text}", flush=True)


def wait(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except (urllib.error.URLError, OSError):
            value = None
        if value:
            return value
        time.sleep(0.2)
    raise TimeoutError(f"no {what} within {timeout:.0f} s")


def close_control_window(env: dict) -> None:
    """Closes the control window the way a window manager asks, so the posters are seen whole."""
    from Xlib import X, display as xdisplay, protocol

    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    connection = xdisplay.Display(env["DISPLAY"])
    try:
        protocols = connection.intern_atom("WM_PROTOCOLS")
        delete = connection.intern_atom("WM_DELETE_WINDOW")
        for line in tree.splitlines():
            if '"Morvane Desktop"' not in line:
                continue
            window = connection.create_resource_object("window", int(line.split()[0], 16))
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
        # A round trip: Xorg drops what a client that has already hung up still had queued.
        connection.sync()
    finally:
        connection.close()


def apply_once(program: str, session: Session, browser: BrowserSide) -> dict:
    """Pairs and delivers once; the verified receipt's payload."""
    wait(lambda: session.execute("return document.querySelector('.connection-panel') !== null;"), 60,
         "website connection panel in the control page")
    offer = browser.call("pair")
    log(f"the website offers pairing {offer['id']} (code {offer['code']})")
    later = subprocess.run([program, offer["link"]], capture_output=True, text=True, timeout=20,
                           stdin=subprocess.DEVNULL)
    log(f"the connect link was handed to the running program (second start exited with {later.returncode})")
    wait(lambda: shows(session, ALLOW_BUTTON_SELECTOR), 20, "offer in the control window")
    click_element(session, "css selector", ALLOW_BUTTON_SELECTOR)
    log("clicked \"允许连接这个网站\" (allow this website) in the control window")
    wait(lambda: shows(session, CONNECTED_VIEW_SELECTOR), 30, "connected view in the control window")
    connection = confirm_desktop(session, browser)
    log(f"paired: connection {connection['id']} for device {connection['deviceId']}; "
        f"the desktop's code {connection['desktopCode']} matches the control window's")
    posted = browser.call("deliver", title="网页编辑器送来的日程", item="在网页编辑器里添加的一项")
    log(f"delivery {posted['id']} (revision {posted['revision']}) posted to the relay")
    outcome = browser.call("receipt", timeout=70, id=posted["id"], timeoutMs=65_000)
    screens = ", ".join(f"{s['name']}: {'ready' if s['ready'] else s['error']}" for s in outcome["screens"])
    log(f"receipt verified: {outcome['status']} — {outcome['message']} ({screens})")
    return outcome


def main() -> int:
    program, relay_url, log_dir = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    port = free_port()
    driver = subprocess.Popen([WEBDRIVER, f"--port={port}", "--host=local"],
                              env={**os.environ, "MORVANE_AUTOMATION": "1"}, stdin=subprocess.DEVNULL)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    base = f"http://127.0.0.1:{port}"
    session = None
    try:
        wait(lambda: request(base, "GET", "/status", timeout=2), 20, "WebKitWebDriver")
        session = Session.start(base, {"webkitgtk:browserOptions": {"binary": program, "args": []}})
        session.set_script_timeout(30)
        log("Morvane Desktop started under WebKitWebDriver; applying one schedule from the website's side")
        browser = BrowserSide(relay_url, log_dir / "browser-side.log")
        worker_failure: list[str] = []

        def run():
            try:
                apply_once(program, session, browser)
                close_control_window(dict(os.environ))
            except Exception as error:  # noqa: BLE001  (any failure is logged; the program runs on)
                worker_failure.append(f"{type(error).__name__}: {error}")

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(APPLY_LIMIT_S)
        if worker.is_alive():
            log(f"did not finish within {APPLY_LIMIT_S} s; the program keeps running")
        elif worker_failure:
            log(f"failed: {worker_failure[0]}; the program keeps running")
        browser.stop()
        # The program runs until it is quit (tray) or this script is stopped.
        while not stopping.is_set():
            try:
                session.current_url()
            except Exception:  # noqa: BLE001  (the session ends with the program)
                break
            stopping.wait(2)
    except Exception as error:  # noqa: BLE001
        log(f"could not start the program under WebKitWebDriver: {error}")
        return 1
    finally:
        if session is not None:
            try:
                session.quit()
            except Exception:  # noqa: BLE001
                pass
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
