#!/usr/bin/env bash
# Builds the reconnect benchmark, starts a headless OBS 30 with the test
# harness, kills and restarts it <rounds> times under the window and stops it.
#   bench/obs/reconnect.sh [build-dir] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-20}"

cmake -S "$root" -B "$build" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target reconnect_bench browser_source_stub30 >/dev/null
conf="$build/tests/obs_real/obs30.conf"
if grep -q '^absent=' "$conf"; then
  echo "reconnect bench: no OBS 30: $(sed -n 's/^absent=//p' "$conf")" >&2
  exit 1
fi
prefix="$(sed -n 's/^prefix=//p' "$conf")"
plugin="$(sed -n 's/^plugin=//p' "$conf")"
state="$(mktemp -d -t velgora-reconnect-bench-XXXXXX)"
harness="$root/tests/obs_real/obs_harness.sh"
cleanup() {
  bash "$harness" stop "$state/obs" || true
  rm -rf "$state"
}
trap cleanup EXIT
export OBS_PREFIX="$prefix"
bash "$harness" start "$state/obs" "$plugin" random >/dev/null
"$build/bench/obs/reconnect_bench" "$harness" "$state/obs" "$rounds"
