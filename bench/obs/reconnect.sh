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
. "$root/bench/obs/obs.sh"
# The harness restarts it from its own launch record, so the prefix is kept.
export OBS_PREFIX="$(sed -n 's/^prefix=//p' "$build/tests/obs_real/obs30.conf")"
bench_obs_start "$build" 30
"$build/bench/obs/reconnect_bench" "$bench_obs_harness" "$bench_obs" "$rounds"
