"""A test whose browser died under it runs again, up to BROWSER_RETRIES times. MiniBrowser
crashes now and then inside Mesa's software renderer; that is no fault of the page under
test, so it costs a retry, shown as "R" and "rerun" in the run's output and listed with the
reason at the end. A page that fails, a web process that crashes (MiniBrowser replaces it and
the session goes on) and a browser that merely hangs fail as before.

The `browser` fixture (marked `reports_browser_death`) tells by setting `browser_death` on the
test's item; the hooks here are taken into the WebKit tests' conftest."""
from __future__ import annotations

import pytest
from _pytest.runner import runtestprotocol

BROWSER_RETRIES = 2
RERUN = "rerun"

RETRIED = pytest.StashKey[list]()  # (test, why) of every retry in this run


def reports_browser_death(fixture):
    """Marks the fixture (below @pytest.fixture) whose tests these retries are for."""
    fixture.reports_browser_death = True
    return fixture


def _failure(report) -> str:
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None:
        return crash.message.splitlines()[0]
    text = str(report.longrepr or "").strip().splitlines()
    return text[-1] if text else ""


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    browser = getattr(item, "_fixtureinfo", None) and item._fixtureinfo.name2fixturedefs.get("browser")
    if not browser or not getattr(browser[-1].func, "reports_browser_death", False):
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for attempt in range(BROWSER_RETRIES + 1):
        item.browser_death = None
        for when in ("setup", "call", "teardown"):
            item.__dict__.pop(f"report_{when}", None)  # what the fixtures read of this attempt
        reports = runtestprotocol(item, nextitem=nextitem, log=False)
        death = item.browser_death
        if death and attempt < BROWSER_RETRIES and any(report.failed for report in reports):
            for report in reports:
                if report.failed:
                    report.outcome = RERUN
                    report.sections.append(("browser died", death))
                    item.config.stash.setdefault(RETRIED, []).append((item.nodeid, f"{death} (attempt {attempt + 1}: {_failure(report)})"))
                item.ihook.pytest_runtest_logreport(report=report)
            item._initrequest()  # fresh function fixtures for the next attempt
            continue
        for report in reports:
            item.ihook.pytest_runtest_logreport(report=report)
        break
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


def pytest_report_teststatus(report):
    if report.outcome == RERUN:
        return RERUN, "R", ("RERUN", {"yellow": True})
    return None


def pytest_terminal_summary(terminalreporter, config):
    retried = config.stash.get(RETRIED, [])
    if not retried:
        return
    terminalreporter.section("tests run again after their browser died", yellow=True)
    for nodeid, why in retried:
        terminalreporter.line(f"RERUN {nodeid}: {why}")
