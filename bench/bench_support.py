"""What the benchmarks share: CPU and memory of process trees, the drawing mode of WebKit web
processes, WebKitWebDriver and MiniBrowser viewers in the program's own drawing mode, X input
focus and a window that covers one monitor, the pages the program carries, and the machine's
load printed beside every figure."""

from __future__ import annotations

import contextlib
import os
import socket
import statistics
import subprocess
import sys
import time
import urllib.error
from pathlib import Path
from typing import Iterator

REPO = Path(__file__).resolve().parents[1]
for folder in ("scripts", "tests/e2e", "tests/webkit"):
    if str(REPO / folder) not in sys.path:
        sys.path.insert(0, str(REPO / folder))

from Xlib import X, Xatom, display as xdisplay  # noqa: E402

from harness import MINIBROWSER, Browser, stop_process  # noqa: E402
from program_harness import wait_until  # noqa: E402
from webdriver_client import Session, request  # noqa: E402

WEBDRIVER = "/usr/bin/WebKitWebDriver"

# The program sets WebKit's hardware acceleration policy to "never". MiniBrowser has no option
# for that policy; this variable puts its views in the same non-composited drawing mode.
PROGRAM_DRAWING_ENV = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}

# The program's web processes allocate with the C library's malloc, its mmap threshold held
# at 128 KiB (it sets these variables for them); "webkit" leaves WebKit's own allocator in place.
ALLOCATORS = ("program", "webkit")
PROGRAM_ALLOCATOR_ENV = {"Malloc": "1", "MALLOC_MMAP_THRESHOLD_": "131072"}

# A view counts as active when its window has the X input focus; "inactive" takes the focus
# away from every window, as on a desktop where the user works in another program.
VIEW_STATES = ("active", "inactive")


# ----------------------------------------------------------------------------- processes


def children_map() -> dict[int, list[int]]:
    found: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        found.setdefault(ppid, []).append(int(entry.name))
    return found


def tree(root: int) -> list[int]:
    """root and every process under it."""
    kids = children_map()
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(kids.get(pid, []))
    return found


def stat_fields(pid: int) -> list[str]:
    """The fields of /proc/PID/stat after the name: index 0 is the state, 11 and 12 utime and stime."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def comm(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except (FileNotFoundError, ProcessLookupError):
        return "?"


def cpu_seconds(pid: int, with_reaped_children: bool = False) -> float:
    fields = stat_fields(pid)
    ticks = int(fields[11]) + int(fields[12])
    if with_reaped_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


class TreeUsage:
    """CPU seconds of process trees between two samples. A process that ends in between is
    still counted through its parent's cutime and cstime once reaped."""

    def __init__(self, roots: list[int]):
        self.roots = roots
        self.start = self._sample()

    def _sample(self) -> dict[int, float]:
        sample = {}
        for root in self.roots:
            for pid in tree(root):
                try:
                    sample[pid] = cpu_seconds(pid, pid in self.roots)
                except (FileNotFoundError, ProcessLookupError):
                    pass
        return sample

    def finish(self) -> tuple[float, dict[int, float]]:
        end = self._sample()
        per_process = {pid: end[pid] - self.start.get(pid, 0.0) for pid in end}
        return sum(per_process.values()), per_process


def memory_kib(pids: list[int]) -> tuple[int, int]:
    """(PSS, RSS) summed over the processes, in KiB."""
    pss = rss = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return pss, rss


def describe(per_process: dict[int, float]) -> str:
    by_name: dict[str, list[float]] = {}
    for pid, seconds in per_process.items():
        by_name.setdefault(comm(pid), []).append(seconds)
    return ", ".join(f"{name} x{len(values)} {sum(values):.2f} s" +
                     (f" ({' + '.join(f'{value:.2f}' for value in sorted(values, reverse=True))})" if len(values) > 1 else "")
                     for name, values in sorted(by_name.items(), key=lambda item: -sum(item[1])))


def web_processes(pids: list[int]) -> list[int]:
    return [pid for pid in pids if comm(pid) == "WebKitWebProces"]


def drawing_mode(pids: list[int]) -> str:
    """"composited" when a web process among pids runs WebKit's threaded compositor (a thread
    whose name holds "Composit"), else "non-composited"; observed, not assumed."""
    for pid in web_processes(pids):
        for task in Path(f"/proc/{pid}/task").glob("*/comm"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                if "Composit" in task.read_text():
                    return "composited"
    return "non-composited"


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


def ratio(value: float, reference: float) -> float:
    return value / reference if reference > 0 else float("inf")


def load() -> str:
    """The machine's load averages, printed beside figures: other work on a shared machine
    moves absolute figures, less so ratios against a reference measured in the same run."""
    one, five, fifteen = os.getloadavg()
    return f"load {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


# ----------------------------------------------------------------------------- pages


def extract_pages(program: Path, folder: Path) -> Path:
    """The pages exactly as the program carries them (its gresource), so a viewer shows the
    same page bytes as the program under test."""
    folder.mkdir(parents=True, exist_ok=True)
    listing = subprocess.run(["gresource", "list", str(program)], capture_output=True, text=True, check=True).stdout
    for resource in listing.split():
        if "/pages/" in resource:
            (folder / resource.rsplit("/", 1)[1]).write_bytes(
                subprocess.run(["gresource", "extract", str(program), resource], capture_output=True, check=True).stdout)
    if not (folder / "wallpaper.html").exists():
        raise RuntimeError(f"no wallpaper page among the resources of {program}")
    return folder


def with_head_scripts(page: str, *scripts: str) -> str:
    """The page with scripts placed first in its head, so they run before the page's own."""
    head = page.index("<head>") + len("<head>")
    return page[:head] + "".join(scripts) + page[head:]


def pinned_clock(hour: int, minute: int, still: bool = False) -> str:
    """A script that sets the page's clock to hour:minute today. Live, the clock runs on from
    there; still, it stays at that instant, so nothing the poster shows ever changes while
    everything else (timers, reports) runs as usual."""
    return f"""<script>
(() => {{
  const RealDate = Date;
  const target = new RealDate();
  target.setHours({hour}, {minute}, 0, 0);
  const offset = target.getTime() - RealDate.now();
  const frozen = target.getTime();
  const now = {'() => frozen' if still else '() => RealDate.now() + offset'};
  class PinnedDate extends RealDate {{
    constructor(...args) {{ if (args.length === 0) super(now()); else super(...args); }}
    static now() {{ return now(); }}
  }}
  window.Date = PinnedDate;
}})();
</script>"""


# ----------------------------------------------------------------------------- WebKit


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriverProcess:
    """WebKitWebDriver on a free port, in its own process group; ended by its own id."""

    def __init__(self, env: dict, log: Path):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen([WEBDRIVER, f"--port={self.port}", "--host=local"], env=env,
                                        stdout=log.open("ab"), stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(self._answers, timeout=20, message="WebKitWebDriver")

    def _answers(self) -> bool:
        try:
            request(self.base, "GET", "/status", timeout=2)
            return True
        except (urllib.error.URLError, OSError):
            return False

    def browsers(self) -> list[int]:
        """The browser processes it started (their own trees hold the web processes)."""
        return [pid for pid in tree(self.process.pid) if pid != self.process.pid and
                Path(f"/proc/{pid}/stat").exists() and stat_fields(pid)[1] == str(self.process.pid)]

    def stop(self) -> None:
        stop_process(self.process, grace=10)


def program_driver(run) -> WebDriverProcess:
    """WebKitWebDriver set to start `run`'s program (a program_harness.Program) under automation.
    An earlier start's evidence file names that start's pid and shows its displays ready, so it
    is removed first: readiness and the pid are then the driven program's own."""
    (run.evidence_dir / "current.json").unlink(missing_ok=True)
    return WebDriverProcess({**run.env, "MORVANE_AUTOMATION": "1"}, run.log)


def viewer_environment(display: str, extra: dict[str, str] | None = None, allocator: str = "program") -> dict[str, str]:
    """MiniBrowser on `display` in the program's drawing mode, with the program's allocator or
    WebKit's own."""
    env = {**os.environ, "DISPLAY": display, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", **PROGRAM_DRAWING_ENV,
           **(extra or {})}
    env.pop("WAYLAND_DISPLAY", None)
    for name in PROGRAM_ALLOCATOR_ENV:
        env.pop(name, None)
    if allocator == "program":
        env.update(PROGRAM_ALLOCATOR_ENV)
    return env


class Viewer:
    """One bare MiniBrowser window under its own WebKitWebDriver (the driver runs one session
    at a time), in the program's drawing mode."""

    def __init__(self, display: str, log: Path, extra_env: dict[str, str] | None = None, allocator: str = "program"):
        self.display = display
        self.driver = WebDriverProcess(viewer_environment(display, extra_env, allocator), log)
        self.browser: Browser | None = None
        try:
            started = Session.start(self.driver.base, {"webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]}})
            self.browser = Browser(started.base_url, started.session_id, started.capabilities)
            self.browser.set_script_timeout(60)
            roots = self.driver.browsers()
            if len(roots) != 1:
                raise RuntimeError(f"expected one MiniBrowser process, found {roots}")
            self.pid = roots[0]
        except BaseException:
            self.close()
            raise

    def open(self, url: str, size: tuple[int, int]) -> Browser:
        self.browser.navigate(url)
        self.browser.set_viewport_size(*size)
        return self.browser

    def processes(self) -> list[int]:
        return tree(self.pid)

    def set_view_state(self, state: str) -> bool:
        """Gives this viewer's window the X input focus (active) or takes it from every window
        (inactive); returns whether the page then has the focus."""
        if state == "active":
            with x_connection(self.display) as connection:
                connection.set_input_focus(top_level_of(connection, self.pid), X.RevertToParent, X.CurrentTime)
                connection.sync()
        else:
            no_input_focus(self.display)
        time.sleep(0.3)
        return self.has_focus()

    def has_focus(self) -> bool:
        return bool(self.browser.execute("return document.hasFocus();"))

    def close(self) -> None:
        if self.browser is not None:
            with contextlib.suppress(Exception):
                self.browser.quit()
        self.driver.stop()


# ----------------------------------------------------------------------------- X11


@contextlib.contextmanager
def x_connection(display: str) -> Iterator[xdisplay.Display]:
    connection = xdisplay.Display(display)
    try:
        yield connection
    finally:
        connection.close()


def no_input_focus(display: str) -> None:
    """No window holds the X input focus, as on a desktop where the user works in another
    program, and no window gets it by sitting under the pointer."""
    with x_connection(display) as connection:
        connection.set_input_focus(X.NONE, X.RevertToNone, X.CurrentTime)
        connection.sync()


def top_level_of(connection: xdisplay.Display, pid: int):
    """The viewable top-level window that process `pid` owns (_NET_WM_PID)."""
    pid_atom = connection.intern_atom("_NET_WM_PID")
    for window in connection.screen().root.query_tree().children:
        owner = window.get_full_property(pid_atom, X.AnyPropertyType)
        if owner and owner.value[0] == pid and window.get_attributes().map_state == X.IsViewable:
            return window
    raise RuntimeError(f"process {pid} has no viewable window")


class CoverWindow:
    """Another program's full-screen window on one monitor: a plain opaque top-level exactly
    the monitor's size, asking to be full-screen (_NET_WM_STATE_FULLSCREEN) the way a client
    does before it maps, mapped on top of everything."""

    def __init__(self, display: str, bounds: tuple[int, int, int, int]):
        self.connection = xdisplay.Display(display)
        x, y, width, height = bounds
        screen = self.connection.screen()
        self.window = screen.root.create_window(x, y, width, height, 0, screen.root_depth, X.InputOutput,
                                                X.CopyFromParent, background_pixel=screen.black_pixel,
                                                event_mask=X.ExposureMask | X.StructureNotifyMask)
        self.window.set_wm_name("bench cover")
        self.window.set_wm_class("bench-cover", "BenchCover")
        self.window.set_wm_normal_hints(flags=0b1111, x=x, y=y, width=width, height=height)  # USPosition|USSize|PPosition|PSize
        self.window.change_property(self.connection.intern_atom("_NET_WM_STATE"), Xatom.ATOM, 32,
                                    [self.connection.intern_atom("_NET_WM_STATE_FULLSCREEN")])
        self.window.change_property(self.connection.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
        self.window.map()
        self.window.configure(stack_mode=X.Above)
        self.connection.sync()

    def close(self) -> None:
        self.window.unmap()
        self.window.destroy()
        self.connection.sync()
        self.connection.close()
