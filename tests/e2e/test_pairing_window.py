"""The control window under a window manager while a website pairs: it comes forward over the
browser the link came from, and once the user has allowed or declined the website it makes
way for that browser again, still shown with its answer. Openbox manages a virtual desktop of
this module's own; the browser is a plain window of the test, active when the link comes."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from Xlib import X, display as xdisplay, protocol

from delivery_peer import ALLOW_BUTTON, click_button, open_delivery_path, wait_for_text
from program_harness import OUTPUT, VirtualDesktop, close_window, wait_until

INPUT_HINT = 1  # WM_HINTS flag: the input field is set
PAIRED = "已连接。回到网站即可一键应用。"
DECLINED = "已取消连接。"
DECLINE_BUTTON = "取消连接"


class Screen:
    """What the window manager says about its windows, read afresh each time."""

    def __init__(self, desktop):
        self.x = xdisplay.Display(desktop.display)
        self.root = self.x.screen().root

    def _atom(self, name):
        return self.x.intern_atom(name)

    def _windows(self, name):
        value = self.root.get_full_property(self._atom(name), X.AnyPropertyType)
        return list(value.value) if value else []

    def stacking(self):
        """The managed windows, bottom first."""
        return self._windows("_NET_CLIENT_LIST_STACKING")

    def active(self):
        found = self._windows("_NET_ACTIVE_WINDOW")
        return found[0] if found else None

    def control_window(self, pid):
        for wid in self._windows("_NET_CLIENT_LIST"):
            window = self.x.create_resource_object("window", wid)
            try:
                owner = window.get_full_property(self._atom("_NET_WM_PID"), X.AnyPropertyType)
                name = window.get_full_property(self._atom("_NET_WM_NAME"), X.AnyPropertyType)
                if owner and owner.value[0] == pid and name and name.value == b"Morvane Desktop":
                    return wid
            except Exception:
                continue
        return None

    def shown(self, wid):
        return self.x.create_resource_object("window", wid).get_attributes().map_state == X.IsViewable

    def above(self, upper, lower):
        order = self.stacking()
        return upper in order and lower in order and order.index(upper) > order.index(lower)

    def ask(self, wid, message, *data):
        event = protocol.event.ClientMessage(window=self.x.create_resource_object("window", wid),
                                             client_type=self._atom(message), data=(32, [*data] + [0] * (5 - len(data))))
        self.root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.x.sync()

    def open_browser(self):
        """A browser-sized window over the first monitor, where the control window comes up too."""
        window = self.root.create_window(0, 0, 1920, 1040, 0, self.x.screen().root_depth,
                                         background_pixel=self.x.screen().white_pixel)
        window.set_wm_name("Editor - Browser")
        window.set_wm_class("browser", "Browser")
        window.set_wm_hints(flags=INPUT_HINT, input=1)
        window.change_property(self._atom("_NET_WM_NAME"), self._atom("UTF8_STRING"), 8, b"Editor - Browser")
        window.map()
        self.x.sync()
        return window.id

    def close(self):
        self.x.close()


@pytest.fixture(scope="module")
def managed_desktop():
    workdir = Path(tempfile.mkdtemp(prefix="morvane-openbox-"))
    desktop = VirtualDesktop(workdir).start()
    home = workdir / "home"
    home.mkdir()
    log = (workdir / "openbox.log").open("wb")
    manager = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, **desktop.env(), "HOME": str(home)},
                               stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        screen = Screen(desktop)
        wait_until(lambda: screen._windows("_NET_SUPPORTING_WM_CHECK"), timeout=15, message="openbox to manage the screen")
        screen.close()
        yield desktop
    finally:
        manager.terminate()
        manager.wait(10)
        log.close()
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture(scope="module")
def path(managed_desktop, request):
    with open_delivery_path(managed_desktop, request, "pairing-window") as opened:
        yield opened


def comes_forward_over(screen, path, browser):
    """A new offer's link, as the browser hands it to the system: the control window stands over
    the browser with the offer, in the first monitor's bottom-left corner."""
    offer = path.browser.call("pair")
    later = path.run.later_start(offer["link"])
    assert later.returncode == 0, later.stderr
    wait_for_text(path.session, offer["code"], timeout=15)
    pid = path.run.read_evidence()["pid"]
    control = wait_until(lambda: screen.control_window(pid) if screen.control_window(pid) and
                         screen.shown(screen.control_window(pid)) else None, timeout=10,
                         message="the control window to be shown")
    wait_until(lambda: screen.above(control, browser), timeout=10,
               message=f"the control window over the browser (stacking {screen.stacking()}, control {control})")
    return control


def makes_way_for(screen, path, browser, control, name):
    wait_until(lambda: screen.above(browser, control) and screen.active() == browser, timeout=10,
               message=f"the browser back in front (stacking {screen.stacking()}, active {screen.active()}, "
                       f"browser {browser}, control {control})")
    # Still shown, behind, with its answer: the user finds it there.
    assert screen.shown(control)
    OUTPUT.mkdir(parents=True, exist_ok=True)
    path.run.desktop.screenshot(OUTPUT / f"pairing-window-{name}.png")


def test_the_control_window_makes_way_for_the_browser_once_the_website_is_allowed_or_declined(path):
    screen = Screen(path.run.desktop)
    try:
        pid = path.run.read_evidence()["pid"]
        # The user had closed the control window and works in the browser.
        started = wait_until(lambda: screen.control_window(pid), timeout=30, message="the control window")
        close_window(path.run.desktop, hex(started))
        wait_until(lambda: not screen.shown(started), timeout=15, message="the control window to hide")
        browser = screen.open_browser()
        wait_until(lambda: browser in screen.stacking(), timeout=10, message="the browser to be managed")
        screen.ask(browser, "_NET_ACTIVE_WINDOW", 2, X.CurrentTime, 0)
        wait_until(lambda: screen.active() == browser, timeout=10, message="the browser to be active")

        control = comes_forward_over(screen, path, browser)
        click_button(path.session, ALLOW_BUTTON)
        wait_for_text(path.session, PAIRED, timeout=20)
        makes_way_for(screen, path, browser, control, "allowed")

        # A second website's offer, declined: the same.
        control = comes_forward_over(screen, path, browser)
        click_button(path.session, DECLINE_BUTTON)
        wait_for_text(path.session, DECLINED, timeout=10)
        makes_way_for(screen, path, browser, control, "declined")
    finally:
        screen.close()
