#!/usr/bin/env bash
# Builds the OBS benchmark, starts a headless OBS with the test harness, runs
# the benchmark against it and stops OBS again.
#   bench/obs/run.sh [build-dir] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-500}"

cmake -S "$root" -B "$build" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target obs_bench browser_source_stub >/dev/null
. "$root/bench/obs/obs.sh"
bench_obs_start "$build" 29
"$build/bench/obs/obs_bench" "$(cat "$bench_obs/port")" "$bench_obs/password" "$rounds"
