#!/usr/bin/env bash
# The package on a clean Debian 12: makes a tree with debootstrap from Debian's own archive
# (bookworm, bookworm-updates and bookworm-security, nothing else), installs the built package
# there with apt, starts the website as its systemd unit would (there is no systemd in a
# chroot: the unit's command as the unit's user, with its state folder and umask), checks
# /healthz and /editor/, and pairs and delivers once against the desktop program started there
# on Xvfb, driven by WebKitWebDriver from the tree; the website's side of the pairing (the
# editor's own steps, in Node) runs outside it. Runs as root.
#
#   scripts/check-stock-debian.sh [PACKAGE.deb]     (default: builds it with scripts/package.sh)
#
# With MORVANE_STOCK_README=1 it then also runs the README's first steps in a second fresh tree,
# from a copy of this checkout's HEAD, as root there: scripts/setup.sh (Debian's own Node.js 18
# and npm build the pages), the editor's build and the page and website service tests (Vitest,
# SQLite); with
# MORVANE_STOCK_README=full the whole of scripts/test.sh. Those take long (a full build).
#
# MORVANE_STOCK_DIR (default /var/tmp/morvane-stock-debian) keeps the bootstrapped base tree
# between runs; every run installs into a fresh layer over it, thrown away at the end. The run's
# screenshot is saved as stock-debian.png in MORVANE_STOCK_OUTPUT (default test-output/).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STOCK=${MORVANE_STOCK_DIR:-/var/tmp/morvane-stock-debian}
OUTPUT=${MORVANE_STOCK_OUTPUT:-$ROOT/test-output}
MIRROR=http://deb.debian.org/debian
SECURITY=http://deb.debian.org/debian-security
# What the check itself uses inside the tree, all from Debian: the virtual display, the
# desktop's session bus, the WebDriver that starts and clicks the program, and the tools of the
# checks below.
CHECK_PACKAGES=(xvfb dbus-daemon webkit2gtk-driver curl ca-certificates procps)

log() { echo "[stock debian $(date -u +%H:%M:%S)] $*"; }
fail() { echo "[stock debian] FAILED: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/check-stock-debian.sh runs as root (debootstrap, chroot)." >&2
  exit 1
fi

phase=${1:-}
if [ "$phase" != --in-namespace ] && [ "$phase" != --run-site ]; then
  deb=${1:-}
  if [ -z "$deb" ]; then
    log "building the package"
    deb=$("$ROOT/scripts/package.sh" | tail -1)
  fi
  deb=$(readlink -f "$deb")
  [ -f "$deb" ] || fail "no package at $deb"
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup.sh installs it)"
  if [ ! -f "$STOCK/base/.morvane-complete" ]; then
    log "bootstrapping Debian 12 from $MIRROR into $STOCK/base"
    rm -rf "$STOCK/base"
    mkdir -p "$STOCK"
    debootstrap --variant=minbase bookworm "$STOCK/base" "$MIRROR" >"$STOCK/debootstrap.log" 2>&1 ||
      fail "debootstrap failed; see $STOCK/debootstrap.log"
    touch "$STOCK/base/.morvane-complete"
  fi
  mkdir -p "$OUTPUT"
  # A mount namespace of its own: the layer and the mounts go away with this run.
  exec unshare --mount --propagation private "$0" --in-namespace "$deb"
fi

# The README's commands in a fresh tree of their own (inside the mount namespace).
readme_commands() {
  local work=$1 tree=$1/readme
  mkdir -p "$work/readme-upper" "$work/readme-work" "$tree"
  mount -t overlay overlay -o "lowerdir=$STOCK/base,upperdir=$work/readme-upper,workdir=$work/readme-work" "$tree"
  mount -t proc proc "$tree/proc"
  mount --rbind /dev "$tree/dev"
  mount -t sysfs sysfs "$tree/sys"
  cp /etc/resolv.conf "$tree/etc/resolv.conf"
  cp "$work/tree/etc/apt/sources.list" "$tree/etc/apt/sources.list"
  rm -f "$tree"/etc/apt/sources.list.d/*
  mkdir -p "$tree/root/morvane"
  git -C "$ROOT" archive HEAD | tar -x -C "$tree/root/morvane"
  local command="scripts/setup.sh && node --version && npm --version && cd pages && node scripts/build-dev-services.mjs && npx vitest run"
  [ "$MORVANE_STOCK_README" = full ] && command="scripts/test.sh"
  log "the README's commands in a fresh tree: $command"
  # The tree's apt sources are Debian's only; the first command installs everything it needs.
  # A machine whose way out holds its own certificate authority (installed locally here) has the
  # tree trust it too, for npm's registry; a plain machine has none to copy.
  local trust=()
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$tree/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$tree/usr/local/share/ca-certificates/"
    trust=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt npm_config_cafile=/etc/ssl/certs/ca-certificates.crt)
  fi
  local status=0
  chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "${trust[@]}" \
    sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends ca-certificates >/dev/null && update-ca-certificates >/dev/null && cd /root/morvane && taskset -c 0-7 sh -c '$command'" \
    >"$work/readme.log" 2>&1 || status=$?
  tail -n 25 "$work/readme.log" | sed 's/^/    /'
  umount -R "$tree" 2>/dev/null || umount -Rl "$tree"
  [ $status -eq 0 ] || fail "the README's commands in a clean tree"
  log "passed: the README's commands in a clean Debian 12 tree"
}

if [ "$phase" = --in-namespace ]; then
  deb=$2
  work=$(mktemp -d "$STOCK/run-XXXXXX")
  tree=$work/tree
  mkdir -p "$work/upper" "$work/work" "$tree"
  cleanup() {
    for mounted in "$work/readme" "$tree"; do
      mountpoint -q "$mounted" && { umount -R "$mounted" 2>/dev/null || umount -Rl "$mounted"; }
    done
    rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }
  }
  trap cleanup EXIT
  mount -t overlay overlay -o "lowerdir=$STOCK/base,upperdir=$work/upper,workdir=$work/work" "$tree"
  mount -t proc proc "$tree/proc"
  mount --rbind /dev "$tree/dev"
  mount -t sysfs sysfs "$tree/sys"
  cp /etc/resolv.conf "$tree/etc/resolv.conf"
  cat >"$tree/etc/apt/sources.list" <<EOF
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb $SECURITY bookworm-security main
EOF
  rm -f "$tree"/etc/apt/sources.list.d/*
  in_tree() { chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

  log "apt sources: $(grep -c ^deb "$tree/etc/apt/sources.list") entries, all Debian's: $(awk '{print $2" "$3}' "$tree/etc/apt/sources.list" | tr '\n' ',' | sed 's/,$//')"
  in_tree apt-get update -qq
  cp "$deb" "$tree/tmp/"
  package_file=/tmp/$(basename "$deb")
  log "the package holds $(dpkg-deb -c "$deb" | wc -l) entries; Node modules among them: $(dpkg-deb -c "$deb" | grep -cE '\.node$|\.mjs$|/node_modules/' || true)"
  log "apt-get install $package_file"
  # As a user installs it: with what it recommends (the fonts the posters are drawn in).
  if ! in_tree apt-get install -y -q "$package_file" >"$work/apt.log" 2>&1; then
    sed 's/^/    /' "$work/apt.log" | tail -n 8
    fail "apt-get install of the package"
  fi
  tail -n 2 "$work/apt.log" | sed 's/^/    /'
  in_tree dpkg-query -W -f='${Status}\n' morvane-desktop | grep -q "install ok installed" || fail "the package did not install"
  if in_tree dpkg-query -W -f='${Status}\n' nodejs 2>/dev/null | grep -q "install ok installed"; then
    fail "installing the package brought Node.js in"
  fi
  log "installed: $(in_tree dpkg-query -W -f='${Package} ${Version}' morvane-desktop); packages in the tree: $(in_tree dpkg-query -W | wc -l)"
  log "every installed package's origin: $(in_tree sh -c "apt-cache policy \$(dpkg-query -W -f='\${Package} ') 2>/dev/null | grep -oE 'https?://[^ ]+ [a-z-]+/' | sort -u | tr '\n' ' '")"
  in_tree apt-get install -y -q --no-install-recommends "${CHECK_PACKAGES[@]}" >/dev/null 2>&1 || fail "the check's own packages did not install"

  # The ports 3000 and 3001 are this run's own: a network namespace with loopback only.
  unshare --net "$0" --run-site "$tree" "$work" || exit 1
  if [ -n "${MORVANE_STOCK_README:-}" ]; then
    readme_commands "$work"
  fi
  exit 0
fi

# --run-site TREE WORK: inside the network namespace.
tree=$2
work=$3
ip link set lo up
in_tree() { chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
unit=$tree/lib/systemd/system/morvane-site.service
[ -f "$unit" ] || fail "the package installs no morvane-site.service"
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
exec_start=$(unit_value ExecStart)
user=$(unit_value User)
group=$(unit_value Group)
state=$(unit_value StateDirectory)
umask_value=$(unit_value UMask)
log "the unit runs: $exec_start (as $user:$group, state /var/lib/$state, umask ${umask_value:-0022})"
install -d -m 0700 -o "$(chroot "$tree" id -u "$user")" -g "$(chroot "$tree" id -g "$group")" "$tree/var/lib/$state"
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  # What those started in the tree (the program, its web processes) goes with them.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$tree" ] && kill -9 "${proc#/proc/}" 2>/dev/null || true
  done
}
trap stop_all EXIT
# systemd starts the command without a shell, with the unit's user, umask and state folder.
# shellcheck disable=SC2086  # the unit's command line is split into words as systemd does
in_tree sh -c "umask ${umask_value:-0022}; exec setpriv --reuid=$user --regid=$group --init-groups env STATE_DIRECTORY=/var/lib/$state HOME=/nonexistent $exec_start" \
  >"$work/site.log" 2>&1 &
pids+=($!)
healthy=""
for _ in $(seq 1 100); do
  healthy=$(curl -fsS --max-time 2 http://127.0.0.1:3001/healthz 2>/dev/null || true)
  [ -n "$healthy" ] && break
  sleep 0.1
done
[ "$healthy" = '{"status":"ok"}' ] || { cat "$work/site.log" >&2; fail "GET /healthz answered '$healthy'"; }
log "GET http://127.0.0.1:3001/healthz: $healthy"
editor_status=$(curl -sS -o "$work/editor.html" -w '%{http_code}' --max-time 5 http://127.0.0.1:3000/editor/)
[ "$editor_status" = 200 ] && grep -q 'name="morvane-relay"' "$work/editor.html" ||
  { cat "$work/site.log" >&2; fail "GET /editor/ answered $editor_status"; }
log "GET http://127.0.0.1:3000/editor/: 200, $(wc -c <"$work/editor.html") bytes, the relay named in the page"
log "the database: $(in_tree ls -l "/var/lib/$state" | tail -n +2 | awk '{print $1, $3, $NF}' | tr '\n' ' ')"

# The desktop as an ordinary user of the tree, on a virtual display with a session bus.
in_tree useradd --create-home --shell /bin/sh morvane-user
uid=$(chroot "$tree" id -u morvane-user)
install -d -m 0700 -o "$uid" -g "$uid" "$tree/run/user/$uid"
as_user=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/morvane-user USER=morvane-user DISPLAY=:7
  XDG_RUNTIME_DIR=/run/user/$uid DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus NO_AT_BRIDGE=1 MORVANE_AUTOMATION=1)
run_as_user() { chroot --userspec="$uid:$uid" "$tree" "${as_user[@]}" "$@"; }
run_as_user Xvfb :7 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
run_as_user dbus-daemon --session --address="unix:path=/run/user/$uid/bus" --nofork >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -S "$tree/tmp/.X11-unix/X7" ] && [ -S "$tree/run/user/$uid/bus" ] && break; sleep 0.1; done
webdriver_port=4444
run_as_user WebKitWebDriver --port=$webdriver_port --host=local >"$work/webdriver.log" 2>&1 &
pids+=($!)
# The program's second start (the connect link) runs where the first one does.
cat >"$work/second-start" <<EOF
#!/bin/sh
exec chroot --userspec=$uid:$uid "$tree" ${as_user[*]} /usr/bin/morvane-desktop "\$@"
EOF
chmod +x "$work/second-start"
if [ ! -f "$ROOT/pages/dist-dev/browser-side.mjs" ]; then
  (cd "$ROOT/pages" && node scripts/build-dev-services.mjs browser-side >/dev/null)
fi
status=0
/usr/bin/python3 "$ROOT/scripts/stock_debian_apply.py" "http://127.0.0.1:$webdriver_port" "$work/second-start" \
  "http://127.0.0.1:3001" "$work" :7 "$OUTPUT/stock-debian.png" || status=1
log "the site's log:"
sed 's/^/    /' "$work/site.log" | tail -n 40
if [ $status -ne 0 ]; then
  sed 's/^/    webdriver: /' "$work/webdriver.log" | tail -n 20
  fail "pairing and delivering against the desktop in the tree"
fi
log "passed: installed from Debian's archive alone, the site up as its unit starts it, a pairing and a delivery to the desktop there"
