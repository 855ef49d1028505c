"""The program in a KDE Plasma 5.27 Wayland session (kwin_wayland's virtual backend, two
1920 x 1080 outputs, plasmashell): one program start, the states a user goes through in
turn, each checked on a screenshot of both outputs. The poster is Plasma's own wallpaper
there, under the desktop's icons."""
from __future__ import annotations

import shutil
import subprocess
import sys
import time

import pytest

from gnome_wayland import region_shares
from kde_wayland import SOCKET, FakeInput, KdeWayland
from program_harness import REPO, Program, new_home, wait_until
from test_x11_desktops import icon_pixels

OUTPUT = REPO / "test-output" / "sessions"
PANEL = 48  # Plasma's panel along the bottom of the first output
OUTPUTS = {"left": (0, 0, 1920, 1080 - PANEL), "right": (1920, 0, 1920, 1080)}
ICON = (0, 0, 160, 200)  # where Plasma's desktop puts the icon of ~/Desktop/notes.txt
ORDINARY_WINDOW = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="one window")
window.set_default_size(360, 160)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


@pytest.fixture(scope="module")
def kde():
    if not shutil.which("plasmashell") or not shutil.which("spectacle"):
        pytest.fail("Plasma is not installed (scripts/setup.sh installs it)")
    session = KdeWayland().start()
    yield session
    session.stop()


class _Bus:
    def __init__(self, address):
        self.address = address


class _NoX:
    display = ""


def ready(run, count):
    evidence = run.read_evidence() or {}
    entries = [d for d in evidence.get("displays", []) if d["label"]]
    good = len(entries) == count and all(d["ready"] and d["error"] is None for d in entries)
    return evidence if good else None


def shot(kde, name):
    return kde.screenshot(OUTPUT / f"kde-wayland-{name}.png")


def paper(picture, output, outputs=OUTPUTS):
    x, y, width, height = outputs[output]
    return region_shares(picture, x, y, width, height)["paper"]


def thumbnail(picture, frame):
    """`frame` of the screenshot as a small grey picture, to compare layouts drawn at
    different sizes."""
    from PIL import Image

    x, y, width, height = frame
    return Image.open(picture).convert("L").crop((x, y, x + width, y + height)).resize((64, 36))


def difference(a, b) -> float:
    """The mean difference (0 to 1) of two thumbnails: about 0.002 for one poster drawn at two
    sizes, 0.06 for it cropped to two thirds."""
    return sum(abs(p - q) for p, q in zip(a.getdata(), b.getdata())) / (255 * 64 * 36)


def backdrop_is_poster(picture, output):
    """In Overview and Present Windows the desktop window is the blurred, lightened backdrop;
    a poster shown as a window tile leaves the backdrop to Plasma's dark default wallpaper.
    Judged on the strips along the output's left and right edges, where no tile reaches."""
    x, y, width, height = OUTPUTS[output]
    return min(region_shares(picture, x, y, 120, height)["light"],
               region_shares(picture, x + width - 120, y, 120, height)["light"])


def strip_change(before, after, frame) -> float:
    """The share of `frame` that differs between two screenshots."""
    from PIL import Image, ImageChops

    x, y, width, height = frame
    first, second = (Image.open(path).convert("L").crop((x, y, x + width, y + height)) for path in (before, after))
    changed = ImageChops.difference(first, second).point(lambda value: 255 if value > 16 else 0)
    return sum(1 for value in changed.getdata() if value) / (width * height)


def assert_posters(kde, name, outputs=("left", "right"), timeout=20):
    last = {}

    def shown():
        picture = shot(kde, name)
        last.update({output: paper(picture, output) for output in outputs})
        return all(share > 0.5 for share in last.values())
    try:
        wait_until(shown, timeout=timeout, interval=1.0, message=f"the posters in {name}")
    except AssertionError as error:
        raise AssertionError(f"{error}: {last}") from None


def test_kde_wayland_session(kde):
    env = kde.program_env()
    run = Program(_NoX(), _Bus(kde.bus.address), new_home("kde-wl"), env)
    run.env.pop("DISPLAY", None)
    run.start()
    try:
        evidence = wait_until(lambda: ready(run, 2), timeout=60, message="both outputs ready")
        assert evidence["desktopBackend"] == "wayland-layer-shell"
        for display in evidence["displays"]:
            native = display["native"]
            assert native["placement"] == "desktop-picture" and native["pictureSetting"] == "org.kde.PlasmaShell"
            assert native["ignoresMouseEvents"] and native["pictureError"] is None
        ids = sorted(d["id"] for d in evidence["displays"])
        assert_posters(kde, "start")
        # Plasma's desktop icons are drawn over the poster.
        wait_until(lambda: icon_pixels(shot(kde, "icons"), ICON) > 800, timeout=20,
                   message="the desktop's icon over the poster")

        # The tray item, in Plasma's system tray.
        wait_until(lambda: "/org/ayatana/NotificationItem/morvane_desktop" in kde.tray_items(), timeout=30,
                   message=f"the tray item among {kde.tray_items()}")

        # Overview and Present Windows: the posters are the backdrop, no window tiles.
        for effect in ("Overview", "Expose"):
            kde.shortcut(effect)
            time.sleep(2)
            picture = shot(kde, effect.lower())
            kde.shortcut(effect)
            time.sleep(1.5)
            assert backdrop_is_poster(picture, "right") > 0.8, f"a poster tile in {effect}"
        assert_posters(kde, "after-effects")
        wait_until(lambda: icon_pixels(shot(kde, "icons-after-effects"), ICON) > 800, timeout=20,
                   message="the desktop's icon over the poster after the effects")

        # The window switcher held open (Alt held after Alt+Tab, pressed through KWin's fake
        # input) beside an ordinary window: that window is an entry, no window of the program
        # but its control window is, and the posters stay seen beside the switcher and after it.
        window = subprocess.Popen([sys.executable, "-c", ORDINARY_WINDOW], env={**kde.env(), "GDK_BACKEND": "wayland"},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: any(w["caption"] == "one window" for w in kde.windows()), timeout=20,
                       message="the ordinary window")
            time.sleep(1)
            before = shot(kde, "switcher-before")
            keys = FakeInput(kde.runtime_dir / SOCKET)
            try:
                keys.key(FakeInput.LEFT_ALT, True)
                keys.key(FakeInput.TAB, True)
                keys.key(FakeInput.TAB, False)
                time.sleep(1.5)
                picture = shot(kde, "switcher")
                listed = kde.windows()
            finally:
                keys.key(FakeInput.LEFT_ALT, False)
                keys.close()
        finally:
            window.terminate()
            window.wait(5)
        # KWin's switcher runs down the left edge of the first output.
        assert strip_change(before, picture, (0, 0, 240, 1080 - PANEL)) > 0.3, f"no switcher opened ({picture})"
        entries = [w["caption"] for w in listed if not (w["skipSwitcher"] or w["desktop"] or w["dock"])]
        assert "one window" in entries, listed
        program = [w for w in listed if "morvane" in w["resourceClass"].lower()]
        # Desktop windows are no entries (KWin offers the desktop as one only when no window is open).
        assert all(w["caption"] == "Morvane Desktop" or w["desktop"] or (w["skipSwitcher"] and w["skipTaskbar"])
                   for w in program), program
        assert paper(picture, "right") > 0.5, f"the poster beside the switcher ({picture})"
        assert_posters(kde, "after-switcher")
        wait_until(lambda: icon_pixels(shot(kde, "icons-after-switcher"), ICON) > 800, timeout=20,
                   message="the desktop's icon over the poster after the switcher")

        # Show Desktop leaves the posters in place.
        kde.shortcut("Show Desktop")
        time.sleep(1.5)
        assert_posters(kde, "show-desktop", timeout=5)
        kde.shortcut("Show Desktop")

        # The other virtual desktop has them too.
        kde.dbus("org.kde.KWin", "/KWin", "org.kde.KWin.setCurrentDesktop", "2")
        time.sleep(1)
        assert "2" in kde.dbus("org.kde.KWin", "/KWin", "org.kde.KWin.currentDesktop")
        assert_posters(kde, "desktop-2")
        kde.dbus("org.kde.KWin", "/KWin", "org.kde.KWin.setCurrentDesktop", "1")

        # The second output switched off and on: its poster comes back under the same identity.
        kscreen = ["kscreen-doctor"]
        subprocess.run([*kscreen, "output.Virtual-1.disable"], env=kde.env(), capture_output=True, timeout=30)
        wait_until(lambda: ready(run, 1), timeout=30, message="one output after switching off")
        subprocess.run([*kscreen, "output.Virtual-1.enable"], env=kde.env(), capture_output=True, timeout=30)
        evidence = wait_until(lambda: ready(run, 2), timeout=60, message="both outputs after switching on")
        assert sorted(d["id"] for d in evidence["displays"]) == ids
        assert_posters(kde, "replug")
        before = thumbnail(shot(kde, "before-scale"), OUTPUTS["right"])

        # The second output at scale 1.5: 1280 x 720 logical. The page lays out at that size
        # (the evidence is not ready until it reports it) and the poster fills the output.
        subprocess.run([*kscreen, "output.Virtual-1.scale.1.5"], env=kde.env(), capture_output=True, timeout=30)

        def scaled():
            evidence = ready(run, 2)
            if not evidence:
                return None
            right = next(d for d in evidence["displays"] if d["x"] == 1920)
            return evidence if (right["width"], right["report"]["width"], right["report"]["height"]) == (1280, 1280, 720) else None
        wait_until(scaled, timeout=30, message="the poster laid out at the new scale")
        # Spectacle takes the screen at the highest scale: every logical pixel is 1.5 there.
        scaled_outputs = {"left": (0, 0, 2880, int((1080 - PANEL) * 1.5)), "right": (2880, 0, 1920, 1080)}
        last = {}

        def filled():
            picture = shot(kde, "scale")
            last["paper"] = paper(picture, "right", scaled_outputs)
            last["difference"] = difference(thumbnail(picture, scaled_outputs["right"]), before)
            return last["paper"] > 0.5 and last["difference"] < 0.02
        try:
            wait_until(filled, timeout=20, interval=1.0, message="the poster filling the scaled output")
        except AssertionError as error:
            raise AssertionError(f"{error}: {last}") from None
        assert paper(OUTPUT / "kde-wayland-scale.png", "left", scaled_outputs) > 0.5

        # Quitting puts the user's wallpaper back (Plasma's default picture, no sand paper).
        assert run.alive()
        run.stop()
        wait_until(lambda: paper(shot(kde, "quit"), "right", scaled_outputs) < 0.1, timeout=20, interval=1.0,
                   message="Plasma's own wallpaper back after quitting")
    finally:
        print(run.output()[-4000:])
        run.stop()
