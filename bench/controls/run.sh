#!/usr/bin/env bash
# Builds the control benchmarks, starts a headless OBS 30 with the test
# harness (as the obs30 test fixture does), times the control surface on it
# and on the fake OBS, then Auto there (an offer that brings night or day to
# the night screen, the microphone and the confirmation; a hand change to
# Auto's yield), then the artwork file check beside OpenSSL's own SHA-256
# rate, and stops OBS again.
#   bench/controls/run.sh [build-dir] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-200}"

cmake -S "$root" -B "$build" -DVELGORA_BUILD_BENCH=ON >/dev/null
conf="$build/tests/obs_real/obs30.conf"
cmake --build "$build" --target controls_bench controls_auto_bench browser_source_stub30 -j 2 >/dev/null
if grep -q '^absent=' "$conf"; then
  sed -n 's/^absent=//p' "$conf" >&2
  exit 1
fi
prefix="$(sed -n 's/^prefix=//p' "$conf")"
plugin="$(sed -n 's/^plugin=//p' "$conf")"

state="$(mktemp -d -t velgora-controls-bench-XXXXXX)"
harness="$root/tests/obs_real/obs_harness.sh"
cleanup() {
  bash "$harness" stop "$state/obs" || true
  rm -rf "$state"
}
trap cleanup EXIT
OBS_PREFIX="$prefix" OBS_CANVAS=1920x1080 bash "$harness" start "$state/obs" "$plugin" random
"$build/bench/controls/controls_bench" obs "$(cat "$state/obs/port")" "$state/obs/password" "$rounds"
echo
# Auto's closed night with the club artwork and its yield, 30 rounds each.
"$build/bench/controls/controls_auto_bench" "$(cat "$state/obs/port")" "$state/obs/password" 30
echo

# "The 'numbers' are in 1000s of bytes per second processed": the last column
# of the sha256 row is the 16384-byte block.
kilobytes="$(openssl speed -seconds 2 -evp sha256 2>/dev/null | awk '/^sha256/ {v=$NF} END {sub(/k$/, "", v); print v}')"
"$build/bench/controls/controls_bench" hash "$(awk -v k="$kilobytes" 'BEGIN {printf "%.0f", k * 1000}')"
