"""A relay that lies to the desktop, met through the real control page: the development relay
behind a front that rewrites one answer at a time, while the website's side goes on with the
true relay. Whatever the lie, the desktop keeps nothing the pairing did not prove. One program
and one relay serve the whole file; the tests run in order."""
import json
import subprocess

import pytest

from delivery_peer import (
    ALLOW_BUTTON, ALLOW_BUTTON_SELECTOR, DISCONNECT_BUTTON, WEBSITE_ORIGIN, BrowserSide, RelayFront, button_enabled,
    click_button, click_element, desktop_code, free_port, open_delivery_path, shows, wait_for_text,
)
from program_harness import wait_until
from test_bridge import call

MISMATCH = "网站配对信息不一致。"
PAIRED = "已连接。回到网站即可一键应用。"
DECLINED = "已取消连接。"
DISCONNECTED = "已断开网站，桌面继续显示上次日程。"
# A P-256 key that is nobody's in this test (RFC 7515's example key).
OTHER_KEY = {"kty": "EC", "crv": "P-256", "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
             "y": "x_FEzRjGmOkSomDqoGXaOzGVMS2kx7bEPdPz-kP-nO8"}
OTHER_DEVICE = "1e2d3c4b-5a69-4788-8796-a5b4c3d2e1f0"
OTHER_PAIRING = "6c1f7a3b-4d2e-4f90-8b8c-7d6e5f4a3b2c"
CODE_MISMATCH = "桌面的连接码不一致，已断开这个连接。请重新连接。"
CODE_UNCONFIRMED = "请先核对桌面的连接码。"


@pytest.fixture(scope="module")
def path(desktop, request):
    with open_delivery_path(desktop, request, "relay-lies") as opened:
        yield opened


def record(path):
    answer = call(path.session, "connection_load", {})
    assert "value" in answer, answer
    return answer["value"]


def offer_through_link(path):
    offer = path.browser.call("pair")
    later = path.run.later_start(offer["link"])
    assert later.returncode == 0, later.stderr
    return offer


def changed_connection(**members):
    def rewrite(status, data):
        return status, {**data, "connection": {**data["connection"], **members}}
    return rewrite


@pytest.mark.parametrize("lie, rewrite", [
    ("the swapped key", changed_connection(browserPublic=OTHER_KEY)),
    ("another origin", changed_connection(origin="https://evil.example")),
    ("another device", changed_connection(deviceId=OTHER_DEVICE)),
    ("a missing record", lambda status, data: (status, {k: v for k, v in data.items() if k != "connection"})),
])
def test_a_confirm_answer_that_lies_is_refused_and_nothing_is_kept(path, lie, rewrite):
    offer = offer_through_link(path)
    path.front.lie_next("POST", f"/v1/pairings/{offer['id']}/confirm", rewrite)
    wait_for_text(path.session, offer["code"], timeout=15)
    wait_until(lambda: shows(path.session, ALLOW_BUTTON_SELECTOR), timeout=5, message="the allow button usable")
    click_element(path.session, "css selector", ALLOW_BUTTON_SELECTOR)
    shown = wait_for_text(path.session, MISMATCH, timeout=20)
    assert path.front.seen(f"POST /v1/pairings/{offer['id']}/confirm") == 1, lie
    # Nothing trusted: no connection kept, nothing named in the evidence, the offer still asks.
    assert record(path)["connection"] is None, lie
    assert ALLOW_BUTTON in shown and "等待首次连接" in shown
    wait_until(lambda: path.evidence().get("pid"), timeout=10, message="the evidence")
    assert path.evidence().get("connectedOrigin") is None
    # The user declines the offer that could not be completed.
    click_button(path.session, "取消连接")
    wait_for_text(path.session, DECLINED, timeout=10)
    assert call(path.session, "connection_pending", {})["value"] is None
    assert record(path)["pendingPair"] is None


def test_an_offer_lookup_naming_another_pairing_is_no_offer(path):
    offer = path.browser.call("pair")
    path.front.lie_next("GET", f"/v1/pairings/{offer['id']}",
                        lambda status, data: (status, {**data, "id": OTHER_PAIRING}))
    later = path.run.later_start(offer["link"])
    assert later.returncode == 0, later.stderr
    shown = wait_for_text(path.session, MISMATCH, timeout=15)
    assert ALLOW_BUTTON not in shown
    assert call(path.session, "connection_pending", {})["value"] is None
    assert path.front.seen(f"/v1/pairings/{offer['id']}/claim") == 0
    assert record(path)["connection"] is None


def test_a_connection_the_relay_has_forgotten_is_disconnected_here(path):
    # An honest pairing first.
    offer = offer_through_link(path)
    wait_for_text(path.session, offer["code"], timeout=15)
    wait_until(lambda: shows(path.session, ALLOW_BUTTON_SELECTOR), timeout=5, message="the allow button usable")
    click_element(path.session, "css selector", ALLOW_BUTTON_SELECTOR)
    wait_for_text(path.session, PAIRED, timeout=20)
    connection = record(path)["connection"]
    assert connection["origin"] == WEBSITE_ORIGIN

    path.front.lie_next("DELETE", f"/v1/connections/{connection['id']}",
                        lambda status, data: (404, {"error": "连接不存在。"}))
    wait_until(lambda: button_enabled(path.session, DISCONNECT_BUTTON), timeout=30,
               message="the disconnect button to be usable")
    click_button(path.session, DISCONNECT_BUTTON)
    shown = wait_for_text(path.session, DISCONNECTED, timeout=20)
    assert "等待首次连接" in shown
    assert path.front.seen(f"DELETE /v1/connections/{connection['id']}") == 1
    saved = record(path)
    assert saved["connection"] is None and saved["keys"]["deviceId"] == connection["deviceId"]
    wait_until(lambda: path.evidence().get("connectedOrigin", "") is None, timeout=10,
               message="the evidence without a website")


def relay_own_keys() -> dict:
    """An encryption and a signing key the lying relay holds the private halves of."""
    script = (
        "const {generateKeyPairSync}=require('node:crypto');"
        "const rsa=generateKeyPairSync('rsa',{modulusLength:2048}).publicKey.export({format:'jwk'});"
        "const ec=generateKeyPairSync('ec',{namedCurve:'P-256'}).publicKey.export({format:'jwk'});"
        "process.stdout.write(JSON.stringify({encryptionPublic:rsa,signingPublic:ec}));"
    )
    return json.loads(subprocess.run(["node", "-e", script], capture_output=True, text=True, timeout=60,
                                     check=True).stdout)


def test_a_relay_that_gives_the_website_its_own_keys_for_the_desktop_is_caught_before_anything_is_sealed(
        path, tmp_path):
    # The relay tells the desktop the truth, and the website's side lies about the desktop's keys:
    # with them it could read every delivery and sign receipts the desktop never sent.
    keys = relay_own_keys()

    def swap_keys(status, data):
        if not data.get("connection"):
            return status, data
        return status, {**data, "connection": {**data["connection"], **keys}}

    front = RelayFront(path.front.target_port, port=free_port())
    front.lie_each("GET", "/connection", swap_keys)
    browser = BrowserSide(f"http://127.0.0.1:{front.port}", tmp_path / "lied-to-browser-side.log")
    try:
        offer = browser.call("pair")
        later = path.run.later_start(offer["link"])
        assert later.returncode == 0, later.stderr
        # The browser's key reaches the desktop unchanged: the pairing code matches and the user allows.
        wait_for_text(path.session, offer["code"], timeout=15)
        own_code = desktop_code(path.session)
        wait_until(lambda: shows(path.session, ALLOW_BUTTON_SELECTOR), timeout=5, message="the allow button usable")
        click_element(path.session, "css selector", ALLOW_BUTTON_SELECTOR)
        wait_for_text(path.session, PAIRED, timeout=20)
        assert desktop_code(path.session) == own_code  # still shown, now beside the connection

        connection = browser.call("connected", timeout=35)
        assert connection["encryptionPublic"] == keys["encryptionPublic"], "the lie reached the website"
        assert front.seen("/connection") >= 1
        # The website shows the code of the keys it was given; the user sees it differ from the
        # desktop's own and refuses, and nothing is sealed to the relay's keys.
        assert connection["desktopCode"] != own_code
        with pytest.raises(RuntimeError, match=CODE_MISMATCH):
            browser.call("confirmDesktop", code=own_code)
        with pytest.raises(RuntimeError, match=CODE_UNCONFIRMED):
            browser.call("deliver", title="Secret meeting 09:00")
        assert front.seen("/transactions") == 0
    finally:
        browser.stop()
        front.cut()
