"""The harness itself: viewport sizing and screenshots in MiniBrowser."""

from __future__ import annotations

import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest


def png_size(data: bytes) -> tuple[int, int]:
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize(("width", "height"), [(1280, 720), (800, 600), (1920, 1080)])
def test_viewport_size_and_screenshot(browser, bundle_url, width, height):
    browser.navigate(f"{bundle_url}/loader.html")
    browser.set_viewport_size(width, height)
    assert browser.execute("return [innerWidth, innerHeight, document.visibilityState];") == [width, height, "visible"]
    path = browser.screenshot(f"harness-{width}x{height}")
    # The screenshot is of the page's viewport, in device pixels.
    ratio = browser.execute("return devicePixelRatio;")
    assert png_size(path.read_bytes()) == (round(width * ratio), round(height * ratio))


def test_animation_frames_run(browser, bundle_url):
    browser.navigate(f"{bundle_url}/loader.html")
    frames = browser.call_async(
        "new Promise(done => { let n = 0; const tick = () => (++n === 3 ? done(n) : requestAnimationFrame(tick)); requestAnimationFrame(tick); })"
    )
    assert frames == 3


# A pytest of its own, with this folder's fixtures and hooks: the first test's browser dies
# once under it, the second one's session is deleted once, while the third test's failure is
# its page's own.
DYING_CONFTEST = """
import importlib.util, sys
sys.path.insert(0, {here!r})
_spec = importlib.util.spec_from_file_location("webkit_conftest", {conftest!r})
_conftest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_conftest)
globals().update({{name: value for name, value in vars(_conftest).items() if not name.startswith("_")}})
"""
DYING_TESTS = """
import os, signal, time
from pathlib import Path

ATTEMPTS = Path({attempts!r})
SESSION_ATTEMPTS = Path({session_attempts!r})


def test_a_browser_that_dies_once(browser):
    browser.navigate("about:blank")
    attempt = int(ATTEMPTS.read_text()) + 1 if ATTEMPTS.exists() else 1
    ATTEMPTS.write_text(str(attempt))
    if attempt == 1:
        os.kill(browser.process_id, signal.SIGSEGV)
        time.sleep(1)
    assert browser.execute("return 6 * 7;") == 42


def test_a_session_deleted_once(browser):
    browser.navigate("about:blank")
    attempt = int(SESSION_ATTEMPTS.read_text()) + 1 if SESSION_ATTEMPTS.exists() else 1
    SESSION_ATTEMPTS.write_text(str(attempt))
    if attempt == 1:
        browser.quit()  # as the driver does when the page's web process crashes under a command
    assert browser.execute("return 6 * 7;") == 42


def test_a_page_that_fails(browser):
    browser.navigate("about:blank")
    assert browser.execute("return 1;") == 2
"""


def test_a_test_whose_browser_dies_runs_again_and_says_so_but_a_failing_page_does_not(tmp_path):
    here = Path(__file__).resolve().parent
    attempts = tmp_path / "attempts"
    (tmp_path / "conftest.py").write_text(DYING_CONFTEST.format(here=str(here), conftest=str(here / "conftest.py")))
    session_attempts = tmp_path / "session-attempts"
    (tmp_path / "test_dying.py").write_text(DYING_TESTS.format(attempts=str(attempts),
                                                               session_attempts=str(session_attempts)))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rf", str(tmp_path)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert attempts.read_text() == session_attempts.read_text() == "2", output
    assert "1 failed, 2 passed, 2 rerun" in output, output
    retries = dict(re.findall(r"^RERUN \S+::(\S+): (.*)$", output, re.MULTILINE))
    assert sorted(retries) == ["test_a_browser_that_dies_once", "test_a_session_deleted_once"], output
    assert re.match(r"MiniBrowser \(pid \d+\) is gone; its session: invalid session id",
                    retries["test_a_browser_that_dies_once"]), output
    # The driver ends MiniBrowser with the session it deletes, sooner or later.
    assert "invalid session id" in retries["test_a_session_deleted_once"], output
    assert re.search(r"^FAILED \S+::test_a_page_that_fails", output, re.MULTILINE), output
