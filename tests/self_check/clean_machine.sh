#!/usr/bin/env bash
# The Linux package on a clean machine: a fresh minimal Debian 12 root
# (scripts/debian12-root) gets the .deb with `apt-get install
# --no-install-recommends`, so a dependency the package fails to name fails
# here rather than on an operator's machine. The installed program's
# self-check then runs in that root, against an X server, a session bus and an
# unlocked keyring of this machine's (the root holds only what the package
# pulled in); the package is upgraded over itself (the same files as a newer
# version), checked again, removed and purged. An operator's storage root
# planted before the install must come through byte for byte.
#
# Everything is mounted inside a private mount namespace over a throwaway
# overlay of the cached root, so nothing stays mounted or changed whatever
# happens. Needs root (or sudo).
#   clean_machine.sh <package .deb> <scratch folder>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
expected='{"gui": true, "assets": true, "readOnly": true, "secureStore": true, "singleInstance": true, "operatorWindowLayout": true, "minimisedServerAlive": true, "offlineCachedDesign": true}'
fail() { echo "clean machine: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  deb="$(realpath "${1:?usage: clean_machine.sh <package .deb> <scratch folder>}")"
  scratch="$(realpath -m "${2:?usage: clean_machine.sh <package .deb> <scratch folder>}")"
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "needs root (debootstrap, mounts, chroot)"
    exec sudo -E bash "$0" "$deb" "$scratch"
  fi
  started=$SECONDS
  base="$(bash "$repo/scripts/debian12-root")"
  # The packages apt fetches into the root are kept beside it for the next
  # run (apt checks each against the archive's lists).
  archives="$(dirname "$(dirname "$base")")/archives"
  mkdir -p "$archives/partial"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  status=0
  # One run at a time on the machine: they share the kept packages.
  flock "$archives/.lock" bash "$repo/scripts/with-services" xvfb-run -a -s "-screen 0 1280x1024x24" \
    unshare --mount --propagation private bash "$0" --inside "$deb" "$scratch" "$base" "$archives" || status=$?
  [ "$status" -eq 0 ] || exit "$status"
  rm -rf "$scratch"
  echo "clean machine passed in $((SECONDS - started)) s"
  exit 0
fi

# In the private mount namespace, with DISPLAY and the session bus set.
deb="$2" scratch="$3" base="$4" archives="$5"
r="$scratch/root"
mkdir -p "$scratch/upper" "$scratch/work" "$r"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$r"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t sysfs sysfs "$r/sys"
mount -t tmpfs tmpfs "$r/tmp"
mount --bind "$archives" "$r/var/cache/apt/archives"
# The X server's and the session bus's sockets of this machine.
mkdir -p "$r/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
bus="${DBUS_SESSION_BUS_ADDRESS#unix:path=}"
bus="${bus%%,*}"
[ -S "$bus" ] || fail "the session bus is not a socket path: $DBUS_SESSION_BUS_ADDRESS"
mkdir -p "$r$(dirname "$bus")"
touch "$r$bus"
mount --bind "$bus" "$r$bus"
[ -z "${XAUTHORITY:-}" ] || cp "$XAUTHORITY" "$r/tmp/xauthority"
cp /etc/resolv.conf "$r/etc/resolv.conf"
cp "$deb" "$r/tmp/velgora-cards.deb"

in_root() {
  chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    DISPLAY="$DISPLAY" XAUTHORITY=/tmp/xauthority DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_RUNTIME_DIR=/tmp/runtime "$@"
}
mkdir -p "$r/tmp/runtime"
chmod 700 "$r/tmp/runtime"

# An operator's storage root from an earlier version, planted before the
# install: every byte, mode and time of it must stay.
storage="$r/root/.local/share/Velgora/GraphicsOnly"
mkdir -p "$storage/renderer-updates/releases" "$storage/artwork-cache"
printf '000' >"$storage/instance.lock"
printf '{"gameId":"clean-machine-fixture"}' >"$storage/game.json"
printf '{"inputName":"Velgora","owner":"0123456789abcdef0123456789abcdef"}' >"$storage/obs-source.json"
printf '{"revision":"20261007.1"}' >"$storage/renderer-updates/selection.json"
fingerprint() { (cd "$storage" && find . -printf '%p %y %m %s %T@\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }
planted="$(fingerprint)"
kept() { [ "$(fingerprint)" = "$planted" ] || fail "$1 changed the operator's storage root"; }

self_check() {
  local out="/tmp/self-check-$1"
  mkdir -p "$r$out"
  in_root /usr/bin/velgora-cards --self-check "$out/report.json" </dev/null >"$scratch/self-check-$1.log" 2>&1 ||
    { cat "$scratch/self-check-$1.log" "$r$out/report.error.txt" 2>/dev/null; fail "self-check ($1) failed"; }
  [ "$(cat "$r$out/report.json")" = "$expected" ] && [ "$(wc -c <"$r$out/report.json")" -eq "${#expected}" ] ||
    fail "self-check ($1): report $(cat "$r$out/report.json")"
  [ "$(ls "$r$out")" = report.json ] || fail "self-check ($1) left: $(ls "$r$out")"
}

step() { echo "== clean machine: $1 ($((SECONDS - step_started)) s so far)"; }
step_started=$SECONDS
in_root apt-get update -qq >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get update failed"; }
step "lists updated"
in_root apt-get install -y -qq --no-install-recommends /tmp/velgora-cards.deb >>"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "the package does not install with its dependencies alone"; }
step "installed with $(in_root dpkg-query -W -f='${binary:Package}\n' | wc -l) packages in the root"
kept "the install"
# What `apt show` gives the operator: a synopsis and a body that says what
# the program needs.
description="$(in_root dpkg-query -W -f='${Description}' velgora-cards)"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 3 ] || fail "the description has no body: $description"
for needed in "OBS Studio" "obs-websocket 5" "Secret Service"; do
  printf '%s' "$description" | tr '\n' ' ' | sed 's/  */ /g' | grep -qF "$needed" || fail "the description does not name $needed"
done
self_check installed
kept "the self-check"

# The same package as the next version, installed over the first.
version="$(dpkg-deb -f "$deb" Version)"
dpkg-deb -R "$deb" "$scratch/next"
sed -i "s/^Version: .*/Version: $version+1/" "$scratch/next/DEBIAN/control"
dpkg-deb -b "$scratch/next" "$r/tmp/velgora-cards-next.deb" >/dev/null
in_root apt-get install -y -qq --no-install-recommends /tmp/velgora-cards-next.deb >>"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "the upgrade failed"; }
[ "$(in_root dpkg-query -W -f='${Version}' velgora-cards)" = "$version+1" ] || fail "the upgrade did not take"
kept "the upgrade"
self_check upgraded
step "upgraded"

in_root apt-get remove -y -qq velgora-cards >>"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "remove failed"; }
kept "the removal"
in_root dpkg --purge velgora-cards >>"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "purge failed"; }
kept "the purge"
[ -z "$(in_root dpkg-query -W -f='${Status}' velgora-cards 2>/dev/null | grep -v 'not-installed')" ] ||
  fail "still known to dpkg: $(in_root dpkg-query -W -f='${Status}' velgora-cards)"
for left in usr/bin/velgora-cards usr/share/velgora-cards; do
  [ ! -e "$r/$left" ] || fail "left after the purge: /$left"
done
step "removed and purged"
