import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from program_harness import OUTPUT, PROGRAM, Program, SessionBus, VirtualDesktop, new_home


@pytest.fixture(scope="session")
def desktop():
    if not PROGRAM.exists():
        pytest.fail(f"{PROGRAM} is not built")
    workdir = Path(tempfile.mkdtemp(prefix="morvane-xorg-"))
    virtual = VirtualDesktop(workdir).start()
    yield virtual
    virtual.stop()
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def bus():
    session = SessionBus()
    yield session
    session.stop()


@pytest.fixture
def program(desktop, bus, request):
    """A factory of program runs; every run is stopped and its folders removed afterwards."""
    desktop.set_monitors([(1920, 1080, 0, 0), (1280, 1024, 1920, 0)])
    runs: list[Program] = []

    def make(extra_env=None) -> Program:
        run = Program(desktop, bus, new_home("e2e"), extra_env)
        runs.append(run)
        return run

    yield make
    failed = getattr(request.node, "rep_call", None) is not None and request.node.rep_call.failed
    for run in runs:
        if failed:
            OUTPUT.mkdir(parents=True, exist_ok=True)
            desktop.screenshot(OUTPUT / f"{request.node.name}-failure.png")
            print(f"--- program output ({run.home}) ---\n{run.output()}")
        run.stop()
        shutil.rmtree(run.home, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"rep_{report.when}", report)


@pytest.fixture
def tray_watcher(bus):
    """A stand-in panel that tray icons register with."""
    watcher = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("sni_watcher.py"))],
                               env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "PATH": "/usr/bin:/bin"},
                               stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline().strip() == "ready"
    yield watcher
    watcher.terminate()
    watcher.wait(5)
