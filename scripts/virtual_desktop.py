#!/usr/bin/env python3
"""A virtual X desktop with several monitors: Xorg with the dummy video driver.

Used by the run script on machines without a display and by the end-to-end tests.
As a command: `virtual_desktop.py start DIR` starts one (1920x1080 beside 1280x1024),
prints its display name and writes its process id to DIR/xorg.pid.
"""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

XORG_CONF = """\
Section "ServerFlags"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 5120 2160
  EndSubSection
EndSection
"""

# Modelines for sizes the dummy driver does not list by itself.
MODELINES = {
    (1280, 1024): "108.88 1280 1360 1496 1712 1024 1025 1028 1060 -hsync +vsync",
    (1920, 1080): "173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync",
    (1280, 720): "74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync",
}

TWO_MONITORS = [(1920, 1080, 0, 0), (1280, 1024, 1920, 0)]


def xorg_binary() -> str:
    for candidate in ("/usr/lib/xorg/Xorg", shutil.which("Xorg") or ""):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("Xorg is not installed (xserver-xorg-core, xserver-xorg-video-dummy)")


def free_display() -> int:
    for number in range(40, 200):
        if not Path(f"/tmp/.X{number}-lock").exists() and not Path(f"/tmp/.X11-unix/X{number}").exists():
            return number
    raise RuntimeError("no free X display number")


class VirtualDesktop:
    def __init__(self, workdir: Path):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.number = -1
        self.process: subprocess.Popen | None = None
        self.added_modes: set[tuple[str, str]] = set()

    @property
    def display(self) -> str:
        return f":{self.number}"

    def env(self) -> dict[str, str]:
        return {**os.environ, "DISPLAY": self.display}

    def start(self, monitors=TWO_MONITORS) -> "VirtualDesktop":
        conf = self.workdir / "dummy.conf"
        conf.write_text(XORG_CONF)
        for _ in range(5):
            self.number = free_display()
            log = self.workdir / f"xorg-{self.number}.log"
            self.process = subprocess.Popen(
                # No screen saver: nobody types here, and a blanked desktop hides every poster.
                [xorg_binary(), self.display, "-config", str(conf), "-noreset", "-nolisten", "tcp", "-s", "0",
                 "-logfile", str(log)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                start_new_session=True)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and self.process.poll() is None:
                if self.xrandr("--query", check=False).returncode == 0:
                    self.set_monitors(monitors)
                    return self
                time.sleep(0.1)
            self.stop()
        raise RuntimeError(f"Xorg did not start; see {self.workdir}")

    def xrandr(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run(["xrandr", *args], env=self.env(), capture_output=True, text=True, check=check)

    def mode_for(self, output: str, width: int, height: int) -> str:
        name = f"{width}x{height}_m"
        if (width, height) not in MODELINES:
            return f"{width}x{height}"
        if (output, name) not in self.added_modes:
            self.xrandr("--newmode", name, *MODELINES[(width, height)].split(), check=False)
            self.xrandr("--addmode", output, name)
            self.added_modes.add((output, name))
        return name

    def set_monitors(self, monitors, refresh: bool = True) -> None:
        """monitors: (width, height, x, y) per output DUMMY0.. in order; None switches one off.

        Without `refresh` the change is made by xrandr alone, as on a desktop without an
        environment that asks for the active monitors afterwards."""
        args: list[str] = []
        for index, monitor in enumerate(monitors):
            output = f"DUMMY{index}"
            if monitor is None:
                args += ["--output", output, "--off"]
                continue
            width, height, x, y = monitor
            args += ["--output", output, "--mode", self.mode_for(output, width, height), "--pos", f"{x}x{y}"]
            if index == 0:
                args.append("--primary")
        self.xrandr(*args)
        if not refresh:
            return
        # The server refreshes its list of monitors only when asked for the active ones;
        # until then clients that read the cached list (GDK does) see the old layout.
        self.xrandr("--listmonitors")

    def screenshot(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".part.png")
        subprocess.run(["import", "-window", "root", str(tmp)], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp, path)

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] != "start":
        print(__doc__, file=sys.stderr)
        return 2
    desktop = VirtualDesktop(Path(argv[2])).start()
    (Path(argv[2]) / "xorg.pid").write_text(str(desktop.process.pid))
    print(desktop.display)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
