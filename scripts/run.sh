#!/usr/bin/env bash
# Sets everything up, builds, and starts Morvane Desktop. A build without a release relay
# (the default) gets the website started beside it (morvane-site: the relay and the schedule
# editor, keeping its data in $XDG_STATE_HOME/morvane-site), and it stops with the program. Without an X display it starts a private virtual desktop with
# two monitors, runs the program there, keeps a screenshot of that desktop up to date, and
# makes one scripted edit-and-apply from the website's side so the screenshot shows a
# delivered schedule.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
BUILD_DIR=${MORVANE_BUILD_DIR:-$ROOT/build}
PROGRAM=$BUILD_DIR/morvane-desktop
DEV_RELAY_URL=http://localhost:3001
EDITOR_URL=http://localhost:3000/editor/

work=$(mktemp -d /tmp/morvane-desktop-XXXXXX)
services=()
cleanup() {
  trap - EXIT INT TERM
  [ -n "${shooter:-}" ] && kill "$shooter" 2>/dev/null || true
  # Each service runs in a process group of its own.
  for group in "${services[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  for group in "${services[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$group" 2>/dev/null || true
  done
  [ -f "$work/xorg.pid" ] && kill "$(cat "$work/xorg.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

relay_url=$(sed -n 's/^MORVANE_RELAY_URL:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
dev_services=false
case "${relay_url:-$DEV_RELAY_URL}" in
  http://localhost:3001 | http://localhost:3001/ | http://127.0.0.1:3001 | http://127.0.0.1:3001/) dev_services=true ;;
esac

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_service() {  # name port log command...
  local name=$1 port=$2 log=$3
  shift 3
  if port_in_use "$port"; then
    echo "Port $port is taken: not starting the $name (the one listening there is used)."
    return
  fi
  setsid "$@" >>"$log" 2>&1 < /dev/null &
  services+=("$!")
  for _ in $(seq 1 100); do port_in_use "$port" && return; sleep 0.1; done
  echo "The $name did not start; see $log"
}

if $dev_services; then
  dist="$ROOT/pages/dist-dev"
  newest_source=$(find "$ROOT/pages/src" "$ROOT/pages/scripts" "$ROOT/src/defaults" -type f -newer "$dist/browser-side.mjs" 2>/dev/null | head -1 || true)
  if [ ! -f "$dist/browser-side.mjs" ] || [ ! -f "$dist/editor/index.html" ] || [ -n "$newest_source" ]; then
    echo "Building the schedule editor"
    (cd "$ROOT/pages" && node scripts/build-dev-services.mjs)
  fi
  if port_in_use 3000; then
    echo "Port 3000 is taken: not starting the website (the one listening there is used)."
  else
    start_service "website" 3001 "$work/site.log" env MORVANE_SITE_EDITOR_ROOT="$dist/editor" "$BUILD_DIR/morvane-site"
  fi
  echo "Relay:           $DEV_RELAY_URL (log $work/site.log)"
  echo "Schedule editor: $EDITOR_URL"
fi

if [ -n "${DISPLAY:-}" ] && xset q >/dev/null 2>&1; then
  "$PROGRAM" "$@"
  exit $?
fi

screens=${MORVANE_SCREENSHOT_DIR:-$ROOT/screenshots}
mkdir -p "$screens"
display=$(python3 "$ROOT/scripts/virtual_desktop.py" start "$work")
export DISPLAY=$display
export NO_AT_BRIDGE=1

(
  while sleep 5; do
    import -window root "$screens/desktop.part.png" 2>/dev/null && mv "$screens/desktop.part.png" "$screens/desktop.png"
  done
) &
shooter=$!

echo "No X display found: running on the virtual desktop $DISPLAY (1920x1080 beside 1280x1024)."
echo "A screenshot of that desktop is saved every 5 seconds to $screens/desktop.png"
echo "Stop the program with Ctrl-C."
if $dev_services && [ $# -eq 0 ]; then
  # One scripted edit-and-apply through the relay; its failure leaves the program running.
  dbus-run-session -- /usr/bin/python3 "$ROOT/scripts/scripted_apply.py" "$PROGRAM" "http://127.0.0.1:3001" "$work"
else
  dbus-run-session -- "$PROGRAM" "$@"
fi
