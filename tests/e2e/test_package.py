"""The Debian package: installed, its desktop entry handles both URL schemes, a wake link
opened through the desktop's default handler reaches the running installed program, and
removing the package leaves no handler behind. With nothing but the package, the tray's edit
item opens the installed website's editor, the editor pairs after the user allows it, and its
schedule is drawn on every display; purging leaves nothing behind. Installing needs root (CI
runs as root). systemd is not this container's first process, so the website service is
started the way its unit starts it (its account, state folder, umask and command line), after
systemd-analyze has checked the unit."""
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from delivery_peer import ALLOW_BUTTON_SELECTOR, click_element, desktop_code, port_taken, wait_for_text
from program_harness import (
    BUILD, OUTPUT, REPO, Program, SessionBus, automated_program, close_control_window, new_home, wait_until,
)
from test_bridge import ready_for
from test_editor import install_browser
from test_spine import tray_menu

sys.path.insert(0, str(REPO / "tests" / "webkit"))
from harness import browser_session, virtual_display, webdriver_service  # noqa: E402
from private_session import MACHINE_FOLDERS  # noqa: E402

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


@pytest.fixture(scope="module")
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
        # The machine's own folders: what the package registered there is under test.
        run = Program(desktop, bus, home / "session", MACHINE_FOLDERS, executable=INSTALLED).start()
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


SITE_FILES = (Path("/usr/bin/morvane-site"), Path("/usr/lib/morvane-desktop/site/morvane-site"),
              Path("/usr/lib/morvane-desktop/site/editor/index.html"))
UNIT = Path("/lib/systemd/system/morvane-site.service")
CONFIG = Path("/etc/morvane-site/site.json")
ENABLED = Path("/etc/systemd/system/multi-user.target.wants/morvane-site.service")
MASKED = Path("/etc/systemd/system/morvane-site.service")
SITE_USER = "morvane-site"
EDITOR_URL = "http://localhost:3000/editor/"
PAIRED = "已连接。回到网站即可一键应用。"


def unit_service(unit: Path) -> dict[str, str]:
    """The [Service] settings of a unit file (the last of a repeated key wins, as in systemd)."""
    settings, section = {}, None
    for line in unit.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key] = value
    return settings


class InstalledSite:
    """The installed website started as systemd starts its unit: as the unit's user and group,
    with the state folder systemd would make (owned by that user, its mode) named in
    STATE_DIRECTORY, the unit's umask, and its ExecStart; stopped with its KillSignal."""

    def __init__(self, unit: Path, log: Path):
        service = unit_service(unit)
        self.service, self.log = service, log
        self.state = Path("/var/lib") / service["StateDirectory"]
        self.state.mkdir(mode=int(service["StateDirectoryMode"], 8), exist_ok=True)
        os.chown(self.state, pwd.getpwnam(service["User"]).pw_uid, grp.getgrnam(service["Group"]).gr_gid)
        umask = int(service["UMask"], 8)
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={service['User']}", f"--regid={service['Group']}", "--init-groups", "--",
             *shlex.split(service["ExecStart"])],
            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "STATE_DIRECTORY": str(self.state)},
            stdin=subprocess.DEVNULL, stdout=log.open("ab"), stderr=subprocess.STDOUT,
            preexec_fn=lambda: os.umask(umask), start_new_session=True)
        wait_until(lambda: "morvane-site ready" in log.read_text() or self.process.poll() is not None, timeout=30,
                   message="the website service")
        assert self.process.poll() is None, log.read_text()

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(getattr(__import__("signal"), self.service["KillSignal"]))
        return self.process.wait(int(self.service["TimeoutStopSec"]))


def fetch(url: str) -> tuple[int, bytes]:
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_the_package_alone_carries_a_schedule_from_the_editor_to_every_display(package, desktop, bus, tray_watcher):
    fields = {name: subprocess.run(["dpkg-deb", "-f", str(package), name], capture_output=True, text=True).stdout.strip()
              for name in ("Depends",)}
    # Nothing from outside Debian, and no Node.js module in the package.
    assert "nodejs" not in fields["Depends"] and "libsqlite3-0" in fields["Depends"] and "libpq5" in fields["Depends"], fields["Depends"]
    contents = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True, check=True).stdout
    assert not re.search(r"\.node$|\.mjs$|/node_modules/", contents, re.MULTILINE), contents
    # Another run on this machine may hold the development relay's port for a while.
    try:
        wait_until(lambda: not port_taken(3000) and not port_taken(3001), timeout=180, message="ports 3000 and 3001")
    except AssertionError:
        pytest.fail("127.0.0.1:3000 or 3001, where the installed website listens, is already in use")
    home = new_home("package-site")
    site = browser = run = None
    try:
        done = dpkg("-i", str(package))
        assert done.returncode == 0, done.stdout + done.stderr
        for path in (*SITE_FILES, UNIT, CONFIG):
            assert path.exists(), path
        assert os.path.realpath("/usr/bin/morvane-site") == "/usr/lib/morvane-desktop/site/morvane-site"
        assert unit_service(UNIT)["ExecStart"] == "/usr/bin/morvane-site --config /etc/morvane-site/site.json"
        assert pwd.getpwnam(SITE_USER).pw_shell == "/usr/sbin/nologin"
        # It may hold the database's password.
        config = CONFIG.stat()
        assert (config.st_mode & 0o777, config.st_uid, config.st_gid) == (0o640, 0, pwd.getpwnam(SITE_USER).pw_gid)
        # Enabled as systemd would start it at boot.
        assert ENABLED.is_symlink() and os.readlink(ENABLED).endswith("morvane-site.service")
        verified = subprocess.run(["systemd-analyze", "verify", str(UNIT)], capture_output=True, text=True, timeout=60)
        assert verified.returncode == 0 and "morvane-site" not in verified.stderr, verified.stderr

        site = InstalledSite(UNIT, home / "site.log")
        assert fetch("http://127.0.0.1:3001/healthz") == (200, b'{"status":"ok"}')
        assert (site.state / "relay.db").stat().st_uid == pwd.getpwnam(SITE_USER).pw_uid
        assert (site.state / "relay.db").stat().st_mode & 0o777 == 0o600

        desktop.set_monitors([(1920, 1080, 0, 0), (1280, 1024, 1920, 0)])
        run = Program(desktop, bus, home / "session", MACHINE_FOLDERS, executable=INSTALLED)
        data = run.data_home / "com.brastel.desktop.prototype"
        data.mkdir(parents=True)
        (data / "language-v1.json").write_text('{"schemaVersion":1,"locale":"zh-CN"}')
        run.start()  # the first start writes the state, so the driven one shows posters at once
        wait_until(lambda: (run.state_dir / "state-v1.json").exists(), timeout=30, message="the first state file")
        run.stop()
        _, record = install_browser(run, "morvane-test-browser.desktop")

        with automated_program(run) as session:
            wait_until(lambda: ready_for(run, 1), timeout=60, message="both displays ready")
            pid = run.read_evidence()["pid"]
            assert Path(f"/proc/{pid}/exe").resolve() == INSTALLED
            run._owned = lambda wid: subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], env=desktop.env(),
                                                    capture_output=True, text=True).stdout.strip().endswith(f"= {pid}")
            # The tray's edit item opens the installed website's editor in the user's browser.
            _, items, click = tray_menu(bus, tray_watcher)
            assert items[0][1] == "修改日程"
            click(items[0][0])
            wait_until(record.exists, timeout=15, message="the browser to be started")
            assert record.read_text() == f"{EDITOR_URL}\n"

            with virtual_display() as browser_display, webdriver_service(browser_display) as driver_url, \
                    browser_session(driver_url) as browser:
                browser.navigate(EDITOR_URL)
                browser.execute("localStorage.setItem('morvane.locale.v1', 'zh-CN'); indexedDB.deleteDatabase('morvane-editor');")
                browser.navigate(EDITOR_URL)
                browser.wait_until_true("document.querySelectorAll('.item-row').length === 10", message="the editor")
                # The edit: one more item.
                browser.execute("document.querySelector('.add-button').click();")
                browser.wait_until_true("document.querySelectorAll('.item-row').length === 11", message="the new item")
                # "应用到桌面": the connect link goes to the system, as the browser hands it over.
                browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
                browser.wait_until_true("document.querySelector('.primary-button') && !document.querySelector('.primary-button').disabled",
                                        message="the apply button")
                browser.execute("document.querySelector('.primary-button').click();")
                try:
                    browser.wait_until_true("window.openedLinks.length === 1", message="the connect link")
                except AssertionError:
                    browser.screenshot("package-editor-no-link")
                    raise AssertionError(f"no connect link; the editor says: {browser.execute('return document.body.innerText;')}"
                                         f"\n--- site log ---\n{(home / 'site.log').read_text()[-3000:]}") from None
                link = browser.execute("return window.openedLinks[0];")
                opened = subprocess.run(["gio", "open", link], env={**run.env, "PATH": "/usr/bin:/bin"},
                                        capture_output=True, text=True, timeout=30)
                assert opened.returncode == 0, opened.stderr

                wait_for_text(session, "允许连接这个网站", timeout=20)
                # The user compares the code the website shows with the desktop's, then allows.
                code = browser.execute("const code = document.querySelector('.pairing-code'); return code && code.textContent;")
                assert code, "the editor shows no pairing code"
                wait_for_text(session, code, timeout=10)
                click_element(session, "css selector", ALLOW_BUTTON_SELECTOR)
                wait_for_text(session, PAIRED, timeout=30)
                # Then the desktop's own code, which the editor shows from the keys the relay gave it.
                browser.wait_until_true("document.querySelector('.desktop-code') && document.querySelector('.desktop-code').textContent",
                                        timeout=30, message="the desktop's code in the editor")
                shown = browser.execute("return document.querySelector('.desktop-code').textContent;")
                assert shown == desktop_code(session), "the editor's desktop code differs from the control window's"
                browser.execute("document.querySelector('.desktop-code-match').click();")
                browser.wait_until_true("document.querySelector('.outcome-status')", timeout=90, message="the delivery's outcome")
                assert browser.execute("return document.querySelector('.outcome-status').textContent;").startswith("已应用到桌面")
                browser.screenshot("package-editor-applied")

            evidence = wait_until(lambda: ready_for(run, 2), timeout=30, message="both displays showing the delivery")
            saved = json.loads((run.state_dir / "state-v1.json").read_bytes())
            assert len(saved["snapshot"]["config"]["schedule"]["items"]) == 11
            assert evidence["connectedOrigin"] == "http://localhost:3000"
            close_control_window(run)
            time.sleep(1)
            OUTPUT.mkdir(parents=True, exist_ok=True)
            desktop.screenshot(OUTPUT / "package-delivered.png")
        run = None

        assert site.stop() == 0
        site = None
        assert "relay POST /v1/transactions/" in (home / "site.log").read_text()

        for step in (("-r", PACKAGE), ("--purge", PACKAGE)):
            done = dpkg(*step)
            assert done.returncode == 0, done.stdout + done.stderr
        for path in (*SITE_FILES, UNIT, CONFIG, CONFIG.parent, ENABLED, MASKED, Path("/var/lib/morvane-site"),
                     Path("/usr/lib/morvane-desktop")):
            assert not path.exists() and not path.is_symlink(), path
        with pytest.raises(KeyError):
            pwd.getpwnam(SITE_USER)
    finally:
        if site is not None:
            site.stop()
        if run is not None:
            run.stop()
        dpkg("--purge", PACKAGE)
        shutil.rmtree(home, ignore_errors=True)
