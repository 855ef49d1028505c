"""The control page's envelopes on WebKit's Web Cryptography, against a second
implementation of the browser's side written on Node's crypto module (envelope_peer.mjs)."""

from __future__ import annotations

import base64
import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from webdriver_client import PageError

PEER = Path(__file__).resolve().parent / "envelope_peer.mjs"
NOW = 1_760_000_000_000
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def peer(*requests: dict) -> list:
    node = shutil.which("node") or "/usr/bin/node"
    result = subprocess.run([node, str(PEER)], input=json.dumps(requests), capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"the Node peer failed:\n{result.stderr}")
    return json.loads(result.stdout)


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


@pytest.fixture
def page(browser, bundle_url):
    browser.navigate(f"{bundle_url}/envelope.html")
    browser.set_script_timeout(120)
    browser.wait_until_true("document.body.dataset.ready === 'true' && typeof window.envelopeUnderTest === 'object'",
                            message="the envelope test page")
    return browser


def outcome(page, expression: str, *args):
    try:
        return page.call_async(expression, *args)
    except PageError as error:
        return f"error: {error}"


def test_keys_challenge_thumbprint_and_digest_agree_with_node(page):
    keys = page.call_async("window.envelopeUnderTest.generateDeviceKeys()")
    assert UUID_V4.match(keys["deviceId"])
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", keys["token"])
    assert sorted(keys["encryptionPublic"]) == ["e", "kty", "n"]
    assert sorted(keys["encryptionPrivate"]) == ["d", "dp", "dq", "e", "kty", "n", "p", "q", "qi"]
    assert sorted(keys["signingPublic"]) == ["crv", "kty", "x", "y"]
    assert sorted(keys["signingPrivate"]) == ["crv", "d", "kty", "x", "y"]
    assert keys["encryptionPublic"]["e"] == "AQAB" and len(base64.urlsafe_b64decode(keys["encryptionPublic"]["n"] + "==")) == 256

    browser_key, = peer({"op": "signingPair"})
    challenge_text = compact({"id": "pair-1", "deviceId": keys["deviceId"], "origin": "https://editor.example",
                              "browserThumbprint": "t", "nonce": "日程"})
    challenge, wrong_type, own_thumbprint, rsa_thumbprint = peer(
        {"op": "encrypt", "plaintext": challenge_text, "publicJwk": keys["encryptionPublic"], "typ": "brastel-proof+jwe"},
        {"op": "encrypt", "plaintext": challenge_text, "publicJwk": keys["encryptionPublic"], "typ": "brastel-apply+jwe"},
        {"op": "thumbprint", "jwk": browser_key["publicJwk"]},
        {"op": "thumbprint", "jwk": keys["encryptionPublic"]},
    )
    proof = page.call_async(
        "window.envelopeUnderTest.openChallenge(args[0], args[1]).then(c => window.envelopeUnderTest.signProof(c, args[1]))",
        challenge, keys)
    checked, = peer({"op": "verify", "jws": proof, "publicJwk": keys["signingPublic"]})
    assert checked == {"valid": True, "header": '{"alg":"ES256","typ":"brastel-proof+jws"}', "payload": challenge_text}
    assert outcome(page, "window.envelopeUnderTest.openChallenge(args[0], args[1])", wrong_type, keys) == "error: 配对挑战类型不正确。"

    assert page.call_async("window.envelopeUnderTest.browserThumbprint(args[0])", browser_key["publicJwk"]) == own_thumbprint
    assert page.call_async("window.envelopeUnderTest.browserThumbprint(args[0])", keys["encryptionPublic"]) == rsa_thumbprint
    digits = base64.urlsafe_b64decode(own_thumbprint + "=")[:8].hex().upper()
    code = page.call_async("window.envelopeUnderTest.pairingCode(args[0])", browser_key["publicJwk"])
    assert code == " \u00b7 ".join(digits[i:i + 4] for i in range(0, 16, 4)) and len(code) == 25

    bundle = {
        "note": "not hashed",
        "assets": [{"id": "a", "text": "ü 日程 😀 \u2028 \"q\" \\ \n \u0007 \u007f"}],
        "config": {"b": 1, "10": "ten", "2": "two", "a": {"1": True, "z": None, "0": "零", "4294967295": "not an index"}},
        "schemaVersion": 1,
        "format": "brastel.backup",
    }
    node_digest, = peer({"op": "digest", "bundle": bundle})
    assert page.call_async("window.envelopeUnderTest.snapshotDigest(args[0])", bundle) == node_digest


def test_envelopes_open_whatever_their_content_key_starts_with(page):
    # WebKit's RSA-OAEP decryption drops a content key's leading zero bytes (one key in 256).
    keys = page.call_async("window.envelopeUnderTest.generateDeviceKeys()")
    challenge_text = compact({"id": "pair-1", "deviceId": keys["deviceId"], "origin": "https://editor.example",
                              "browserThumbprint": "t", "nonce": "n"})
    heads = ["", "00", "0000", "000000", "00ff", "ff"]
    challenges = peer(*({"op": "encrypt", "plaintext": challenge_text, "publicJwk": keys["encryptionPublic"],
                         "typ": "brastel-proof+jwe", "cekHead": head} for head in heads))
    for head, jwe in zip(heads, challenges):
        opened = outcome(page, "window.envelopeUnderTest.openChallenge(args[0], args[1])", jwe, keys)
        assert opened == json.loads(challenge_text), head


def test_compressed_envelopes_open_up_to_the_inflated_cap(page):
    assert page.execute("return typeof DecompressionStream") == "function"
    keys = page.call_async("window.envelopeUnderTest.generateDeviceKeys()")
    browser_key, = peer({"op": "signingPair"})
    connection = {"id": "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b", "origin": "https://editor.example",
                  "browserPublic": browser_key["publicJwk"], "deviceId": keys["deviceId"], "signingPublic": keys["signingPublic"]}

    def challenge_of(size: int) -> str:
        # Padded to exactly `size` bytes of UTF-8.
        head = {"id": "pair-1", "deviceId": keys["deviceId"], "origin": "https://editor.example", "browserThumbprint": "t"}
        bare = len(compact({**head, "pad": ""}).encode())
        return compact({**head, "pad": "x" * (size - bare)})

    at_cap, over_cap = challenge_of(250_000), challenge_of(250_001)
    opened_at_cap, refused_over_cap, unzipped = peer(
        {"op": "encrypt", "plaintext": at_cap, "publicJwk": keys["encryptionPublic"], "typ": "brastel-proof+jwe", "zip": True},
        {"op": "encrypt", "plaintext": over_cap, "publicJwk": keys["encryptionPublic"], "typ": "brastel-proof+jwe", "zip": True},
        {"op": "encrypt", "plaintext": at_cap, "publicJwk": keys["encryptionPublic"], "typ": "brastel-proof+jwe"},
    )
    open_challenge = "window.envelopeUnderTest.openChallenge(args[0], args[1])"
    assert outcome(page, open_challenge, opened_at_cap, keys) == json.loads(at_cap)
    assert outcome(page, open_challenge, unzipped, keys) == json.loads(at_cap)
    assert outcome(page, open_challenge, refused_over_cap, keys) == "error: Decompressed plaintext exceeded the configured limit"

    bundle = page.call_async("window.envelopeUnderTest.defaultSnapshot('zh-CN')")
    digest, = peer({"op": "digest", "bundle": bundle})
    payload = {"protocol": 1, "id": "0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", "connectionId": connection["id"],
               "deviceId": keys["deviceId"], "revision": bundle["config"]["revision"], "digest": digest,
               "issuedAt": NOW, "expiresAt": NOW + 600_000, "bundle": bundle}
    jws, = peer({"op": "sign", "payloadText": compact(payload), "privateJwk": browser_key["privateJwk"], "typ": "brastel-apply+jws"})
    delivery, = peer({"op": "encrypt", "plaintext": jws, "publicJwk": keys["encryptionPublic"], "typ": "brastel-apply+jwe", "zip": True})
    opened = outcome(page, "window.envelopeUnderTest.openApplyEnvelope(args[0], args[1], args[2], args[3])",
                     delivery, keys, connection, NOW)
    assert opened == payload


def test_deliveries_from_node_open_and_receipts_verify_there(page):
    keys = page.call_async("window.envelopeUnderTest.generateDeviceKeys()")
    browser_key, stranger = peer({"op": "signingPair"}, {"op": "signingPair"})
    connection = {"id": "7d0f3c52-1a44-4c1e-9a55-0b6f1d2e3a4b", "origin": "https://editor.example",
                  "browserPublic": browser_key["publicJwk"], "deviceId": keys["deviceId"], "signingPublic": keys["signingPublic"]}
    bundle = page.call_async("window.envelopeUnderTest.defaultSnapshot('zh-CN')")
    changed = json.loads(json.dumps(bundle))
    title = changed["config"]["appearance"]["title"]
    changed["config"]["appearance"]["title"] = title[:-1] + ("X" if title[-1] != "X" else "Y")
    digest, = peer({"op": "digest", "bundle": bundle})
    payload = {"protocol": 1, "id": "0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", "connectionId": connection["id"],
               "deviceId": keys["deviceId"], "revision": bundle["config"]["revision"], "digest": digest,
               "issuedAt": NOW, "expiresAt": NOW + 600_000, "bundle": bundle}

    # name, payload changes, inner typ, outer typ, signer, the desktop's clock, expected outcome
    cases = [
        ("as sent", {"note": "dropped"}, "brastel-apply+jws", "brastel-apply+jwe", browser_key, NOW, "opened"),
        ("issued 30,000 ms ahead", {}, "brastel-apply+jws", "brastel-apply+jwe", browser_key, NOW - 30_000, "opened"),
        ("issued 30,001 ms ahead", {}, "brastel-apply+jws", "brastel-apply+jwe", browser_key, NOW - 30_001,
         "error: 应用链接已过期或电脑时间不正确。"),
        ("lifetime 600,001 ms", {"expiresAt": NOW + 600_001}, "brastel-apply+jws", "brastel-apply+jwe", browser_key, NOW,
         "error: 应用链接已过期或电脑时间不正确。"),
        ("extra bundle member", {"bundle": {**bundle, "exportedBy": "editor"}}, "brastel-apply+jws", "brastel-apply+jwe",
         browser_key, NOW, "opened"),
        ("changed config", {"bundle": changed}, "brastel-apply+jws", "brastel-apply+jwe", browser_key, NOW,
         "error: 应用内容摘要不一致。"),
        ("upper-case digest", {"digest": digest.upper()}, "brastel-apply+jws", "brastel-apply+jwe", browser_key, NOW,
         "error: Invalid string: must match pattern"),
        ("inner typ of a receipt", {}, "brastel-receipt+jws", "brastel-apply+jwe", browser_key, NOW, "error: 不支持的连接消息类型。"),
        ("outer typ of a challenge", {}, "brastel-apply+jws", "brastel-proof+jwe", browser_key, NOW, "error: 不支持的连接协议。"),
        ("signed by another key", {}, "brastel-apply+jws", "brastel-apply+jwe", stranger, NOW, "error: signature verification failed"),
    ]
    signed = peer(*({"op": "sign", "payloadText": compact({**payload, **changes}), "privateJwk": signer["privateJwk"], "typ": jws_typ}
                    for _, changes, jws_typ, _, signer, _, _ in cases))
    envelopes = peer(*({"op": "encrypt", "plaintext": jws, "publicJwk": keys["encryptionPublic"], "typ": case[3]}
                       for case, jws in zip(cases, signed)))
    for (name, changes, _, _, _, now, expected), jwe in zip(cases, envelopes):
        result = outcome(page, "window.envelopeUnderTest.openApplyEnvelope(args[0], args[1], args[2], args[3])",
                         jwe, keys, connection, now)
        if expected == "opened":
            delivered = {**payload, **changes}
            delivered.pop("note", None)
            assert result == delivered, name
        else:
            assert isinstance(result, str) and result.startswith(expected), (name, result)

    receipt = {"protocol": 1, "id": payload["id"], "connectionId": connection["id"], "deviceId": keys["deviceId"],
               "revision": payload["revision"], "digest": digest, "status": "applied",
               "screens": [{"name": "DUMMY0", "ready": True, "error": None}], "message": "已应用到 1 块屏幕。", "appliedAt": NOW}
    transaction = {"id": payload["id"], "revision": payload["revision"], "digest": digest}
    jws = page.call_async("window.envelopeUnderTest.signReceipt(args[0], args[1])", receipt, keys)
    checked, = peer({"op": "verify", "jws": jws, "publicJwk": keys["signingPublic"]})
    assert checked["valid"] and checked["header"] == '{"alg":"ES256","typ":"brastel-receipt+jws"}'
    assert checked["payload"] == compact(receipt)
    assert page.call_async("window.envelopeUnderTest.verifyReceipt(args[0], args[1], args[2])", jws, connection, transaction) == receipt

    # A receipt stored by an earlier run is checked again before it is re-sent.
    bare, tampered = peer(
        {"op": "sign", "payloadText": compact({**receipt, "screens": []}), "privateJwk": keys["signingPrivate"],
         "typ": "brastel-receipt+jws"},
        {"op": "sign", "payloadText": compact(receipt), "privateJwk": stranger["privateJwk"], "typ": "brastel-receipt+jws"},
    )
    verify = "window.envelopeUnderTest.verifyReceipt(args[0], args[1], args[2])"
    assert outcome(page, verify, bare, connection, transaction) == "error: 回执未确认所有选定屏幕。"
    assert outcome(page, verify, tampered, connection, transaction)== "error: signature verification failed"
    assert outcome(page, verify, jws, connection, {**transaction, "revision": 2}) == "error: 应用回执与本次内容不一致。"
