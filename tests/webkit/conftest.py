"""Fixtures for page tests in real WebKit (WebKitGTK's MiniBrowser under Xvfb).

- `webkit_bundle`: the pages of pages/test-webkit/ built by Vite, once per run.
- `bundle_url`: base URL of a local server for that bundle.
- `browser`: a fresh MiniBrowser session per test; a failing test leaves a screenshot in
  test-output/webkit/.
"""

from __future__ import annotations

import contextlib
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from browser_retries import (  # noqa: E402,F401  (the hooks)
    pytest_report_teststatus, pytest_runtest_protocol, pytest_terminal_summary, reports_browser_death,
)
from harness import (  # noqa: E402
    SCREENSHOTS, browser_death, browser_session, build_test_bundle, static_server, virtual_display, webdriver_service,
)
from webdriver_client import WebDriverError  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


@pytest.fixture(scope="session")
def webkit_logs(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("webkit-logs")


@pytest.fixture(scope="session")
def display(webkit_logs):
    with virtual_display(log=webkit_logs / "xvfb.log") as name:
        yield name


@pytest.fixture(scope="session")
def webdriver_url(display, webkit_logs):
    with webdriver_service(display, log=webkit_logs / "webdriver.log") as url:
        yield url


@pytest.fixture(scope="session")
def webkit_bundle(tmp_path_factory) -> Path:
    return build_test_bundle(tmp_path_factory.mktemp("webkit-bundle"))


@pytest.fixture(scope="session")
def bundle_url(webkit_bundle):
    with static_server(webkit_bundle) as url:
        yield url


@pytest.fixture
@reports_browser_death
def browser(request, webdriver_url):
    """A fresh MiniBrowser session; one that cannot start or dies under a failing test is
    reported to the retry hooks (browser_retries) as the browser's death."""
    with contextlib.ExitStack() as stack:
        try:
            session = stack.enter_context(browser_session(webdriver_url))
        except WebDriverError as error:
            request.node.browser_death = f"the browser did not start: {error}"
            raise
        yield session
        failed = getattr(request.node, "report_call", None)
        if failed is not None and failed.failed:
            death = browser_death(session)
            if death:
                request.node.browser_death = death
                print(f"the test browser died: {death}")
                return
            name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid)
            try:
                path = session.save_screenshot(SCREENSHOTS / f"failed-{name}.png")
                print(f"screenshot of the failure: {path}")
            except Exception as error:  # the session may be what failed
                print(f"no screenshot of the failure: {error}")

