#!/usr/bin/env bash
# Sets everything up, builds, and runs every test layer: the C++ unit and host tests, the
# page unit tests, the pages in real WebKit, and the real program on a virtual desktop.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export MORVANE_BUILD_DIR=${MORVANE_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/setup.sh"

status=0
echo "== C++ tests"
ctest --test-dir "$MORVANE_BUILD_DIR" --output-on-failure -j"$(nproc)" || status=1

echo "== Page tests"
(cd "$ROOT/pages" && npx tsc --noEmit -p . && npx tsc --noEmit -p test-webkit && npx vitest run) || status=1

echo "== Real WebKit and end-to-end tests"
python_tests=()
for dir in tests/webkit tests/e2e; do
  [ -d "$ROOT/$dir" ] && python_tests+=("$dir")
done
(cd "$ROOT" && /usr/bin/python3 -m pytest -q -p no:cacheprovider "${python_tests[@]}") || status=1

exit $status
