#!/usr/bin/env bash
# Verification of three cached 8 MiB releases beside OpenSSL's SHA-256 rate,
# measured in the same run; the target is at least 0.9 of that rate.
#   bench/design/run.sh [build-dir] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-20}"

cmake -S "$root" -B "$build" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target verify_bench >/dev/null
"$build/bench/design/verify_bench" "$rounds"
# The 16384-byte column of openssl speed, in MB/s (it prints kB/s, 1000 bytes).
# -elapsed: wall-clock time, as ours is; by default openssl counts only its own
# CPU time, which flatters it whenever other work shares the cores.
openssl speed -elapsed -evp sha256 -seconds 2 2>/dev/null | awk '/^sha256/ { printf "openssl speed -elapsed -evp sha256 (16384-byte blocks): %.1f MB/s\n", $NF / 1000 }'
