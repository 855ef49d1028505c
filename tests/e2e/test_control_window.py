"""The control window with the real program: a hidden window's page asks the host for nothing
on its own, and is up to date again as soon as it is shown. The page is read through WebKit
automation."""
import time

from program_harness import close_control_window, wait_until
from test_bridge import driven  # noqa: F401  (driven is a fixture)

# Counts the page's host calls by command, and notes each visibility change the page hears.
WATCH = """
const handler = window.webkit.messageHandlers.morvane;
const send = handler.postMessage.bind(handler);
window.__watch = {calls: [], seen: [{state: document.visibilityState, at: performance.now()}]};
// A plain assignment does not take on the handler; a defined property does.
Object.defineProperty(handler, "postMessage", {configurable: true, value: (message) => {
  window.__watch.calls.push({command: message.command, at: performance.now()});
  return send(message);
}});
document.addEventListener("visibilitychange",
  () => window.__watch.seen.push({state: document.visibilityState, at: performance.now()}));
return document.visibilityState;
"""
STATUS_CALLS = "return window.__watch.calls.filter((c) => c.command === 'desktop_status').map((c) => c.at);"
TICKS = STATUS_CALLS.replace("desktop_status", "connection_pending")


def status_calls(session):
    return session.execute(STATUS_CALLS)


def test_a_hidden_control_window_asks_for_no_status_and_asks_at_once_when_shown(driven):  # noqa: F811
    run, session = driven
    run.owner_pid = wait_until(run.read_evidence, timeout=40, message="the first evidence")["pid"]
    wait_until(run.control_window, timeout=10, message="the control window")
    assert session.execute(WATCH) == "visible"
    wait_until(lambda: len(status_calls(session)) >= 2, timeout=6, message="the status poll")

    close_control_window(run)
    wait_until(lambda: session.execute("return document.visibilityState") == "hidden", timeout=5,
               message="the page to hear it is hidden")
    hidden_from, ticks = len(status_calls(session)), len(session.execute(TICKS))
    time.sleep(5)  # two and a half poll periods
    assert len(status_calls(session)) == hidden_from
    assert len(session.execute(TICKS)) >= ticks + 2  # the connection keeps fetching while hidden

    assert run.later_start().returncode == 0  # a second start brings the window forward
    wait_until(run.control_window, timeout=5, message="the control window shown again")
    wait_until(lambda: len(status_calls(session)) >= hidden_from + 3, timeout=8, message="the poll again")
    seen = session.execute("return window.__watch.seen")
    assert [entry["state"] for entry in seen] == ["visible", "hidden", "visible"]
    since_shown = status_calls(session)[hidden_from:]
    # At once, not at the next period; the page's own listener may run a moment before the watch's.
    assert -50 <= since_shown[0] - seen[2]["at"] < 500
    gaps = [later - earlier for earlier, later in zip(since_shown, since_shown[1:])]
    assert all(1500 < gap < 3000 for gap in gaps), gaps
