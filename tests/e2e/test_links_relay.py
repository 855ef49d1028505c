"""Connection links handed to the running program, and relay calls made for its control page."""
import json
import re
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from program_harness import BUILD, close_control_window, wait_until
from test_bridge import call, driven  # noqa: F401  (driven is a fixture)

PAIRING = "3f2b8c1e-9d4a-4f6b-8e2c-7a1d5b9c0e4f"
CLAIM = "abcDEF0123456789-_abcdefghijklmnopqrstuvwxy"
DEVICE = "0c8a2f0e-0000-4000-8000-000000000001"


def follow_windows_of_driven_program(run):
    """The driver started the program, so its windows are found by the pid in its evidence."""
    evidence = wait_until(run.read_evidence, timeout=30, message="the evidence file")
    pid = evidence["pid"]

    def owned(wid):
        props = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], env=run.desktop.env(), capture_output=True,
                               text=True).stdout
        return props.strip().endswith(f"= {pid}")

    run._owned = owned
    return pid


def pending(session):
    answer = call(session, "connection_pending", {})
    assert "value" in answer, answer
    return answer["value"]


def test_links_from_a_later_start_reach_the_running_copy(driven):
    run, session = driven
    follow_windows_of_driven_program(run)
    wait_until(run.control_window, timeout=30, message="the control window")
    assert pending(session) is None
    close_control_window(run)

    # Bad links: the later start exits, nothing is stored and nothing comes up.
    for bad in (f"morvane-desktop://connect/{PAIRING}?v=2&claim={CLAIM}",
                f"morvane-desktop://connect/{PAIRING}?v=1&claim={CLAIM[1:]}",
                f"morvane-desktop://connect/{PAIRING}?v=1&claim={CLAIM}#x",
                "morvane-desktop://connect/" + "x" * 300):
        later = run.later_start(bad)
        assert later.returncode == 0, later.stderr
    time.sleep(1.5)
    assert run.control_window() is None
    assert pending(session) is None

    # A connect link: the offer is stored and the control window comes forward.
    later = run.later_start(f"morvane-desktop://connect/{PAIRING}?v=1&claim={CLAIM}")
    assert later.returncode == 0, later.stderr
    window = wait_until(run.control_window, timeout=5, message="the control window to come forward")
    assert pending(session) == {"id": PAIRING, "claimToken": CLAIM}
    # It stands in the bottom-left corner of the first display, beside the browser's code.
    window = wait_until(lambda: (lambda w: w if w and w.x < 120 and w.y + w.height > 1080 - 120 else None)(run.control_window()),
                        timeout=5, message=f"the control window in the bottom-left corner (it is at {window})")

    # A wake link of the former scheme brings the window back and leaves the offer alone.
    close_control_window(run)
    later = run.later_start(f"brastel-desktop://wake/{DEVICE}?v=1")
    assert later.returncode == 0, later.stderr
    wait_until(run.control_window, timeout=5, message="the control window to come forward again")
    assert pending(session) == {"id": PAIRING, "claimToken": CLAIM}

    # Clearing with another id keeps it; with its own id empties the slot.
    assert call(session, "connection_clear", {"id": DEVICE}) == {"value": None}
    assert pending(session) == {"id": PAIRING, "claimToken": CLAIM}
    assert call(session, "connection_clear", {"id": PAIRING}) == {"value": None}
    assert pending(session) is None


def texts_in_memory(pid, pattern):
    """Every match of `pattern` in the readable memory of a process (the test started it)."""
    found = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as memory:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r") or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > 1 << 30:  # address space reserved by the allocators, not data
                continue
            tail = b""
            for offset in range(start, end, 1 << 24):
                try:
                    memory.seek(offset)
                    chunk = tail + memory.read(min(1 << 24, end - offset))
                except (OSError, OverflowError, ValueError):
                    break
                found += pattern.findall(chunk)
                tail = chunk[-64:]
    return found


def test_links_handed_over_are_not_kept(program):
    # Blocks this large are mapped for each allocation and unmapped when freed, so a link
    # text can only still be in memory if something keeps it.
    run = program({"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=65536"}).start()
    wait_until(run.control_window, timeout=30, message="the control window")
    for number in range(12):
        link = f"morvane-desktop://wake/{PAIRING}?v=1&pad=" + "a" * (120 * 1024) + f"MARKER{number:04d}END"
        later = run.later_start(link)
        assert later.returncode == 0, later.stderr
    time.sleep(1)
    kept = set(texts_in_memory(run.process.pid, re.compile(rb"MARKER(\d{4})END")))
    # A stray copy may linger in a reused buffer (a receiving thread's stack); kept texts
    # would be all twelve.
    assert len(kept) <= 2, f"link texts still in memory: {sorted(kept)}"
    assert run.alive()


class Relay(BaseHTTPRequestHandler):
    """The development relay's address, answering like the relay for one pairing."""
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def handle_call(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        Relay.seen.append({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                           "body": body.decode()})
        if self.path == f"/v1/pairings/{PAIRING}":
            status, answer = 200, {"protocol": 1, "expiresAt": 1800000000000, "origin": "https://editor.example"}
        elif self.path == f"/v1/pairings/{PAIRING}/claim":
            status, answer = 201, {"challenge": "a.b.c.d.e", "got": json.loads(body)}
        else:
            status, answer = 404, {"error": "配对不存在"}
        data = json.dumps(answer, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = handle_call


@pytest.fixture
def development_relay():
    cache = (BUILD / "CMakeCache.txt").read_text()
    if "MORVANE_RELAY_URL:STRING=http://localhost:3001\n" not in cache:
        pytest.skip("this build carries another relay base")
    Relay.seen = []
    try:
        server = ThreadingHTTPServer(("127.0.0.1", 3001), Relay)
    except OSError as error:
        pytest.fail(f"the development relay's port 3001 is taken: {error}")
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield Relay.seen
    server.shutdown()
    server.server_close()


def test_relay_calls_from_the_control_page_reach_the_relay(driven, development_relay):
    run, session = driven
    follow_windows_of_driven_program(run)

    answer = call(session, "relay_request", {"method": "GET", "path": f"/v1/pairings/{PAIRING}", "token": CLAIM})
    assert answer == {"value": {"status": 200, "data": {"protocol": 1, "expiresAt": 1800000000000,
                                                         "origin": "https://editor.example"}}}
    answer = call(session, "relay_request", {"method": "POST", "path": f"/v1/pairings/{PAIRING}/claim",
                                             "token": CLAIM, "body": {"deviceId": DEVICE, "name": "桌面"}})
    assert answer == {"value": {"status": 201, "data": {"challenge": "a.b.c.d.e",
                                                         "got": {"deviceId": DEVICE, "name": "桌面"}}}}
    answer = call(session, "relay_request", {"method": "DELETE", "path": f"/v1/connections/{DEVICE}",
                                             "token": CLAIM, "body": None})
    assert answer == {"value": {"status": 404, "data": {"error": "配对不存在"}}}

    get, post, delete = development_relay
    assert {k.lower() for k in get["headers"]} == {"host", "authorization"}
    assert get["headers"]["Authorization"] == f"Bearer {CLAIM}"
    assert {k.lower() for k in post["headers"]} == {"host", "authorization", "content-type", "content-length"}
    assert post["headers"]["Content-Type"] == "application/json"
    assert json.loads(post["body"]) == {"deviceId": DEVICE, "name": "桌面"}
    assert delete["method"] == "DELETE" and {k.lower() for k in delete["headers"]} == {"host", "authorization"}

    # Refused calls never reach the relay.
    assert call(session, "relay_request", {"method": "GET", "path": f"/v1/pairings/{PAIRING}/", "token": CLAIM}) == {
        "error": "不允许的连接请求。"}
    assert call(session, "relay_request", {"method": "GET", "path": f"/v1/pairings/{PAIRING}",
                                           "token": CLAIM[1:]}) == {"error": "连接身份无效。"}
    assert len(development_relay) == 3
