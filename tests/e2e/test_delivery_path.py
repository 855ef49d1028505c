"""A schedule from the website to every display: the real program on the virtual two-monitor
desktop, the development relay, and the editor's own pairing and delivery steps run in Node.
The link reaches the program through a second start, the user allows the website with the
control window's button, and every delivery is answered with a receipt the browser side
verifies. One program and one relay serve the whole file; the tests run in order."""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from delivery_peer import (
    ALLOW_BUTTON, DISCONNECT_BUTTON, PROGRAM_RELAY_PORT, WEBSITE_ORIGIN, BrowserSide, RelayFront,
    build_dev_services, button_enabled, click_button, free_port, page_text, port_taken, start_relay,
    wait_for_text,
)
from program_harness import (
    OUTPUT, Program, SessionBus, automated_program, new_home, page_processes, wait_until,
)
from test_bridge import call, ready_for

RELAY_DOWN = "无法连接网站服务。桌面仍使用已保存的日程。"
RELAY_BACK = "网站连接已恢复，等待下一次应用。"
PAIRED = "已连接。回到网站即可一键应用。"
DISCONNECTED = "已断开网站，桌面继续显示上次日程。"
# A delivery is watched for up to 22 s; its receipt comes within a few polls after that.
RECEIPT_WAIT_S = 60


class DeliveryPath:
    """Everything one delivery path needs, started once for the file."""

    def __init__(self, run, session, relay, front, browser):
        self.run, self.session, self.relay, self.front, self.browser = run, session, relay, front, browser

    def evidence(self):
        return self.run.read_evidence() or {}

    def shown(self):
        """What the desktop shows: the generation and the revision of its snapshot."""
        evidence = self.evidence()
        return evidence.get("generation"), evidence.get("snapshotRevision")

    def saved_snapshot(self):
        return json.loads((self.run.state_dir / "state-v1.json").read_bytes())["snapshot"]

    def deliver(self, **request):
        posted = self.browser.call("deliver", **request)
        outcome = self.browser.call("receipt", timeout=RECEIPT_WAIT_S + 5, id=posted["id"],
                                    timeoutMs=RECEIPT_WAIT_S * 1000)
        return posted, outcome

    def control_shot(self, name):
        """The control window as it is on screen (WebDriver's own screenshot of it never comes back)."""
        window = wait_until(self.run.control_window, timeout=5, message="the control window")
        OUTPUT.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", window.id, str(OUTPUT / f"delivery-control-{name}.png")],
                       env=self.run.desktop.env(), check=True, timeout=20)

    def desktop_shot(self, name):
        OUTPUT.mkdir(parents=True, exist_ok=True)
        self.run.desktop.screenshot(OUTPUT / f"delivery-desktop-{name}.png")


@pytest.fixture(scope="module")
def path(desktop, request):
    build_dev_services()
    try:  # another run on this machine may hold it for a moment
        wait_until(lambda: not port_taken(PROGRAM_RELAY_PORT), timeout=20, message="a free relay port")
    except AssertionError:
        pytest.fail(f"127.0.0.1:{PROGRAM_RELAY_PORT}, the program's relay address, is already in use")
    desktop.set_monitors([(1920, 1080, 0, 0), (1280, 1024, 1920, 0)])
    home = new_home("delivery")
    bus = SessionBus()
    run = Program(desktop, bus, home)
    # The user chose Chinese earlier; a first start writes the state, so the next shows posters at once.
    data = run.data_home / "com.brastel.desktop.prototype"
    data.mkdir(parents=True)
    (data / "language-v1.json").write_text('{"schemaVersion":1,"locale":"zh-CN"}')
    run.start()
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), message="the first state file")
    run.stop()

    relay_port = free_port()
    relay = start_relay(relay_port, home / "relay.log")
    front = RelayFront(relay_port)
    browser = BrowserSide(f"http://127.0.0.1:{relay_port}", home / "browser-side.log")
    failed_before = request.session.testsfailed
    try:
        with automated_program(run) as session:
            wait_until(lambda: ready_for(run, 1), timeout=40, message="both displays ready")
            # The later starts and the windows belong to the program the driver started.
            pid = run.read_evidence()["pid"]
            run._owned = lambda wid: subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], env=desktop.env(),
                                                    capture_output=True, text=True).stdout.strip().endswith(f"= {pid}")
            try:
                yield DeliveryPath(run, session, relay, front, browser)
            finally:
                if request.session.testsfailed > failed_before:
                    OUTPUT.mkdir(parents=True, exist_ok=True)
                    desktop.screenshot(OUTPUT / "delivery-path-failure.png")
                    for log in ("program.log", "relay.log", "browser-side.log"):
                        print(f"--- {log} ---\n{(home / log).read_text(errors='replace')[-6000:]}")
    finally:
        browser.stop()
        front.cut()
        relay.stop()
        bus.stop()
        shutil.rmtree(home, ignore_errors=True)


def test_pairing_through_the_link_and_the_allow_button(path):
    offer = path.browser.call("pair")
    later = path.run.later_start(offer["link"])  # as the browser hands the link to the system
    assert later.returncode == 0, later.stderr
    shown = wait_for_text(path.session, ALLOW_BUTTON, timeout=10)
    assert "允许这个网站应用到桌面？" in shown and WEBSITE_ORIGIN in shown
    wait_for_text(path.session, offer["code"], timeout=5)  # the same code the website shows
    wait_until(path.run.control_window, timeout=5, message="the control window to come forward")
    path.control_shot("offer")
    # Nothing is connected until the user allows it.
    assert path.evidence().get("connectedOrigin") is None

    click_button(path.session, ALLOW_BUTTON)
    wait_for_text(path.session, PAIRED, timeout=20)
    connection = path.browser.call("connected", timeout=35)
    record = call(path.session, "connection_load", {})["value"]
    assert connection["deviceId"] == record["keys"]["deviceId"]
    assert record["connection"]["id"] == connection["id"] and record["connection"]["origin"] == WEBSITE_ORIGIN
    assert call(path.session, "connection_pending", {})["value"] is None
    wait_until(lambda: path.evidence().get("connectedOrigin") == WEBSITE_ORIGIN, timeout=10,
               message="the evidence to name the website")
    path.control_shot("connected")


def test_a_delivery_reaches_both_displays_and_its_receipt_says_applied(path):
    generation, _ = path.shown()
    posted, outcome = path.deliver(title="网站送来的日程", item="端到端测试")
    assert outcome["status"] == "applied", outcome
    assert outcome["message"] == "已应用到 2 块屏幕。"
    assert [screen["ready"] for screen in outcome["screens"]] == [True, True]
    evidence = wait_until(lambda: ready_for(path.run, generation + 1), timeout=10,
                          message="both displays showing the delivery")
    assert evidence["snapshotRevision"] == posted["revision"]
    saved = json.loads((path.run.state_dir / "state-v1.json").read_bytes())
    assert saved["pending"] is False
    assert saved["snapshot"]["config"]["appearance"]["title"] == "网站送来的日程"
    assert saved["connection"]["lastId"] == posted["id"]
    wait_for_text(path.session, "已应用到 2 块屏幕。", timeout=5)
    path.desktop_shot("applied")
    path.control_shot("applied")


def test_a_delivery_that_reaches_the_desktop_twice_is_applied_once(path):
    """The first receipt is lost on its way to the relay, so the next poll finds the same
    delivery again: the stored receipt is checked and sent again, the posters stay."""
    generation, _ = path.shown()
    path.front.drop_next("/receipt")
    posted, outcome = path.deliver(title="只应用一次")
    assert outcome["status"] == "applied", outcome
    assert path.front.seen(f"POST /v1/transactions/{posted['id']}/receipt") == 2
    assert path.front.seen(f"POST /v1/transactions/{posted['id']}/received") == 1
    time.sleep(3.5)  # one more maintenance pass writes the evidence
    evidence = ready_for(path.run, generation + 1)
    assert evidence and evidence["snapshotRevision"] == posted["revision"], path.evidence()


@pytest.mark.parametrize("variant, message", [
    ("otherKey", None),
    ("expired", "应用链接已过期或电脑时间不正确。"),
    ("otherDevice", "应用内容不属于当前连接。"),
])
def test_a_refused_delivery_is_answered_failed_and_the_desktop_keeps_its_schedule(path, variant, message):
    before = path.shown()
    saved_before = path.saved_snapshot()
    posted, outcome = path.deliver(title=f"不应出现 {variant}", variant=variant)
    assert outcome["status"] == "failed" and outcome["screens"] == [], outcome
    if message:
        assert outcome["message"] == message
    else:
        assert outcome["message"], outcome
    assert path.front.seen(f"POST /v1/transactions/{posted['id']}/received") == 0
    assert path.shown() == before
    assert path.saved_snapshot() == saved_before
    assert ready_for(path.run, before[0]), path.evidence()


def test_the_relay_unreachable_and_back(path):
    before = path.shown()
    path.front.cut()
    try:
        wait_for_text(path.session, RELAY_DOWN, timeout=10)
        path.control_shot("relay-down")
        assert path.shown() == before and ready_for(path.run, before[0])  # the poster stays
    finally:
        path.front.restore()
    wait_for_text(path.session, RELAY_BACK, timeout=10)
    path.control_shot("relay-back")


def test_a_delivery_while_one_display_is_frozen_is_answered_failed_and_rolled_back(path):
    """A wallpaper page that answers nothing holds up the publication itself, so the host cannot
    finish the delivery: it is rolled back on both displays and the website hears "failed"."""
    generation, revision = path.shown()
    pages = page_processes(path.evidence()["pid"])
    assert len(pages) >= 3, pages  # the control page and one per wallpaper, the newest last
    os.kill(pages[-1], signal.SIGSTOP)
    try:
        posted, outcome = path.deliver(title="一块屏幕没有画出")
        assert outcome["status"] == "failed", outcome
        assert path.saved_snapshot()["config"]["revision"] == revision
        evidence = wait_until(lambda: path.evidence().get("generation", 0) >= generation + 2 and path.evidence(),
                              timeout=10, message="the rollback")
        assert evidence["snapshotRevision"] == revision
    finally:
        os.kill(pages[-1], signal.SIGCONT)
    wait_until(lambda: ready_for(path.run, path.shown()[0]), timeout=45, message="both displays ready again")
    path.desktop_shot("after-rollback")


def test_disconnect_from_the_control_window(path):
    wait_until(lambda: button_enabled(path.session, DISCONNECT_BUTTON), timeout=30,
               message="the disconnect button to be usable")
    before = path.shown()
    click_button(path.session, DISCONNECT_BUTTON)
    shown = wait_for_text(path.session, DISCONNECTED, timeout=20)
    assert "等待首次连接" in shown
    path.control_shot("disconnected")
    record = call(path.session, "connection_load", {})["value"]
    assert record["connection"] is None and record["keys"]["deviceId"]
    wait_until(lambda: path.evidence().get("connectedOrigin", "") is None, timeout=10,
               message="the evidence without a website")
    assert path.shown()[1] == before[1]
    # The website learns it at its next delivery.
    with pytest.raises(RuntimeError, match="桌面已断开与这个网站的连接，请重新连接。"):
        path.browser.call("deliver", title="断开之后")
