"""A stand-in relay on 127.0.0.1 for the relay forwarding tests: plain HTTP and HTTPS with a
self-signed certificate that nothing trusts. What it answers is chosen by the last group of
the UUID in the path (see ANSWERS). Every request it sees is appended to seen.jsonl in the
folder given as the first argument, before it answers. It prints "<http port> <https port>"
once it listens and ends by itself after a few minutes at most.

    python3 relay_server.py FOLDER
"""
import json
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ANSWER_CAP = 25_169_920
LIFETIME = 300  # seconds
STALL = 25  # seconds, longer than the client's time limit

folder = Path(sys.argv[1])
seen_lock = threading.Lock()


def json_string_of(size: int) -> bytes:
    """A JSON document of exactly `size` bytes: one string."""
    return b'"' + b"a" * (size - 2) + b'"'


class Relay(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body: bytes, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_call(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with seen_lock, open(folder / "seen.jsonl", "a") as seen:
            seen.write(json.dumps({"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                                   "bodyLength": len(body), "body": body[:200].decode("utf-8", "replace"),
                                   "peerPort": self.client_address[1]}) + "\n")
        case = self.path.split("/")[3][-4:] if self.path.count("/") >= 3 else ""
        if case == "0200":
            self.answer(200, json.dumps({"method": self.command, "bodyLength": len(body)}).encode(),
                        [("Content-Type", "application/json")])
        elif case == "0404":
            self.answer(404, b'{"error":"\xe9\x85\x8d\xe5\xaf\xb9\xe5\xb7\xb2\xe8\xbf\x87\xe6\x9c\x9f"}')
        elif case == "0204":
            self.send_response(204)
            self.end_headers()
        elif case == "0299":
            self.answer(200, b"<html>not json</html>")
        elif case == "0298":  # a lone surrogate: JSON's grammar, but no text
            self.answer(200, b'{"a":"\\ud800"}')
        elif case == "0201":  # a byte order mark, spacing and escapes the page gets as they came
            self.answer(201, b'\xef\xbb\xbf {"text" : "a\\u00e9\\n\xe9\x85\x8d", "n": 1.50,\n "list": [ ]}\n')
        elif case == "0302":
            self.answer(302, b'{"moved":true}', [("Location", "/v1/pairings/00000000-0000-4000-8000-000000000200")])
        elif case == "0303":
            self.answer(302, b"moved", [("Location", "/v1/pairings/00000000-0000-4000-8000-000000000200")])
        elif case == "2500":
            self.answer(200, json_string_of(ANSWER_CAP))
        elif case == "2501":
            self.answer(200, json_string_of(ANSWER_CAP + 1))
        elif case == "2502":  # over the cap, without announcing a length
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(json_string_of(ANSWER_CAP + 1))
            self.close_connection = True
        elif case == "0915":  # never answers
            time.sleep(STALL)
        elif case == "1115":  # answers, then stops in the middle of the body
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"partial":')
            self.wfile.flush()
            time.sleep(STALL)
        elif case == "0500":
            self.answer(500, b'{"error":"boom"}')
        else:
            self.answer(400, b'{"error":"unknown case"}')

    do_GET = do_POST = do_DELETE = handle_call


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    plain = Server(("127.0.0.1", 0), Relay)
    secure = Server(("127.0.0.1", 0), Relay)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(plain.server_address[1], secure.server_address[1], flush=True)
    # Ends when the test closes our standard input, or after LIFETIME seconds at most.
    reader = threading.Thread(target=sys.stdin.read, daemon=True)
    reader.start()
    reader.join(LIFETIME)


if __name__ == "__main__":
    main()
