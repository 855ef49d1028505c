#!/usr/bin/env bash
# Sets everything up, builds, and starts Morvane Desktop. Without an X display it starts a
# private virtual desktop with two monitors, runs the program there and keeps a screenshot
# of that desktop up to date, so the program can be seen on a headless machine.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
PROGRAM=${MORVANE_BUILD_DIR:-$ROOT/build}/morvane-desktop

if [ -n "${DISPLAY:-}" ] && xset q >/dev/null 2>&1; then
  exec "$PROGRAM" "$@"
fi

work=$(mktemp -d /tmp/morvane-desktop-XXXXXX)
screens=${MORVANE_SCREENSHOT_DIR:-$ROOT/screenshots}
mkdir -p "$screens"
display=$(python3 "$ROOT/scripts/virtual_desktop.py" start "$work")
export DISPLAY=$display
export NO_AT_BRIDGE=1
cleanup() {
  [ -n "${shooter:-}" ] && kill "$shooter" 2>/dev/null || true
  kill "$(cat "$work/xorg.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

(
  while sleep 5; do
    import -window root "$screens/desktop.part.png" 2>/dev/null && mv "$screens/desktop.part.png" "$screens/desktop.png"
  done
) &
shooter=$!

echo "No X display found: running on the virtual desktop $DISPLAY (1920x1080 beside 1280x1024)."
echo "A screenshot of that desktop is saved every 5 seconds to $screens/desktop.png"
echo "Stop the program with Ctrl-C."
dbus-run-session -- "$PROGRAM" "$@"
