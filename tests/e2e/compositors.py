"""Headless Wayland compositors for the end-to-end tests: Weston (no layer-shell) and sway
(wlroots, with layer-shell). Each runs in a fresh runtime folder of its own; clients reach
it through the socket's absolute path in WAYLAND_DISPLAY."""
from __future__ import annotations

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
        args = ["weston", "--backend=headless-backend.so", f"--socket={self.socket.name}", "--idle-time=0",
                f"--width={self.width}", f"--height={self.height}", f"--log={self.log}"]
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

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)
