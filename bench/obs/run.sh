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
state="$(mktemp -d -t velgora-obs-bench-XXXXXX)"
harness="$root/tests/obs_real/obs_harness.sh"
cleanup() {
  bash "$harness" stop "$state/obs" || true
  rm -rf "$state"
}
trap cleanup EXIT
bash "$harness" start "$state/obs" "$build/tests/obs_real/browser_source.so" random
"$build/bench/obs/obs_bench" "$(cat "$state/obs/port")" "$state/obs/password" "$rounds"
