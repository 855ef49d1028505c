#!/usr/bin/env bash
# relay_request on a 24 MiB JSON answer, next to curl fetching the same answer from the same
# local relay in the same run. The command goes to the relay the program was built with, so
# this needs the default build setting (http://localhost:3001) and that port free.
#   bench/relay_bench.sh [build-directory]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs=7
cmake --build "$build" --target relay_bench -j2 >/dev/null
bench="$(find "$build" -type f -name relay_bench -perm -u+x | head -n1)"
work="$(mktemp -d)"

# The relay: one inbox answer holding a 24 MiB envelope, served from memory.
/usr/bin/python3 - "$work" <<'PY' &
import sys, json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
envelope = "eyJhbGciOiJSU0EtT0FFUC0yNTYifQ." + "A" * (24 * 1024 * 1024 - 200)
body = json.dumps({"transaction": {"id": "0c8a2f0e-0000-4000-8000-000000000002", "revision": 7, "jwe": envelope}}).encode()
class Relay(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = ThreadingHTTPServer(("127.0.0.1", 3001), Relay)
open(sys.argv[1] + "/ready", "w").write(str(len(body)))
server.serve_forever()
PY
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.1; done
url="http://localhost:3001/v1/devices/0c8a2f0e-0000-4000-8000-000000000001/inbox"

curl_times=()
for _ in $(seq $runs); do
  curl_times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $(printf 'T%.0s' $(seq 43))" "$url")")
done
curl_ms="$(printf '%s\n' "${curl_times[@]}" | sort -n | awk -v n=$runs 'NR == int(n / 2) + 1 { printf "%.2f", $1 * 1000 }')"
# curl's own timer leaves out its start-up; a whole curl process, timed from outside, too.
curl_process_ms="$(/usr/bin/python3 -c '
import subprocess, sys, time
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-o", "/dev/null", sys.argv[1]], check=True)
    times.append((time.perf_counter() - start) * 1000)
print(f"{sorted(times)[len(times) // 2]:.2f}")' "$url" $runs)"

read -r _ relay_ms result_bytes operation_ms writer_ms touch_ms < <("$bench" $runs)
printf 'answer              %10d bytes\n' "$(cat "$work/ready")"
printf 'relay_request       %10.2f ms   (bridge dispatch, forwarding, JSON check, result written as text)\n' "$relay_ms"
printf 'request alone      %10.2f ms   (the operation in its own runs: transfer and JSON check)\n' "$operation_ms"
printf 'writing alone      %10.2f ms   (in those runs: the answer written as text for the page)\n' "$writer_ms"
printf 'fresh 24 MiB filled %10.2f ms   (first use of new memory of the answer'"'"'s size, for scale)\n' "$touch_ms"
printf 'curl (transfer)     %10.2f ms   (curl -w time_total)\n' "$curl_ms"
printf 'curl (process)      %10.2f ms   (whole curl run)\n' "$curl_process_ms"
awk -v r="$relay_ms" -v c="$curl_ms" -v p="$curl_process_ms" 'BEGIN {
  printf "ratio vs transfer   %10.2f x   (goal: at most 2)\n", r / c
  printf "ratio vs process    %10.2f x\n", r / p }'
