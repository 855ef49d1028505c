#!/usr/bin/env bash
# Builds the Debian package of Morvane Desktop from the build tree and prints its path.
# It sets up and builds like the other commands; MORVANE_SKIP_SETUP=1 skips that and
# (re)builds only the two executables.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${MORVANE_BUILD_DIR:-$ROOT/build}
if [ "${MORVANE_SKIP_SETUP:-}" != 1 ]; then
  "$ROOT/scripts/setup.sh"
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target morvane-desktop brastel-desktop morvane-site morvane-site-editor
rm -rf "$BUILD_DIR/package"
(cd "$BUILD_DIR" && cpack --config CPackConfig.cmake >/dev/null)
ls "$BUILD_DIR"/package/morvane-desktop_*.deb
