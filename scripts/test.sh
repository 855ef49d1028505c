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

echo "== C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
# A second build with only the core, the stub and the tests.
ASAN_BUILD_DIR=${MORVANE_ASAN_BUILD_DIR:-$ROOT/build-asan}
if [ ! -f "$ASAN_BUILD_DIR/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$ASAN_BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DMORVANE_BUILD_APP=OFF -DMORVANE_SANITIZE=ON \
    "${launcher[@]}" >/dev/null
fi
if cmake --build "$ASAN_BUILD_DIR" -j"$(nproc)"; then
  # The delivery crash test kills its child on a clock tuned to the optimised build; at
  # sanitizer speed no delivery finishes in time and it proves nothing, so it runs above only.
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j"$(nproc)" \
    -E '^DeliveryCrashTest\.' || status=1
else
  status=1
fi

echo "== Fuzzing (each target for a short time; scripts/fuzz.sh SECONDS runs longer)"
"$ROOT/scripts/fuzz.sh" 20 || status=1

echo "== Page tests"
(cd "$ROOT/pages" && npx tsc --noEmit -p . && npx tsc --noEmit -p test-webkit && npx vitest run) || status=1

echo "== Relay tests again on PostgreSQL (a server of their own, started by the tests)"
(cd "$ROOT/pages" && MORVANE_RELAY_TEST_ENGINE=postgres npx vitest run \
  test/relay.test.ts test/relay-requests.test.ts test/relay-desktop.test.ts test/relay-storage.test.ts \
  test/relay-hostile.test.ts) || status=1

echo "== Real WebKit and end-to-end tests, and the program in real desktop sessions"
# The development relay, the editor and the website's side of deliveries, which these tests use.
(cd "$ROOT/pages" && node scripts/build-dev-services.mjs) || status=1
python_tests=()
for dir in tests/webkit tests/e2e tests/sessions; do
  [ -d "$ROOT/$dir" ] && python_tests+=("$dir")
done
(cd "$ROOT" && /usr/bin/python3 -m pytest -q -p no:cacheprovider "${python_tests[@]}") || status=1

exit $status
