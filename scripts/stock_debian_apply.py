"""One pairing and one delivery against Morvane Desktop in the clean Debian tree of
scripts/check-stock-debian.sh: the program is started by the tree's WebKitWebDriver, the
website's side (the editor's own steps, in Node) runs here, and the connect link reaches the
program through a second start in the tree. Fails unless the desktop answers with an applied,
verified receipt.

    python3 scripts/stock_debian_apply.py WEBDRIVER_URL SECOND_START RELAY_URL LOG_DIR DISPLAY SCREENSHOT
"""
from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "webkit"))

from delivery_peer import BrowserSide  # noqa: E402
from scripted_apply import apply_once, log, wait  # noqa: E402
from webdriver_client import Session, request  # noqa: E402


def main() -> int:
    webdriver, second_start, relay_url, log_dir = sys.argv[1], sys.argv[2], sys.argv[3], Path(sys.argv[4])
    display, screenshot = sys.argv[5], sys.argv[6]
    wait(lambda: request(webdriver, "GET", "/status", timeout=2), 30, "WebKitWebDriver in the tree")
    session = Session.start(webdriver, {"webkitgtk:browserOptions": {"binary": "/usr/bin/morvane-desktop", "args": []}})
    browser = BrowserSide(relay_url, log_dir / "browser-side.log")
    try:
        session.set_script_timeout(30)
        log("Morvane Desktop started in the tree under WebKitWebDriver")
        outcome = apply_once(second_start, session, browser)
        if outcome["status"] != "applied":
            log(f"the desktop answered {outcome['status']}, not applied")
            return 1
        # The poster draws the delivered schedule, then the whole display is kept.
        time.sleep(3)
        subprocess.run(["import", "-window", "root", screenshot], env={**os.environ, "DISPLAY": display},
                       check=True, timeout=30)
        log(f"screenshot of the display: {screenshot}")
        return 0
    except Exception as error:  # noqa: BLE001  (the failure is reported, then the exit status says it)
        log(f"failed: {type(error).__name__}: {error}")
        return 1
    finally:
        browser.stop()
        try:
            session.quit()
        except Exception:  # noqa: BLE001
            pass


if __name__ == "__main__":
    sys.exit(main())
