"""Page commands through the real bridge: the control page, driven by WebKit automation."""
import base64
import json
import time

import pytest

from program_harness import OUTPUT, automated_program, wait_until

CALL = """
const [command, args, done] = arguments;
window.webkit.messageHandlers.morvane.postMessage({command, args})
  .then((value) => done({value}), (error) => done({error: String(error && error.message || error)}));
"""


@pytest.fixture
def driven(program):
    """The program started by WebKitWebDriver, with its control page under automation."""
    run = program()
    run.start()  # a first start writes the state, so the next one shows posters at once
    wait_until(lambda: (run.state_dir / "state-v1.json").exists(), message="the first state file")
    run.stop()
    with automated_program(run) as session:
        yield run, session


def call(session, command, args):
    return session.execute_async(CALL, command, args)


def ready_for(run, generation):
    evidence = run.read_evidence() or {}
    entries = [d for d in evidence.get("displays", []) if d["label"]]
    good = entries and all(d["ready"] and d["report"]["generation"] == generation for d in entries)
    return evidence if good and evidence["generation"] == generation and len(entries) == 2 else None


def test_a_snapshot_applied_from_the_control_page_reaches_every_display(driven, desktop):
    run, session = driven
    wait_until(lambda: ready_for(run, 1), timeout=40, message="both displays ready")
    state_file = run.state_dir / "state-v1.json"
    before = state_file.read_bytes()

    # Bad input changes nothing and gets the fixed answers.
    assert call(session, "apply_snapshot", {"json": 42}) == {
        "error": "invalid args `json` for command `apply_snapshot`: expected a string"}
    assert call(session, "no_such_command", {}) == {"error": "command no_such_command not found"}
    assert call(session, "wallpaper_report", {"report": {}}) == {
        "error": "Only a wallpaper may report its rendered state"}
    assert call(session, "apply_snapshot", {"json": "{\"format\":\"x\"}"})["error"]
    assert state_file.read_bytes() == before

    snapshot = json.loads(before)["snapshot"]
    snapshot["config"]["appearance"]["title"] = "A day in the test"
    snapshot["config"]["revision"] = snapshot["config"]["revision"] + 1
    answer = call(session, "apply_snapshot", {"json": json.dumps(snapshot, ensure_ascii=False)})
    assert "value" in answer, answer
    assert answer["value"]["generation"] == 2
    assert answer["value"]["snapshotRevision"] == snapshot["config"]["revision"]

    evidence = wait_until(lambda: ready_for(run, 2), timeout=30, message="every display showing generation 2")
    assert {d["label"] for d in evidence["displays"]} == {"wallpaper-1", "wallpaper-2"}  # published, not rebuilt
    saved = json.loads(state_file.read_bytes())
    assert saved["snapshot"]["config"]["appearance"]["title"] == "A day in the test"
    assert oct(state_file.stat().st_mode & 0o777) == "0o600"
    status = call(session, "desktop_status", {})["value"]
    assert status["generation"] == 2 and status["platform"] == "linux"
    OUTPUT.mkdir(parents=True, exist_ok=True)
    desktop.screenshot(OUTPUT / "desktop-after-apply.png")


def _base64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def test_a_delivery_is_rolled_back_on_both_displays_and_a_second_one_finished(driven):
    run, session = driven
    wait_until(lambda: ready_for(run, 1), timeout=40, message="both displays ready")
    state_file = run.state_dir / "state-v1.json"
    original = json.loads(state_file.read_bytes())["snapshot"]

    connection_id = "c0ffee00-0000-4000-8000-0000000000c1"
    device_id = "d0000000-0000-4000-8000-0000000000d1"
    record = {"keys": {"deviceId": device_id, "token": "t" * 43},
              "connection": {"id": connection_id, "origin": "https://editor.morvane.test", "deviceId": device_id},
              "lastRevision": -1, "lastDigest": "", "lastId": "", "lastReceipt": "", "processed": [],
              "pendingPair": None}
    assert call(session, "connection_save", {"connection": record}) == {"value": None}
    assert call(session, "connection_load", {})["value"] == record
    assert call(session, "desktop_status", {})["value"]["connectedOrigin"] == "https://editor.morvane.test"

    def deliver(number):
        snapshot = json.loads(json.dumps(original))
        snapshot["config"]["appearance"]["title"] = f"Delivered {number}"
        snapshot["config"]["revision"] = original["config"]["revision"] + number
        delivery = {"id": f"00000000-0000-4000-8000-{number:012d}", "connectionId": connection_id,
                    "revision": snapshot["config"]["revision"], "digest": f"{number:064X}",
                    "expiresAt": int(time.time() * 1000) + 600_000}
        return snapshot, delivery, call(session, "apply_snapshot",
                                        {"json": json.dumps(snapshot, ensure_ascii=False), "delivery": delivery})

    # The first delivery is drawn on both displays, then rolled back on both.
    snapshot, delivery, answer = deliver(1)
    assert answer["value"]["generation"] == 2, answer
    saved = json.loads(state_file.read_bytes())
    assert saved["pending"] is True and saved["snapshot"] == snapshot
    assert json.loads((run.state_dir / "state-v1.previous.json").read_bytes())["snapshot"] == original
    assert call(session, "snapshot_current", {})["value"] == original
    wait_until(lambda: ready_for(run, 2), timeout=30, message="both displays showing the delivery")

    aborted = call(session, "delivery_abort", {"id": delivery["id"]})
    assert aborted["value"]["generation"] == 3, aborted
    assert aborted["value"]["snapshotRevision"] == original["config"]["revision"]
    wait_until(lambda: ready_for(run, 3), timeout=30, message="both displays back on the earlier poster")
    saved = json.loads(state_file.read_bytes())
    assert saved["pending"] is False and saved["snapshot"] == original
    assert [entry["id"] for entry in saved["connection"]["processed"]] == [delivery["id"]]
    assert call(session, "apply_snapshot", {"json": json.dumps(snapshot), "delivery": delivery}) == {
        "error": "这次应用已处理，请重新发起。"}

    # The second one is finished with the receipt the page signed.
    snapshot, delivery, answer = deliver(2)
    assert answer["value"]["generation"] == 4, answer
    wait_until(lambda: ready_for(run, 4), timeout=30, message="both displays showing the second delivery")
    payload = {"protocol": 1, "id": delivery["id"], "connectionId": connection_id, "deviceId": device_id,
               "revision": delivery["revision"], "digest": delivery["digest"], "status": "applied",
               "screens": [{"ok": True}, {"ok": True}], "message": "", "appliedAt": "2026-12-14T00:00:00.000Z"}
    finished = call(session, "connection_load", {})["value"]
    finished["lastReceipt"] = ".".join([_base64url(b'{"alg":"ES256"}'), _base64url(json.dumps(payload).encode()),
                                        "c2ln"])
    assert call(session, "delivery_finish", {"id": delivery["id"], "generation": 4, "connection": finished}) == {
        "value": None}
    saved = json.loads(state_file.read_bytes())
    assert saved["pending"] is False and saved["snapshot"] == snapshot
    assert saved["connection"]["lastReceipt"] == finished["lastReceipt"]
    assert call(session, "delivery_abort", {"id": delivery["id"]})["value"]["generation"] == 4  # nothing open
