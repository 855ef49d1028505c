#!/usr/bin/env bash
# The website service (morvane-site) under polling desktops and applying browsers, on SQLite and
# on PostgreSQL, next to a bare Node http server and a minimal Boost.Beast server in the same
# run; load from wrk (Debian). The service is the one the service tests start: MORVANE_SITE_COMMAND,
# else the build's morvane-site (pages/test/siteCommand.ts).
#   bench/site_bench.sh [sqlite|postgres|sqlite,postgres]     SITE_BENCH_SECONDS=8 per load run
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MORVANE_BUILD_DIR:-$root/build}"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
# The reference: the same server library's least answer, built with the project's compiler.
mkdir -p "$build/bench"
if [ ! -x "$build/bench/beast_minimal" ] || [ "$root/bench/beast_minimal.cpp" -nt "$build/bench/beast_minimal" ]; then
  g++ -std=c++23 -O2 -DNDEBUG -o "$build/bench/beast_minimal" "$root/bench/beast_minimal.cpp" -pthread
fi
export SITE_BENCH_BEAST="$build/bench/beast_minimal"
# 10,000 connections held open at once, on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cd "$root/pages"
exec node_modules/.bin/vite-node --root "$root" "$root/bench/site_bench.ts" "$@"
