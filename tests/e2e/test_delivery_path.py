"""A schedule from the website to every display: the real program on the virtual two-monitor
desktop, the development relay, and the editor's own pairing and delivery steps run in Node.
The link reaches the program through a second start, the user allows the website with the
control window's button, and every delivery is answered with a receipt the browser side
verifies. One program and one relay serve the whole file; the tests run in order."""
import json
import os
import signal
import time

import pytest

from delivery_peer import (
    ALLOW_BUTTON, DISCONNECT_BUTTON, WEBSITE_ORIGIN, button_enabled, click_button, confirm_desktop, open_delivery_path,
    page_text, wait_for_text,
)
from program_harness import page_processes, wait_until
from test_bridge import call, ready_for

RELAY_DOWN = "无法连接网站服务。桌面仍使用已保存的日程。"
RELAY_BACK = "网站连接已恢复，等待下一次应用。"
PAIRED = "已连接。回到网站即可一键应用。"
DISCONNECTED = "已断开网站，桌面继续显示上次日程。"


@pytest.fixture(scope="module")
def path(desktop, request):
    with open_delivery_path(desktop, request, "delivery", ready=lambda run: ready_for(run, 1)) as opened:
        yield opened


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
    connection = confirm_desktop(path.session, path.browser)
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
    finish the delivery: it is rolled back on both displays and the website hears "failed". The
    rollback's own publication fails the same way; the receipt still comes, from this handling
    of the delivery and with its true reason, once the host has settled."""
    generation, revision = path.shown()
    pages = page_processes(path.evidence()["pid"])
    assert len(pages) >= 3, pages  # the control page and one per wallpaper, the newest last
    os.kill(pages[-1], signal.SIGSTOP)
    try:
        posted, outcome = path.deliver(title="一块屏幕没有画出")
        assert outcome["status"] == "failed" and outcome["screens"] == [], outcome
        assert outcome["message"] == "the page did not answer within 5000 ms", outcome
        assert path.front.seen(f"POST /v1/transactions/{posted['id']}/received") == 1
        assert path.front.seen(f"POST /v1/transactions/{posted['id']}/receipt") == 1
        record = call(path.session, "connection_load", {})["value"]
        assert record["lastId"] == posted["id"] and record["lastReceipt"]
        assert path.saved_snapshot()["config"]["revision"] == revision
        evidence = wait_until(lambda: path.evidence().get("generation", 0) >= generation + 2 and path.evidence(),
                              timeout=10, message="the rollback")
        assert evidence["snapshotRevision"] == revision
    finally:
        os.kill(pages[-1], signal.SIGCONT)
    wait_until(lambda: ready_for(path.run, path.shown()[0]), timeout=45, message="both displays ready again")
    assert "正在应用网站日程…" not in page_text(path.session)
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
