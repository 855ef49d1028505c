"""What a test's programs see of the machine: only what the test sets up. A private bus that
starts no service by itself, the system's data and configuration folders without its
applications, MIME associations or autostart entries, and none of the desktop session the
tests happen to be started from. Otherwise a browser, a panel or a screen saver installed on
the machine answers in place of the test's own stand-ins."""
from __future__ import annotations

import functools
import os
import subprocess
import tempfile
from pathlib import Path

# A session bus of the stock configuration's rules, but without its service folders (the bus
# starts nothing on demand) and without the machine's own additions to that configuration.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# What of the system's data folders stays out of sight: the installed applications (and the
# MIME associations kept beside them) and the session services a bus could start.
HIDDEN_DATA = {"applications", "dbus-1"}

# Variables of the desktop session the tests may be started from, which would steer a
# program to that session's display, compositor, buses, desktop, theme, input method, browser
# or proxy (the tests' servers are all on this machine).
SESSION_VARIABLES = ("WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                     "XDG_SESSION_TYPE", "XDG_SESSION_ID", "DESKTOP_SESSION", "GDK_BACKEND", "GNOME_DESKTOP_SESSION_ID",
                     "KDE_FULL_SESSION", "SESSION_MANAGER", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                     "DBUS_SYSTEM_BUS_ADDRESS", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
                     "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_ACTIVATION_TOKEN",
                     "DESKTOP_STARTUP_ID", "GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID",
                     "GTK_THEME", "GTK_MODULES", "GTK_IM_MODULE", "QT_IM_MODULE", "XMODIFIERS", "GDK_SCALE",
                     "GDK_DPI_SCALE", "GSETTINGS_BACKEND", "BROWSER", "http_proxy", "https_proxy", "all_proxy",
                     "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")

# No system bus unless a test sets one up (logind's stand-in): the program runs without one.
NO_SYSTEM_BUS = "unix:path=/nonexistent/morvane-test-no-system-bus"


@functools.cache
def _config_file() -> Path:
    path = Path(tempfile.mkdtemp(prefix="morvane-bus-")) / "session.conf"
    path.write_text(BUS_CONFIG)
    return path


class SessionBus:
    """A private D-Bus bus daemon that starts no service of its own accord."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={_config_file()}", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)


@functools.cache
def system_folders() -> dict[str, str]:
    """XDG_DATA_DIRS and XDG_CONFIG_DIRS for tests: /usr/share as links to all it holds but
    HIDDEN_DATA (schemas, MIME types, icons and the like stay), an empty configuration folder."""
    root = Path(tempfile.mkdtemp(prefix="morvane-system-"))
    share = root / "share"
    share.mkdir()
    for entry in Path("/usr/share").iterdir():
        if entry.name not in HIDDEN_DATA:
            (share / entry.name).symlink_to(entry)
    config = root / "config"
    config.mkdir()
    return {"XDG_DATA_DIRS": str(share), "XDG_CONFIG_DIRS": str(config)}


# The machine's own folders, for the tests of what the installed package registers there.
MACHINE_FOLDERS = {"XDG_DATA_DIRS": "/usr/local/share:/usr/share", "XDG_CONFIG_DIRS": "/etc/xdg"}


def private_environment(home: Path, **extra: str) -> dict[str, str]:
    """os.environ without the desktop session's variables, with `home` as HOME and the folders
    under it (made here), the system folders above, settings in memory and no system bus;
    then `extra`."""
    env = {name: value for name, value in os.environ.items() if name not in SESSION_VARIABLES}
    home = Path(home)
    folders = {"XDG_DATA_HOME": home / "data", "XDG_CONFIG_HOME": home / "config",
               "XDG_CACHE_HOME": home / "cache", "XDG_STATE_HOME": home / "state-home"}
    for path in folders.values():
        path.mkdir(parents=True, exist_ok=True)
    env.update({name: str(path) for name, path in folders.items()})
    # Settings (GSettings) start from their defaults and stay in the process: the machine's
    # own (dconf's system databases, a proxy set for the desktop) are not read.
    env.update(HOME=str(home), DBUS_SYSTEM_BUS_ADDRESS=NO_SYSTEM_BUS, GSETTINGS_BACKEND="memory", **system_folders())
    env.update(extra)
    return env
