#!/usr/bin/env bash
# Builds the control benchmarks, starts a headless OBS with the test harness
# (as the obs30 and obs32 test fixtures do: OBS 30, or OBS 32 from its root),
# times the control surface on it and on the fake OBS, then Auto there (the
# game's flip at random moments, brought through the poll to the night
# screen, the microphone and the confirmation, with the loop woken by the new
# phase and without; a hand change to Auto's yield), then the artwork file
# check beside OpenSSL's own SHA-256 rate, and stops OBS again.
#   bench/controls/run.sh [build-dir] [rounds] [30|32]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-200}"
version="${3:-30}"

cmake -S "$root" -B "$build" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target controls_bench controls_auto_bench browser_source_stub30 -j 2 >/dev/null
. "$root/bench/obs/obs.sh"
bench_obs_start "$build" "$version" 1920x1080
echo "OBS $version"
"$build/bench/controls/controls_bench" obs "$(cat "$bench_obs/port")" "$bench_obs/password" "$rounds"
echo
# Auto's closed night with the club artwork, flips at random moments, and its
# yield; 40 rounds each.
"$build/bench/controls/controls_auto_bench" "$(cat "$bench_obs/port")" "$bench_obs/password" 40
echo

# "The 'numbers' are in 1000s of bytes per second processed": the last column
# of the sha256 row is the 16384-byte block.
kilobytes="$(openssl speed -seconds 2 -evp sha256 2>/dev/null | awk '/^sha256/ {v=$NF} END {sub(/k$/, "", v); print v}')"
"$build/bench/controls/controls_bench" hash "$(awk -v k="$kilobytes" 'BEGIN {printf "%.0f", k * 1000}')"
