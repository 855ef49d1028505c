"""A run killed while the poster is the desktop's own picture cannot put the user's picture
back; the next run finds its poster in the desktop's settings and puts back what the killed
run kept, not its own poster."""
from __future__ import annotations

import os
import signal

import pytest

from session_harness import PROGRAM, running_session, wait_until
from test_x11_desktops import DESKTOPS, USER_PICTURE


def first_display_ready(run) -> bool:
    """This run's evidence (a killed run's stays behind) shows the poster on the first display."""
    evidence = run.read_evidence() or {}
    displays = [d for d in evidence.get("displays", []) if d["label"]]
    return evidence.get("pid") == run.process.pid and any(
        d["x"] == 0 and d["ready"] and d["error"] is None for d in displays)


@pytest.fixture
def session(request):
    with running_session(DESKTOPS[request.param], request) as running:
        yield running


@pytest.mark.parametrize("session", sorted(USER_PICTURE), indirect=True)
def test_the_next_run_puts_back_the_picture_a_killed_run_kept(session):
    if not PROGRAM.exists():
        pytest.fail(f"{PROGRAM} is not built")
    relative, user_line = USER_PICTURE[session.spec.name]
    settings = session.home / relative

    def user_picture_set() -> bool:
        return user_line in settings.read_text().splitlines()

    run = session.program()
    try:
        wait_until(lambda: first_display_ready(run), timeout=60, message="the poster on the first display")
        wait_until(lambda: not user_picture_set(), timeout=10, message="the poster in the desktop's settings")
        os.killpg(run.process.pid, signal.SIGKILL)
        run.process.wait(10)
        assert not user_picture_set(), "a killed run cannot have put the user's picture back"

        run.start()
        wait_until(lambda: first_display_ready(run), timeout=60, message="the poster again")
    finally:
        run.stop()
    wait_until(user_picture_set, timeout=10, message="the user's picture, not the killed run's poster")
