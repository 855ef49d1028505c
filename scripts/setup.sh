#!/usr/bin/env bash
# Installs everything Morvane Desktop needs on Debian 12 and builds it. Running it again
# installs only what is missing and rebuilds only what changed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${MORVANE_BUILD_DIR:-$ROOT/build}

APT_PACKAGES=(
  # build
  g++ make cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  nlohmann-json3-dev libfmt-dev libglib2.0-dev-bin libgtest-dev libgmock-dev libxrandr-dev libxext-dev libxss-dev
  libwayland-dev libwayland-bin wayland-protocols libgtk-layer-shell-dev
  libcurl4-openssl-dev ca-certificates libplist-dev
  # the website service: HTTP (Boost.Beast), SQLite, PostgreSQL, OpenSSL
  libboost1.81-dev libsqlite3-dev libpq-dev libssl-dev
  # running on a machine without a display: a virtual multi-monitor desktop and screenshots
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils imagemagick dbus-daemon
  fonts-noto-cjk fonts-dejavu-core
  # tests
  python3 python3-pytest python3-gi gir1.2-glib-2.0 python3-xlib x11-utils binutils
  xvfb webkit2gtk-driver webp procps libglib2.0-bin openssl curl dex
  # sleep and lock: logind and a screen saver stood in for on private buses
  python3-dbusmock
  # the relay's PostgreSQL tests start their own server from Debian's binaries; the site's
  # benchmark loads it with wrk
  postgresql wrk
  # the website service's tests: its wall clock moved by libfaketime, its SQLite file read with
  # Debian's sqlite3 (PostgreSQL's with psql)
  faketime libfaketime sqlite3
  # Wayland sessions: headless compositors with layer-shell (sway, its background and screenshots)
  # and without it (Weston, with XWayland)
  sway swaybg grim weston xwayland
  # real desktop sessions for the tests (tests/sessions): MATE, XFCE, KDE Plasma on X11, GNOME Shell
  # on X11 with its desktop icons and tray extensions, Cinnamon, i3, LXDE and LXQt (on openbox,
  # below; LXQt's picture and Qt's LXQt theme for its icons), and
  # what the tests drive them with (EWMH requests from python3-xlib, clicks, screenshots read by PIL)
  marco caja mate-panel mate-settings-daemon dconf-cli
  xfwm4 xfdesktop4 xfce4-panel xfconf xfce4-settings
  kwin-x11 plasma-workspace plasma-desktop kactivitymanagerd
  gnome-shell gnome-shell-extension-desktop-icons-ng gnome-shell-extension-appindicator
  cinnamon nemo
  i3-wm xdotool python3-pil
  pcmanfm lxpanel
  pcmanfm-qt lxqt-panel lxqt-qtplugin lxqt-themes
  # a window manager for the control window's stacking beside a browser (tests/e2e)
  openbox
  # and KDE Plasma on Wayland (kwin_wayland's virtual backend, plasmashell, screenshots, outputs)
  kwin-wayland qtwayland5 kde-spectacle libkf5screen-bin
  # the Debian package (scripts/package.sh), its installation test and the clean Debian 12 tree
  # it is checked in (scripts/check-stock-debian.sh)
  dpkg-dev file desktop-file-utils xdg-utils debootstrap
  # fuzzing: clang 19 is the first Debian 12 clang that reads GCC 12's <expected>
  clang-19 libclang-rt-19-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get -o DPkg::Lock::Timeout=1200 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# Page packages: reinstalled only when the lock file changed. Node.js only builds and tests the
# pages (Debian 12's own 18.20 will do); nothing of it is installed with the program.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "Node.js 18 or later is needed to build the pages (found $(node -v))." >&2
  exit 1
fi
stamp="$ROOT/pages/node_modules/.morvane-lock-stamp"
lock_sum=$(sha256sum "$ROOT/pages/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  (cd "$ROOT/pages" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$stamp"
fi

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)"
