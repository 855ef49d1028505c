"""The Debian package: installed, its desktop entry handles both URL schemes, a wake link
opened through the desktop's default handler reaches the running installed program, and
removing the package leaves no handler behind. Installing needs root (CI runs as root)."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from program_harness import BUILD, REPO, Program, SessionBus, close_control_window, new_home, wait_until

PACKAGE = "morvane-desktop"
ENTRY = Path("/usr/share/applications/morvane-desktop.desktop")
MIME_CACHE = Path("/usr/share/applications/mimeinfo.cache")
INSTALLED = Path("/usr/bin/morvane-desktop")
INSTALLED_STUB = Path("/usr/bin/brastel-desktop")
ICON = Path("/usr/share/icons/hicolor/256x256/apps/morvane-desktop.png")
SCHEMES = ("morvane-desktop", "brastel-desktop")
WAKE_ID = "5b0e6c9a-2f14-4d8e-9a73-0c1d2e3f4a5b"
TOOLS = ("dpkg", "dpkg-deb", "cpack", "dpkg-shlibdeps", "file", "xdg-mime", "gio", "update-desktop-database",
         "desktop-file-validate")


def installed_version() -> str | None:
    query = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE], capture_output=True, text=True)
    return query.stdout.split()[-1] if "install ok installed" in query.stdout else None


def skip_reason() -> str | None:
    if os.geteuid() != 0:
        return "installing the package needs root; CI runs this as root"
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        return f"{', '.join(missing)} missing (scripts/setup.sh installs them)"
    if installed_version():
        return f"{PACKAGE} is already installed on this machine; the test does not replace it"
    return None


def dpkg(*args: str) -> subprocess.CompletedProcess:
    """dpkg, waiting a bounded time while another package tool holds its lock."""
    deadline = time.monotonic() + 120
    while True:
        done = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=120,
                              env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(2)


def clean_env(home: Path) -> dict:
    """A session with no desktop environment and no per-user associations: only the
    system's own MIME cache can name a handler."""
    return {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
            "XDG_CONFIG_HOME": str(home / "config"), "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "XDG_CONFIG_DIRS": "/etc/xdg"}


def default_handler(scheme: str, home: Path) -> str:
    return subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"], env=clean_env(home),
                          capture_output=True, text=True, timeout=30).stdout.strip()


@pytest.fixture
def package():
    reason = skip_reason()
    if reason:
        pytest.skip(reason)
    built = subprocess.run([str(REPO / "scripts" / "package.sh")], capture_output=True, text=True, timeout=900,
                           env={**os.environ, "MORVANE_SKIP_SETUP": "1", "MORVANE_BUILD_DIR": str(BUILD)})
    assert built.returncode == 0, built.stdout + built.stderr
    return Path(built.stdout.strip().splitlines()[-1])


def test_the_package_installs_the_scheme_handler_and_removes_it(package, desktop):
    fields = {name: subprocess.run(["dpkg-deb", "-f", str(package), name], capture_output=True, text=True).stdout.strip()
              for name in ("Package", "Depends", "Recommends")}
    assert fields["Package"] == PACKAGE
    for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1", "libcurl4"):
        assert library in fields["Depends"], fields["Depends"]
    contents = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True).stdout
    for path in (INSTALLED, INSTALLED_STUB, ENTRY, ICON):
        assert f".{path}" in contents, contents

    home = new_home("package")
    bus = SessionBus()
    run = None
    try:
        done = dpkg("-i", str(package))
        assert done.returncode == 0, done.stdout + done.stderr

        validated = subprocess.run(["desktop-file-validate", str(ENTRY)], capture_output=True, text=True)
        assert validated.returncode == 0, validated.stdout + validated.stderr
        for scheme in SCHEMES:
            assert default_handler(scheme, home) == ENTRY.name, scheme
        stub = subprocess.run([str(INSTALLED_STUB), "--brastel-login"], capture_output=True, timeout=10)
        assert (stub.returncode, stub.stdout, stub.stderr) == (0, b"", b"")

        # The installed program runs; a wake link opened the way a browser hands it to the
        # desktop finds the entry, and the later start it makes brings the window forward.
        desktop.set_monitors([(1920, 1080, 0, 0)])
        run = Program(desktop, bus, home / "session", executable=INSTALLED).start()
        evidence = wait_until(run.read_evidence, timeout=30, message="the installed program's evidence")
        assert evidence["pid"] == run.process.pid
        assert Path(f"/proc/{run.process.pid}/exe").resolve() == INSTALLED
        wait_until(run.control_window, timeout=30, message="the control window")
        for scheme in SCHEMES:
            close_control_window(run)
            link = f"{scheme}://wake/{WAKE_ID}?v=1"
            opened = subprocess.run(["gio", "open", link], env={**run.env, "PATH": "/usr/bin:/bin"},
                                    capture_output=True, text=True, timeout=30)
            assert opened.returncode == 0, opened.stderr
            wait_until(run.control_window, timeout=15, message=f"the control window after a {scheme} wake link")
            assert run.alive()
            assert run.read_evidence()["pid"] == run.process.pid  # no second copy took over
        run.stop()
        run = None

        done = dpkg("-r", PACKAGE)
        assert done.returncode == 0, done.stdout + done.stderr
        assert installed_version() is None
        for path in (INSTALLED, INSTALLED_STUB, ENTRY, ICON):
            assert not path.exists(), path
        assert ENTRY.name not in (MIME_CACHE.read_text() if MIME_CACHE.exists() else "")
        for scheme in SCHEMES:
            assert default_handler(scheme, home) == "", scheme
    finally:
        if run is not None:
            run.stop()
        # Removal keeps dpkg's record of the package's scripts; purging clears it.
        dpkg("--purge", PACKAGE)
        bus.stop()
        shutil.rmtree(home, ignore_errors=True)
