"""Opening the schedule editor through the system's default browser: the control page's
command reaches the browser registered for http, and when that browser cannot be started
the tray item brings the control window forward with the failure as a page event."""
import os
import stat
import subprocess
from pathlib import Path

import pytest

from program_harness import BUILD, close_control_window, wait_until
from test_bridge import call, driven  # noqa: F401  (driven is a fixture)
from test_links_relay import follow_windows_of_driven_program
from test_spine import tray_menu

NO_BROWSER = "无法打开浏览器，请在原浏览器访问 Morvane 网站。"
NO_BROWSER_EN = "Could not open the browser. Visit the Morvane website in your original browser."
OPEN_REQUESTED = "已请求打开浏览器，请在网站修改后点击「更新桌面」。"
OPEN_REQUESTED_EN = "Browser launch requested. Edit on the website, then choose Update desktop."

# Clicks the page's edit button once the page is up and no action holds it; false until then.
CLICK_EDIT = """
const button = document.querySelector('.control-editor button');
if (!button || button.disabled) return false;
button.click();
return true;
"""

LISTEN = """
window.__browserOpenErrors = [];
window.addEventListener('morvane:browser-open-error', (event) => window.__browserOpenErrors.push(event.detail));
"""


def development_build() -> bool:
    cache = (BUILD / "CMakeCache.txt").read_text()
    return "MORVANE_RELAY_URL:STRING=http://localhost:3001\n" in cache


def install_browser(run, name: str) -> tuple[Path, Path]:
    """A stand-in browser: a desktop entry for http and https that records every URL it is
    given, set as the default in the session's own MIME associations."""
    record = run.home / "opened-urls.txt"
    browser = run.home / "record-url"
    browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    browser.chmod(browser.stat().st_mode | stat.S_IXUSR)
    applications = run.data_home / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / name).write_text(
        "[Desktop Entry]\nType=Application\nName=Recording browser\nNoDisplay=true\n"
        f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    (run.config_home / "mimeapps.list").write_text(
        f"[Default Applications]\nx-scheme-handler/http={name}\nx-scheme-handler/https={name}\n")
    return browser, record


def test_the_editor_opens_in_the_browser_and_a_browser_that_cannot_start_is_shown(driven, bus, tray_watcher):
    if not development_build():
        pytest.skip("built for a release relay, so the production website would open")
    run, session = driven
    follow_windows_of_driven_program(run)
    wait_until(run.control_window, timeout=30, message="the control window")
    browser, record = install_browser(run, "morvane-test-browser.desktop")

    # The control page's button: the browser gets the development editor.
    assert call(session, "open_schedule_editor", {}) == {"value": None}
    wait_until(record.exists, timeout=10, message="the browser to be started")
    assert record.read_text() == "http://localhost:3000/editor/\n"

    # The page's own button does the same and says so under it.
    wait_until(lambda: session.execute(CLICK_EDIT), timeout=15, message="the page's edit button")
    wait_until(lambda: record.read_text().count("\n") == 2, timeout=10, message="the browser started from the button")
    info = wait_until(lambda: session.execute(
        "const line = document.querySelector('.control-editor .control-status-line'); return line && line.textContent;"),
        timeout=10, message="the page's confirmation")
    assert info in (OPEN_REQUESTED, OPEN_REQUESTED_EN)

    # The default browser has gone since: the command reports it to the page, which stays put.
    browser.unlink()
    assert call(session, "open_schedule_editor", {}) == {"error": NO_BROWSER}

    # The tray item: the closed control window comes forward and its page hears why.
    session.execute(LISTEN)
    close_control_window(run)
    _, items, click = tray_menu(bus, tray_watcher)
    assert items[0][1] in ("修改日程", "Edit schedule")
    click(items[0][0])
    wait_until(run.control_window, timeout=15, message="the control window after the tray's edit item")
    errors = wait_until(lambda: session.execute("return window.__browserOpenErrors"), timeout=10,
                        message="the browser-open-error event")
    assert errors == [NO_BROWSER]
    shown = wait_until(lambda: session.execute(
        "const line = document.querySelector('.control-error'); return line && line.textContent;"),
        timeout=10, message="the failure on the page's error line")
    assert shown in (NO_BROWSER, NO_BROWSER_EN)
    assert session.execute("return document.querySelector('.control-editor .control-status-line');") is None
    assert record.read_text() == "http://localhost:3000/editor/\n" * 2
