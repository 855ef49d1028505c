"""Headless Wayland compositors for the end-to-end tests: Weston (no layer-shell) and sway
(wlroots, with layer-shell). Each runs in a fresh runtime folder of its own; clients reach
it through the socket's absolute path in WAYLAND_DISPLAY."""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path


def _wait_for(path: Path, process: subprocess.Popen, log: Path, timeout=15.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended at start:\n{log.read_text(errors='replace')}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{process.args[0]} did not open {path}:\n{log.read_text(errors='replace')}")
        time.sleep(0.05)


class Weston:
    """Weston's headless backend: xdg-shell only, no layer-shell. With `xwayland` it also
    starts an X server for X11 clients, as GNOME does."""

    def __init__(self, xwayland: bool = False, width=1280, height=720):
        self.runtime = Path(tempfile.mkdtemp(prefix="morvane-weston-"))
        os.chmod(self.runtime, 0o700)
        self.socket = self.runtime / "wayland-test"
        self.log = self.runtime / "weston.log"
        self.xwayland = xwayland
        self.width, self.height = width, height
        self.process: subprocess.Popen | None = None
        self.x_display = ""

    def start(self) -> "Weston":
        # Pixman draws for real, and --debug offers the screenshot protocol.
        args = ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", f"--socket={self.socket.name}",
                "--idle-time=0", f"--width={self.width}", f"--height={self.height}", f"--log={self.log}"]
        if self.xwayland:
            args.append("--xwayland")
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(self.runtime), "HOME": str(self.runtime)}
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.log.touch()
        _wait_for(self.socket, self.process, self.log)
        if self.xwayland:
            self.x_display = self._wait_for_x_display()
        return self

    def _wait_for_x_display(self, timeout=15.0) -> str:
        # Weston names the display its X server listens on in its log.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(r"xserver listening on display (:\d+)", self.log.read_text(errors="replace"))
            if match:
                return match.group(1)
            time.sleep(0.05)
        raise RuntimeError(f"weston started no X server:\n{self.log.read_text(errors='replace')}")

    def env(self) -> dict:
        return {"WAYLAND_DISPLAY": str(self.socket)}

    def screenshot(self, path: Path) -> None:
        folder = Path(tempfile.mkdtemp(prefix="shot-", dir=self.runtime))
        subprocess.run(["weston-screenshooter"], cwd=folder, timeout=20, check=True, capture_output=True,
                       env={"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(self.runtime),
                            "WAYLAND_DISPLAY": str(self.socket)})
        shot = next(folder.glob("*.png"))
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(shot, path)
        shutil.rmtree(folder, ignore_errors=True)

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


SWAY_USER = "morvane-sway"
SWAY_CONFIG = """\
# A bare desktop: one output to begin with, a solid desktop background under the
# wallpapers (drawn by swaybg on the background layer), no bars, no X server.
output HEADLESS-1 resolution {width}x{height} position 0 0
output * bg {background} solid_color
xwayland disable
default_border none
"""


def _sway_user() -> tuple[int, int] | None:
    """sway refuses to run as root: as root, an unprivileged user of the tests' own runs it."""
    if os.geteuid() != 0:
        return None
    import pwd
    try:
        entry = pwd.getpwnam(SWAY_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", SWAY_USER],
                       check=True)
        entry = pwd.getpwnam(SWAY_USER)
    return entry.pw_uid, entry.pw_gid


class Sway:
    """sway 1.7 with the pixman renderer: layer-shell, outputs added with `create_output`,
    switched off and on, and screenshots with grim. On wlroots' headless backend, or nested in
    another sway (`nested_in`) with two outputs that are windows there: closing such a window
    unplugs the output for real, which sway 1.7 offers no other way to do."""

    BACKGROUND = "#ff00ff"  # what shows wherever no wallpaper covers the output

    def __init__(self, width=1920, height=1080, nested_in: "Sway | None" = None):
        self.runtime = Path(tempfile.mkdtemp(prefix="morvane-sway-"))
        os.chmod(self.runtime, 0o700)
        self.log = self.runtime / "sway.log"
        self.config = self.runtime / "config"
        self.parent = nested_in
        self.first_output = "WL-1" if nested_in else "HEADLESS-1"
        config = SWAY_CONFIG.format(width=width, height=height, background=self.BACKGROUND)
        self.config.write_text(config if nested_in is None else config.replace("output HEADLESS-1", "# output"))
        self.process: subprocess.Popen | None = None
        self.socket: Path | None = None
        self.ipc: Path | None = None

    def start(self) -> "Sway":
        owner = _sway_user()
        preexec = None
        if owner:
            for path in (self.runtime, self.config):
                os.chown(path, *owner)
            uid, gid = owner

            def preexec():  # noqa: F811 - the child drops to the sway user before exec
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(self.runtime), "HOME": str(self.runtime),
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        if self.parent is not None:
            env.update({"WLR_BACKENDS": "wayland", "WLR_WL_OUTPUTS": "2", "WAYLAND_DISPLAY": str(self.parent.socket)})
        with self.log.open("wb") as log:
            self.process = subprocess.Popen(["sway", "-c", str(self.config)], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                            preexec_fn=preexec, cwd=str(self.runtime))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and (self.socket is None or self.ipc is None):
            if self.process.poll() is not None:
                raise RuntimeError(f"sway ended at start:\n{self.log.read_text(errors='replace')}")
            sockets = sorted(self.runtime.glob("wayland-*[0-9]"))
            ipcs = sorted(self.runtime.glob("sway-ipc.*.sock"))
            self.socket = sockets[0] if sockets else None
            self.ipc = ipcs[0] if ipcs else None
            time.sleep(0.05)
        if self.socket is None or self.ipc is None:
            raise RuntimeError(f"sway opened no socket:\n{self.log.read_text(errors='replace')}")
        # The background is drawn once swaybg has mapped its surface.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.colour_at(self.first_output, 10, 10) == self.BACKGROUND:
                return self
            time.sleep(0.1)
        raise RuntimeError("sway drew no desktop background")

    def env(self) -> dict:
        return {"WAYLAND_DISPLAY": str(self.socket), "XDG_CURRENT_DESKTOP": "sway"}

    def msg(self, *command: str, kind: str | None = None):
        args = ["swaymsg", "-s", str(self.ipc)]
        if kind:
            args += ["-t", kind]
        result = subprocess.run([*args, *command], capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise RuntimeError(f"swaymsg {' '.join(command)}: {result.stdout}{result.stderr}")
        return json.loads(result.stdout) if result.stdout.strip() else None

    def close_windows(self, title: str) -> None:
        """Asks the windows with this title to close, as a user would."""
        self.msg(f'[title="{title}"]', "kill")

    def outputs(self) -> list[dict]:
        return [o for o in self.msg(kind="get_outputs") if o.get("active")]

    def add_output(self, width: int, height: int, x: int, y: int) -> str:
        before = {o["name"] for o in self.msg(kind="get_outputs")}
        self.msg("create_output")
        name = next(o["name"] for o in self.msg(kind="get_outputs") if o["name"] not in before)
        self.msg("output", name, "resolution", f"{width}x{height}", "position", str(x), str(y))
        return name

    def set_output(self, name: str, enabled: bool) -> None:
        self.msg("output", name, "enable" if enabled else "disable")

    def unplug(self, name: str) -> None:
        """A nested sway's output goes away: its window in the outer sway is closed."""
        self.parent.msg(f'[title="wlroots - {name}"]', "kill")

    def screenshot(self, output: str, path: Path | None = None) -> bytes:
        shot = subprocess.run(["grim", "-o", output, "-t", "png", "-"], capture_output=True, timeout=20,
                              env={"PATH": "/usr/bin:/bin", "WAYLAND_DISPLAY": str(self.socket),
                                   "XDG_RUNTIME_DIR": str(self.runtime)})
        if shot.returncode != 0:
            raise RuntimeError(f"grim -o {output}: {shot.stderr.decode(errors='replace')}")
        if path is not None:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(shot.stdout)
        return shot.stdout

    def colour_at(self, output: str, x: int, y: int) -> str:
        picture = self.screenshot(output)
        pixel = subprocess.run(["convert", "png:-", "-format", f"%[hex:p{{{x},{y}}}]", "info:-"], input=picture,
                               capture_output=True, timeout=20)
        return "#" + pixel.stdout.decode().strip().lower()[:6]

    def share_of_background(self, output: str) -> float:
        """How much of the output shows the desktop background, not a wallpaper: 0 to 1."""
        picture = self.screenshot(output)
        counted = subprocess.run(
            ["convert", "png:-", "-fuzz", "2%", "-fill", "black", "+opaque", self.BACKGROUND, "-fill", "white",
             "-opaque", self.BACKGROUND, "-format", "%[fx:mean]", "info:-"],
            input=picture, capture_output=True, timeout=20)
        return float(counted.stdout.decode().strip() or "nan")

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)
