#!/usr/bin/env bash
# The host snapshot check and the saved-state write on the largest snapshot the format
# allows, next to Node's JSON.parse of the same text measured in the same run.
#   bench/snapshot_bench.sh [build-directory]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target snapshot_bench -j2 >/dev/null
bench="$(find "$build" -type f -name snapshot_bench -perm -u+x | head -n1)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

host="$("$bench" "$work")"
node_line="$(node -e '
  const text = require("fs").readFileSync(process.argv[1], "utf8");
  const bytes = Buffer.byteLength(text);
  const times = [];
  for (let i = 0; i < 15; i++) {
    const start = process.hrtime.bigint();
    JSON.parse(text);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  const ms = times[Math.floor(times.length / 2)];
  console.log(`node_json_parse ${ms.toFixed(2)} ${(bytes / 1e6 / (ms / 1e3)).toFixed(0)}`);
' "$work/max-snapshot.json")"

printf '%s\n%s\n' "$host" "$node_line" | awk '
  NF == 2 { printf "%-16s %12d bytes\n", $1, $2; next }
  { printf "%-16s %9.2f ms  %6d MB/s\n", $1, $2, $3; ms[$1] = $2 }
  END {
    ratio = ms["node_json_parse"] / ms["host_validator"]
    printf "host validator vs node JSON.parse: %.2fx the speed (%s)\n", ratio, (ratio >= 1 ? "goal met" : "goal missed")
  }'
