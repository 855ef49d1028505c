#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target, built from the test fixtures, into
OUT/<target>/. Run by scripts/fuzz.sh before each run, so the seeds follow the fixtures."""
import base64
import copy
import hashlib
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SNAPSHOTS = ROOT / "tests" / "fixtures" / "snapshots"
MAX_SEED_BYTES = 65536


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def pointer_parts(pointer):
    return [p.replace("~1", "/").replace("~0", "~") for p in pointer.split("/")[1:]]


def resolve(document, parts):
    for part in parts:
        document = document[int(part)] if isinstance(document, list) else document[part]
    return document


def apply_patch(document, patch):
    """The RFC 6902 operations the corpus uses: add, remove, replace, copy."""
    for op in patch:
        parts = pointer_parts(op["path"])
        parent = resolve(document, parts[:-1])
        last = parts[-1]
        if op["op"] == "copy":
            value = copy.deepcopy(resolve(document, pointer_parts(op["from"])))
            kind = "add"
        else:
            value = op.get("value")
            kind = op["op"]
        if isinstance(parent, list):
            index = len(parent) if last == "-" else int(last)
            if kind == "add":
                parent.insert(index, value)
            elif kind == "remove":
                del parent[index]
            else:
                parent[index] = value
        elif kind == "remove":
            del parent[last]
        else:
            parent[last] = value
    return document


def snapshot_texts():
    """Every corpus case small enough to seed with, and every fixture file as it is."""
    texts = {}
    for path in sorted(SNAPSHOTS.glob("*.json")):
        if path.name != "corpus.json":
            texts[path.stem] = path.read_text(encoding="utf-8")
    corpus = json.loads((SNAPSHOTS / "corpus.json").read_text(encoding="utf-8"))
    for case in corpus["cases"]:
        source = case["source"]
        if "padMember" in source or "padSpaces" in source:
            continue  # megabytes long; the size limit has its own unit tests
        if "text" in source:
            text = source["text"]
        elif "file" in source:
            text = (SNAPSHOTS / source["file"]).read_text(encoding="utf-8")
        else:
            value = json.loads((SNAPSHOTS / source["base"]).read_text(encoding="utf-8"))
            text = compact(apply_patch(value, source.get("patch", [])))
        texts[case["name"]] = text
    return texts


def saved_states(snapshots):
    gradient = json.loads(snapshots["gradient"])
    states = []
    for name in ("gradient", "image-png", "image-webp", "image-jpeg"):
        snapshot = json.loads(snapshots[name])
        states.append({"schemaVersion": 1, "snapshot": snapshot, "paused": False, "disabled": [],
                       "connection": None, "pending": False})
    states.append({"schemaVersion": 1, "snapshot": gradient, "paused": True,
                   "disabled": ["linux-display-DUMMY1", "linux-0123456789abcdef0123456789abcdef"],
                   "connection": {"device": {"id": "d1"}, "history": ["a", "b"]}, "pending": True})
    states.append({"schemaVersion": 1, "snapshot": gradient, "paused": False, "disabled": [], "connection": None})
    texts = [compact(s) for s in states]
    texts.append(texts[0].replace('"schemaVersion":1', '"schemaVersion":2', 1))
    texts.append(texts[0][:-1] + ',"extra":0}')
    return texts


def preferences():
    return ['{"schemaVersion":1,"locale":"en"}', '{"schemaVersion":1,"locale":"zh-CN"}',
            '{"schemaVersion":2,"locale":"en"}', '{"schemaVersion":1,"locale":"EN"}',
            '{"schemaVersion":1,"locale":"en","extra":true}', '{"schemaVersion":1.0,"locale":"en"}']


def profiles():
    good = {"schemaVersion": 1, "stateDirectory": "/home/user/.local/share/com.brastel.desktop.prototype",
            "evidenceDirectory": "/home/user/.local/share/com.brastel.desktop.prototype/desktop-evidence",
            "enabled": True}
    return [compact(good), compact({**good, "enabled": False}), compact({**good, "stateDirectory": "relative"}),
            compact({**good, "schemaVersion": 4294967296}), compact({**good, "extra": 1})]


def base64_texts(snapshots):
    texts = ["", "AA==", "AAA=", "AAAA", "QUJD", "QQ==", "QR==", "QUI=", "QUJ=", "A===", "@@@@"]
    for name in ("image-png", "image-webp", "image-jpeg"):
        for asset in json.loads(snapshots[name])["assets"]:
            texts.append(asset["dataUrl"].split(",", 1)[1])
    texts.append(base64.b64encode(bytes(range(256))).decode())
    return texts


CLAIM = "Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE"
UUID = "123e4567-e89b-12d3-a456-426614174000"


def links():
    return [f"morvane-desktop://connect/{UUID}?v=1&claim={CLAIM}", f"brastel-desktop://connect/{UUID}?v=1&claim={CLAIM}",
            f"morvane-desktop://wake/{UUID}?v=1", "morvane-desktop://wake/x?v=2", f"morvane-desktop://connect/{UUID}?v=1",
            "https://example.com/a/../b?x=1#f", "http://localhost:3001/", "sc://host/%2E%2e?x", "sc:/..//p"]


def relay_calls():
    calls = [("GET", "pairings", ""), ("POST", "pairings", "/claim"), ("POST", "pairings", "/confirm"),
             ("GET", "devices", "/inbox"), ("POST", "transactions", "/received"), ("POST", "transactions", "/receipt"),
             ("DELETE", "connections", "")]
    texts = [f"{method}\n/v1/{resource}/{UUID}{action}" for method, resource, action in calls]
    return texts + ["https://relay.example/", "http://localhost:3001/", "http://127.0.0.1:3001", "https://a/b"]


def site_requests():
    """Bodies of the website service's calls, each behind the byte that picks the call."""
    key = {"kty": "EC", "crv": "P-256", "x": "siFyXFtzaABLfwhkusfmA44plhZpx0iiG1ptZvYSOu4",
           "y": "AD6eLn0Sr-5LlCMpz9KjUVWOoh-9I2FA8XjN4dHQnyM"}
    rsa = {"kty": "RSA", "n": "u" * 342, "e": "AQAB"}
    bodies = [
        (0, {"protocol": 1, "browserPublic": key}),
        (1, {"deviceId": UUID, "deviceToken": "A" * 43, "encryptionPublic": rsa, "signingPublic": key}),
        (2, {"proof": "eyJhbGciOiJFUzI1NiJ9.e30.AAAA"}),
        (3, {"id": UUID, "revision": 1, "digest": "a" * 64,
             "jwe": "eyJhbGciOiJSU0EtT0FFUC0yNTYiLCJlbmMiOiJBMjU2R0NNIiwidHlwIjoiYnJhc3RlbC1hcHBseStqd2UifQ.a.b.c.d"}),
        (4, {"receipt": "eyJhbGciOiJFUzI1NiIsInR5cCI6ImJyYXN0ZWwtcmVjZWlwdCtqd3MifQ.e30.AAAA"}),
    ]
    return [bytes([call]) + compact(body).encode("utf-8") for call, body in bodies] + [b"\x03" + b"[" * 40]


def write(out, target, texts):
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    for text in texts:
        data = text.encode("utf-8") if isinstance(text, str) else text
        if len(data) <= MAX_SEED_BYTES:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    out = pathlib.Path(sys.argv[1])
    snapshots = snapshot_texts()
    write(out, "snapshot_validator", snapshots.values())
    write(out, "json_reader", list(snapshots.values()) + saved_states(snapshots) + preferences() + profiles())
    write(out, "saved_state", saved_states(snapshots))
    write(out, "language_preference", preferences())
    write(out, "startup_profile", profiles())
    write(out, "base64", base64_texts(snapshots))
    write(out, "connection_link", links())
    write(out, "relay_path", relay_calls())
    write(out, "site_request", site_requests())


if __name__ == "__main__":
    main()
