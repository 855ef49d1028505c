"""Launch at login with the real program: the autostart entry it writes, a login start the
way a session manager makes it, the desktop's off switch and the control page's command."""
import configparser
import json
import os
import signal
import subprocess
import time
from pathlib import Path

from program_harness import PROGRAM, wait_until
from test_bridge import call, driven  # noqa: F401  (the fixture is used by name)

ENTRY_NAME = "morvane-desktop.desktop"


def entry_path(run) -> Path:
    return run.config_home / "autostart" / ENTRY_NAME


def profile_path(run) -> Path:
    return run.data_home / "com.brastel.desktop.prototype" / "startup-profile-v1.json"


def read_entry(run) -> configparser.SectionProxy:
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read_string(entry_path(run).read_text())
    return parser["Desktop Entry"]


def startup_status(run) -> dict | None:
    evidence = run.read_evidence()
    return evidence and evidence.get("startup")


def cmdline(pid: int) -> list[str]:
    return Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]


def first_ordinary_start(run) -> dict:
    run.start()
    status = wait_until(lambda: startup_status(run), timeout=30, message="the startup status in the evidence")
    wait_until(run.control_window, message="the control window")
    return status


def test_first_start_registers_and_the_session_manager_starts_it_hidden(program):
    run = program()
    status = first_ordinary_start(run)
    assert status["enabled"] is True and status["requested"] is True, status
    assert status["launchedAtLogin"] is False and status["error"] is None
    assert status["profileFile"] == str(profile_path(run))
    assert status["stateDirectory"] == str(run.state_dir)
    profile = json.loads(profile_path(run).read_bytes())
    assert profile == {"schemaVersion": 1, "stateDirectory": str(run.state_dir),
                       "evidenceDirectory": str(run.evidence_dir), "enabled": True}
    entry = read_entry(run)
    assert entry["Exec"] == f"{PROGRAM.resolve()} --morvane-login"
    assert entry["Type"] == "Application"
    run.stop()

    # What the session manager does at login: run every switched-on entry of the folder.
    (run.evidence_dir / "current.json").unlink()
    # The program it starts keeps dex's output open, so that goes to the log, not to a pipe.
    with run.log.open("ab") as log:
        dex = subprocess.run(["dex", "--autostart", "--search-paths", str(entry_path(run).parent)], env=run.env,
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=30, start_new_session=True)
    assert dex.returncode == 0, run.output()
    try:
        status = wait_until(lambda: startup_status(run), timeout=30, message="the login start's evidence")
        pid = run.read_evidence()["pid"]
        assert cmdline(pid) == [str(PROGRAM.resolve()), "--morvane-login"]
        assert status["launchedAtLogin"] is True and status["controlVisible"] is False, status
        assert status["enabled"] is True and status["requested"] is True
        # Hidden it stays: a few passes later there is still no control window.
        time.sleep(4)
        assert not [w for w in _windows_of(run, pid) if w.name == "Morvane Desktop" and w.width >= 100]
        assert startup_status(run)["controlVisible"] is False
    finally:
        _end(pid if "pid" in locals() else None)


def test_switched_off_in_the_desktop_settings_turns_the_wish_off_and_a_login_start_quits(program):
    run = program()
    first_ordinary_start(run)
    run.stop()

    # The desktop's settings switch an entry off by marking it hidden.
    entry = entry_path(run)
    entry.write_text(entry.read_text() + "Hidden=true\n")
    dry = subprocess.run(["dex", "--autostart", "--dry-run", "--search-paths", str(entry.parent)], env=run.env,
                         capture_output=True, text=True, timeout=30)
    assert "--morvane-login" not in dry.stdout  # a session manager would not run it

    run.start()
    status = wait_until(lambda: (s := startup_status(run)) and s["requested"] is False and s, timeout=30,
                        message="the wish switched off")
    assert status["enabled"] is False and status["error"] is None, status
    assert json.loads(profile_path(run).read_bytes())["enabled"] is False
    assert not entry.exists()
    run.stop()

    # A login start whose wish is off ends at once, before any window or tray icon.
    started = time.monotonic()
    login = subprocess.run([str(PROGRAM), "--morvane-login"], env=run.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=20)
    assert login.returncode == 0, login.stderr
    assert time.monotonic() - started < 10
    assert not entry.exists()


def test_set_launch_at_login_from_the_control_page(driven):  # noqa: F811
    run, session = driven
    wait_until(lambda: startup_status(run), timeout=30, message="the startup status")
    assert entry_path(run).exists()

    answer = call(session, "set_launch_at_login", {"enabled": False})
    assert "value" in answer, answer
    assert answer["value"]["startup"]["enabled"] is False and answer["value"]["startup"]["requested"] is False
    assert answer["value"]["startup"]["controlVisible"] is True
    assert not entry_path(run).exists()
    assert json.loads(profile_path(run).read_bytes())["enabled"] is False

    answer = call(session, "set_launch_at_login", {"enabled": True})
    assert answer["value"]["startup"]["enabled"] is True and answer["value"]["startup"]["requested"] is True
    assert answer["value"]["startup"]["error"] is None
    assert read_entry(run)["Exec"].endswith(" --morvane-login")
    assert json.loads(profile_path(run).read_bytes())["enabled"] is True
    wait_until(lambda: (startup_status(run) or {}).get("requested") is True, message="the evidence to follow")

    assert call(session, "set_launch_at_login", {"enabled": "yes"})["error"]


def _windows_of(run, pid):
    saved = run.process
    try:
        run.process = type("Pid", (), {"pid": pid})()
        return run.windows()
    finally:
        run.process = saved


def _end(pid):
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                return  # ended; its new parent reaps it
        except (FileNotFoundError, ProcessLookupError):
            return
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
