"""The program in Wayland sessions: what it opens, and that it never crashes for the kind of
session it finds."""
import subprocess

import pytest

from compositors import Weston
from program_harness import BUILD, wait_until


@pytest.fixture
def weston():
    compositor = Weston().start()
    yield compositor
    compositor.stop()


def ready_displays(run) -> int:
    evidence = run.read_evidence() or {}
    return sum(1 for display in evidence.get("displays", []) if display.get("ready"))


def test_a_wayland_session_with_an_x_display_beside_it_draws_on_x(program, weston):
    # GTK prefers Wayland whenever WAYLAND_DISPLAY is set; the posters still go to X.
    run = program(weston.env()).start()
    wait_until(lambda: ready_displays(run) == 2, timeout=40, message="both displays ready")
    assert run.alive()
    assert {window.name for window in run.windows()} >= {"Morvane Wallpaper"}
    assert "CRITICAL" not in run.output(), run.output()


def test_a_wayland_session_without_an_x_display_ends_with_one_clear_message(program, weston):
    run = program(weston.env())
    env = {key: value for key, value in run.env.items() if key != "DISPLAY"}
    result = subprocess.run([str(BUILD / "morvane-desktop")], env=env, capture_output=True, text=True, timeout=20)
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("Unable to run Morvane Desktop: ") and "XWayland" in lines[0], result.stderr
