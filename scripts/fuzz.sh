#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]    (default 20 s, every target)
# Seeds come from the test fixtures; what a run discovers is kept in build-fuzz/corpus
# and reused by the next run. A failing input is saved in build-fuzz/findings.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${MORVANE_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${1:-20}
shift || true
CLANG_VERSION=19

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-$CLANG_VERSION -DCMAKE_CXX_COMPILER=clang++-$CLANG_VERSION \
    -DMORVANE_BUILD_APP=OFF -DMORVANE_BUILD_TESTS=OFF -DMORVANE_SANITIZE=ON -DMORVANE_FUZZ=ON \
    "${launcher[@]}" >/dev/null
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$ROOT"/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

rm -rf "$BUILD_DIR/seeds"
/usr/bin/python3 "$ROOT/fuzz/seeds.py" "$BUILD_DIR/seeds"
mkdir -p "$BUILD_DIR/findings" "$BUILD_DIR/logs"

# Stack traces with names and lines when a symbolizer is at hand.
for symbolizer in /usr/lib/llvm-$CLANG_VERSION/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
    break
  fi
done
export UBSAN_OPTIONS=print_stacktrace=1

status=0
for target in "${targets[@]}"; do
  options=$(sed -n 's|^// fuzz-options:||p' "$ROOT/fuzz/$target.cpp" | head -n1)
  options=${options//-dict=/-dict=$ROOT/fuzz/}
  corpus="$BUILD_DIR/corpus/$target"
  seeds="$BUILD_DIR/seeds/$target"
  mkdir -p "$corpus" "$seeds"
  log="$BUILD_DIR/logs/$target.log"
  # shellcheck disable=SC2086  # the options are separate words on purpose
  if "$BUILD_DIR/fuzz_$target" $options -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$BUILD_DIR/findings/$target-" "$corpus" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${SECONDS_PER_TARGET}s, ${runs:-?} inputs, corpus $(ls "$corpus" | wc -l) files, no finding"
  else
    status=1
    echo "fuzz $target: FAILED (log $log)"
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$log" | head -n 20 || tail -n 30 "$log"
  fi
done
exit $status
