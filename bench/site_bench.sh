#!/usr/bin/env bash
# The website service (morvane-site) under polling desktops and applying browsers, on SQLite and
# on PostgreSQL, next to a bare Node http server in the same run; load from wrk (Debian).
#   bench/site_bench.sh [sqlite|postgres|sqlite,postgres]     SITE_BENCH_SECONDS=8 per load run
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh installs it)" >&2; exit 1; }
cd "$root/pages"
exec node_modules/.bin/vite-node --root "$root" "$root/bench/site_bench.ts" "$@"
