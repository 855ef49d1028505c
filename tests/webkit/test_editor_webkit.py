"""The schedule editor as a user meets it: built, served by morvane-site, in real
WebKit, against a stand-in relay whose desktop answers with a signed receipt. Screenshots
go to test-output/webkit/editor-*.png (look at them: they are the product)."""

from __future__ import annotations

import base64
import contextlib
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.request
import uuid
from pathlib import Path
from typing import Iterator

import sys

import pytest

from harness import wait_for, PAGES, free_port

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from delivery_peer import start_site  # noqa: E402

PEER = Path(__file__).resolve().parent / "envelope_peer.mjs"
NODE = shutil.which("node") or "/usr/bin/node"
CLAIM = "c" * 43
BROWSER_TOKEN = "b" * 43
CONNECTION_ID = "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b"
DEVICE_ID = "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"
SCREENS = [
    {"name": "DP-1", "ready": True, "error": None},
    {"name": "HDMI-1", "ready": False, "error": "渲染心跳超时，正在重新加载"},
]
RECEIPT_MESSAGE = "已应用到 1 / 2 块屏幕，请在客户端检查失败屏幕。"


def peer(*requests: dict) -> list:
    result = subprocess.run([NODE, str(PEER)], input=json.dumps(requests), capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"the Node peer failed:\n{result.stderr}")
    return json.loads(result.stdout)


def rsa_public_jwk() -> dict:
    script = (
        "const {generateKeyPairSync}=require('node:crypto');"
        "const {publicKey}=generateKeyPairSync('rsa',{modulusLength:2048});"
        "process.stdout.write(JSON.stringify(publicKey.export({format:'jwk'})));"
    )
    return json.loads(subprocess.run([NODE, "-e", script], capture_output=True, text=True, timeout=60, check=True).stdout)


def pairing_code(public_jwk: dict) -> str:
    canonical = json.dumps({name: public_jwk[name] for name in ("crv", "kty", "x", "y")}, separators=(",", ":"))
    digits = hashlib.sha256(canonical.encode()).digest()[:8].hex().upper()
    return " \u00b7 ".join(digits[i : i + 4] for i in range(0, 16, 4))


def thumbprint(public_jwk: dict) -> str:
    members = ("e", "kty", "n") if public_jwk["kty"] == "RSA" else ("crv", "kty", "x", "y")
    canonical = json.dumps({name: public_jwk[name] for name in members}, separators=(",", ":"))
    return base64.urlsafe_b64encode(hashlib.sha256(canonical.encode()).digest()).decode().rstrip("=")


def desktop_code(encryption_public: dict, signing_public: dict) -> str:
    """The desktop's code over both its keys, as its control window shows it."""
    joined = f"{thumbprint(encryption_public)}.{thumbprint(signing_public)}"
    digits = hashlib.sha256(joined.encode()).digest()[:8].hex().upper()
    return " \u00b7 ".join(digits[i:i + 4] for i in range(0, 16, 4))


class StandInRelay:
    """The relay's website endpoints with a desktop behind them: the connection is made
    when the test says so, and each delivery is answered with a receipt the desktop's
    key signs at once."""

    def __init__(self) -> None:
        self.device = peer({"op": "signingPair"})[0]
        self.encryption_public = rsa_public_jwk()
        self.calls: list[dict] = []
        self.connected = threading.Event()
        self.pairing_id = str(uuid.uuid4())
        self.receipts: dict[str, str] = {}
        self.allowed_origin = ""

    def connection(self, browser_public: dict) -> dict:
        return {
            "id": CONNECTION_ID,
            "origin": self.allowed_origin,
            "browserPublic": browser_public,
            "deviceId": DEVICE_ID,
            "signingPublic": self.device["publicJwk"],
            "encryptionPublic": self.encryption_public,
        }

    def answer(self, method: str, path: str, body: dict | None) -> tuple[int, dict]:
        if method == "POST" and path == "/v1/pairings":
            return 201, {"protocol": 1, "id": self.pairing_id, "claimToken": CLAIM, "browserToken": BROWSER_TOKEN,
                         "expiresAt": int(time.time() * 1000) + 600_000}
        if method == "GET" and path == f"/v1/pairings/{self.pairing_id}/connection":
            if not self.connected.is_set():
                return 200, {"state": "claimed", "expiresAt": int(time.time() * 1000) + 600_000, "connection": None}
            offer = next(call for call in self.calls if call["path"] == "/v1/pairings")
            return 200, {"state": "connected", "expiresAt": 0, "connection": self.connection(offer["body"]["browserPublic"])}
        if method == "POST" and path == f"/v1/connections/{CONNECTION_ID}/transactions":
            receipt = {"protocol": 1, "id": body["id"], "connectionId": CONNECTION_ID, "deviceId": DEVICE_ID,
                       "revision": body["revision"], "digest": body["digest"], "status": "partial", "screens": SCREENS,
                       "message": RECEIPT_MESSAGE, "appliedAt": int(time.time() * 1000)}
            self.receipts[body["id"]] = peer({"op": "sign", "payloadText": json.dumps(receipt, ensure_ascii=False),
                                              "privateJwk": self.device["privateJwk"], "typ": "brastel-receipt+jws"})[0]
            return 201, {"id": body["id"], "state": "queued"}
        match = re.fullmatch(r"/v1/transactions/([0-9a-f-]{36})/receipt", path)
        if method == "GET" and match and match.group(1) in self.receipts:
            return 200, {"state": "answered", "receipt": self.receipts[match.group(1)]}
        return 404, {"error": "unknown"}

    @contextlib.contextmanager
    def serve(self, port: int) -> Iterator[str]:
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args) -> None:
                pass

            def cors(self) -> None:
                if self.headers.get("Origin") == relay.allowed_origin:
                    self.send_header("Access-Control-Allow-Origin", relay.allowed_origin)
                    self.send_header("Vary", "Origin")

            def do_OPTIONS(self) -> None:  # noqa: N802 - the base class's naming
                self.send_response(204)
                self.cors()
                self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE")
                self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
                self.end_headers()

            def handle_call(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length)) if length else None
                relay.calls.append({"method": self.command, "path": self.path, "body": body,
                                    "origin": self.headers.get("Origin"), "authorization": self.headers.get("Authorization")})
                status, answer = relay.answer(self.command, self.path, body)
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.cors()
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_DELETE = handle_call  # noqa: N815

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        thread = threading.Thread(target=server.serve_forever, name="stand-in-relay", daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_address[1]}"
        finally:
            server.shutdown()
            server.server_close()
            thread.join(5)


@pytest.fixture(scope="module")
def relay_port() -> int:
    """The port the editor is built to find its relay on; each test puts a relay there."""
    return free_port()


@pytest.fixture(scope="module")
def editor_site(relay_port, tmp_path_factory) -> Iterator[tuple[str, Path]]:
    """The editor built by the development build, served by morvane-site: (origin, build folder)."""
    out = tmp_path_factory.mktemp("dev-services")
    build = subprocess.run([NODE, "scripts/build-dev-services.mjs", "editor"], cwd=PAGES, capture_output=True, text=True,
                           timeout=300, env=dict(os.environ, MORVANE_DEV_SERVICES_OUT=str(out),
                                                 MORVANE_EDITOR_RELAY_URL=f"http://127.0.0.1:{relay_port}"))
    assert build.returncode == 0, build.stdout + build.stderr
    port = free_port()
    # The site's own relay is not the one these tests use: the page is pointed at the stand-in.
    site = start_site(out / "editor-site.log", free_port(), editor_port=port, origin=f"http://127.0.0.1:{port}",
                      relay_public_url=f"http://127.0.0.1:{relay_port}", editor_root=out / "editor")
    try:
        yield f"http://127.0.0.1:{port}", out
    finally:
        site.stop()


@pytest.fixture
def editor_url(editor_site) -> str:
    return f"{editor_site[0]}/editor/"


@pytest.fixture
def relay(relay_port, editor_site) -> Iterator[tuple[StandInRelay, str]]:
    stand_in = StandInRelay()
    stand_in.allowed_origin = editor_site[0]
    with stand_in.serve(relay_port) as url:
        yield stand_in, url




CHOOSE_LANGUAGE = """
const select = document.querySelector('.locale-selector select');
const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
setter.call(select, arguments[0]);
select.dispatchEvent(new Event('change', {bubbles: true}));
"""


def test_editor_pairs_applies_and_shows_the_outcome_per_screen(browser, editor_url, relay):
    stand_in, _ = relay
    browser.navigate(editor_url)
    browser.execute("localStorage.setItem('morvane.locale.v1', 'zh-CN'); indexedDB.deleteDatabase('morvane-editor');")
    browser.navigate(editor_url)
    browser.set_viewport_size(1440, 1000)
    wait_for(browser, "return document.querySelectorAll('.preview-frame .wallpaper-scene .schedule-card').length === 10;")
    assert browser.execute("return document.querySelectorAll('.item-row').length;") == 10
    assert browser.execute("return document.querySelector('.link-state').textContent;") == "未连接"
    browser.screenshot("editor-zh")

    # The connect link goes to the operating system; here it is only recorded.
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    browser.execute("document.querySelector('.primary-button').click();")
    code = wait_for(browser, "const code = document.querySelector('.pairing-code'); return code && code.textContent;")
    offer = next(call for call in stand_in.calls if call["path"] == "/v1/pairings")
    assert offer["origin"] == stand_in.allowed_origin and offer["authorization"] is None
    assert set(offer["body"]) == {"protocol", "browserPublic"}
    assert sorted(offer["body"]["browserPublic"]) == ["crv", "kty", "x", "y"]
    assert code == pairing_code(offer["body"]["browserPublic"])
    assert browser.execute("return window.openedLinks;") == [f"morvane-desktop://connect/{stand_in.pairing_id}?v=1&claim={CLAIM}"]

    browser.execute(CHOOSE_LANGUAGE, "en")
    wait_for(browser, "return document.querySelector('.link-state').textContent === 'Waiting for confirmation';")
    browser.screenshot("editor-pairing-en")

    stand_in.connected.set()
    # Nothing goes out before the user has compared the desktop's code with its control window's.
    shown = wait_for(browser, "const code = document.querySelector('.desktop-code'); return code && code.textContent;", timeout=30)
    assert shown == desktop_code(stand_in.encryption_public, stand_in.device["publicJwk"])
    assert browser.execute("return document.querySelector('.apply-row .primary-button').disabled;") is True
    assert not any(call["path"].endswith("/transactions") for call in stand_in.calls)
    browser.screenshot("editor-desktop-code-en")
    browser.execute("document.querySelector('.desktop-code-match').click();")
    wait_for(browser, "return document.querySelector('.outcome');", timeout=30)
    delivery = next(call for call in stand_in.calls if call["path"].endswith("/transactions"))
    assert delivery["authorization"] == f"Bearer {BROWSER_TOKEN}"
    header = json.loads(base64.urlsafe_b64decode(delivery["body"]["jwe"].split(".")[0] + "=="))
    assert header == {"alg": "RSA-OAEP-256", "enc": "A256GCM", "typ": "brastel-apply+jwe"}
    outcome = browser.execute("""
        return {
          status: document.querySelector('.outcome-status').textContent,
          message: document.querySelector('.outcome-message').textContent,
          screens: [...document.querySelectorAll('.screen')].map((screen) => screen.textContent),
          link: document.querySelector('.link-state').textContent,
        };""")
    assert outcome == {
        "status": "Some screens did not finish",
        "message": "Applied to 1 / 2 screens. Check the remaining screens in the client.",
        "screens": ["DP-1Showing", "HDMI-1Rendering heartbeat timed out. Reloading…"],
        "link": "Connected",
    }
    browser.screenshot("editor-applied-en")


def test_a_desktop_code_the_user_sees_differ_ends_the_connection_and_sends_nothing(browser, editor_url, relay):
    stand_in, _ = relay
    stand_in.connected.set()
    browser.navigate(editor_url)
    browser.execute("localStorage.setItem('morvane.locale.v1', 'zh-CN'); indexedDB.deleteDatabase('morvane-editor');")
    browser.navigate(editor_url)
    wait_for(browser, "return document.querySelectorAll('.preview-frame .wallpaper-scene .schedule-card').length === 10;")
    browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
    wait_for(browser, "return document.querySelector('.link-state').textContent === '未连接';")
    wait_for(browser, "return !document.querySelector('.apply-row .primary-button').disabled;")
    browser.execute("document.querySelector('.apply-row .primary-button').click();")
    shown = wait_for(browser, "const code = document.querySelector('.desktop-code'); return code && code.textContent;", timeout=30)
    assert shown == desktop_code(stand_in.encryption_public, stand_in.device["publicJwk"])
    browser.execute("document.querySelector('.desktop-code-differs').click();")
    wait_for(browser, "return document.querySelector('.link-state').textContent === '未连接';")
    assert browser.execute("return document.querySelector('.error-line').textContent;") == \
        "桌面的连接码不一致，已断开这个连接。请重新连接。"
    assert browser.execute("return document.querySelector('.desktop-code');") is None
    assert [call["method"] for call in stand_in.calls if call["path"] == f"/v1/connections/{CONNECTION_ID}"] == ["DELETE"]
    assert not any(call["path"].endswith("/transactions") for call in stand_in.calls)
    # Forgotten for good: a reload shows no connection either.
    browser.navigate(editor_url)
    wait_for(browser, "return document.querySelector('.link-state')?.textContent === '未连接';")


SET_TEXT = """
const input = arguments[0];
input.focus();
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
input.dispatchEvent(new Event('input', {bubbles: true}));
input.blur();
"""

PICK_LARGE_PICTURE = """
const done = arguments[arguments.length - 1];
const canvas = document.createElement('canvas');
canvas.width = 4000;
canvas.height = 2250;
const context = canvas.getContext('2d');
const paint = context.createLinearGradient(0, 0, 4000, 2250);
paint.addColorStop(0, '#dfe8d8');
paint.addColorStop(1, '#f3e2c7');
context.fillStyle = paint;
context.fillRect(0, 0, 4000, 2250);
canvas.toBlob((blob) => {
  const transfer = new DataTransfer();
  transfer.items.add(new File([blob], 'morning.png', {type: 'image/png'}));
  const input = document.querySelector('.file-input');
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', {bubbles: true}));
  done(blob.size);
}, 'image/png');
"""


def test_editing_rules_and_a_picture_too_large_for_the_desktop(browser, editor_url, relay):
    browser.navigate(editor_url)
    browser.execute("localStorage.setItem('morvane.locale.v1', 'zh-CN'); indexedDB.deleteDatabase('morvane-editor');")
    browser.navigate(editor_url)
    browser.set_viewport_size(1440, 1000)
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 10;")

    for _ in range(2):
        browser.execute("document.querySelector('.add-button').click();")
    wait_for(browser, "return document.querySelectorAll('.item-row').length === 12;")
    assert browser.execute("return document.querySelector('.add-button').disabled;") is True
    added = browser.execute("return [...document.querySelectorAll('.item-row .time-input')].slice(-4).map((input) => input.value);")
    assert added == ["18:00", "19:00", "19:00", "20:00"]

    # The first item now runs into the second: both rows are marked and nothing can be applied.
    browser.execute(SET_TEXT, browser.execute("return document.querySelectorAll('.time-input')[1];"), "09:15")
    wait_for(browser, "return document.querySelectorAll('.item-row.has-problem').length === 2;")
    assert browser.execute("return document.querySelector('.item-problem').textContent;") == "第 1 项与第 2 项时间重叠，请调整后保存。"
    assert browser.execute("return document.querySelector('.primary-button').disabled;") is True
    browser.execute(SET_TEXT, browser.execute("return document.querySelectorAll('.time-input')[1];"), "9:00")
    wait_for(browser, "return document.querySelectorAll('.item-row.has-problem').length === 0;")

    browser.set_script_timeout(60)
    assert browser.execute_async(PICK_LARGE_PICTURE) > 0
    # The sample schedule comes with the built-in picture; the new one replaces it, scaled down.
    wait_for(browser, "const note = document.querySelector('.file-row .muted'); return note && note.textContent.startsWith('3840 × 2160 · ');",
             timeout=30)
    assert browser.execute("return document.querySelector('.editor-panel .error-line');") is None
    wait_for(browser, "return document.querySelector('.preview-frame .wallpaper-scene.has-background-image');")
    assert browser.execute("return document.querySelector('.segmented [aria-checked=true]').textContent;") == "图片"
    browser.execute("window.scrollTo(0, document.querySelector('.add-button').getBoundingClientRect().top + window.scrollY - 400);")
    browser.screenshot("editor-rules-picture-zh")


def test_the_development_relay_takes_the_editors_offer_across_origins(browser, editor_url, editor_site, relay_port):
    """The real relay, with its own CORS rules, behind the editor in a real browser: the offer is
    made, the link opened and the code shown, and the relay then knows the offer."""
    origin, out = editor_site
    relay = start_site(out / "relay.log", relay_port, origin=origin)
    try:
        browser.navigate(editor_url)
        browser.execute("localStorage.setItem('morvane.locale.v1', 'en'); indexedDB.deleteDatabase('morvane-editor');")
        browser.navigate(editor_url)
        wait_for(browser, "return document.querySelector('.primary-button') && !document.querySelector('.primary-button').disabled;")
        browser.execute("window.openedLinks = []; HTMLAnchorElement.prototype.click = function () { window.openedLinks.push(this.href); };")
        browser.execute("document.querySelector('.primary-button').click();")
        code = wait_for(browser, "const code = document.querySelector('.pairing-code'); return code && code.textContent;")
        assert re.fullmatch(r"[0-9A-F]{4}( \u00b7 [0-9A-F]{4}){3}", code)
        link = browser.execute("return window.openedLinks[0];")
        match = re.fullmatch(r"morvane-desktop://connect/([0-9a-f-]{36})\?v=1&claim=([A-Za-z0-9_-]{43})", link)
        assert match, link
        # The desktop's first call with the link's claim finds the offer this browser made.
        with urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{relay_port}/v1/pairings/{match.group(1)}",
                                                           headers={"Authorization": f"Bearer {match.group(2)}"}), timeout=10) as answer:
            found = json.load(answer)
        assert found["origin"] == origin and found["protocol"] == 1
        assert pairing_code(found["browserPublic"]) == code
        wait_for(browser, "return document.querySelector('.link-state').textContent === 'Waiting for confirmation';")
        assert browser.execute("return document.querySelector('.error-line');") is None
    finally:
        relay.stop()
