#!/usr/bin/env bash
# Verification of three cached 8 MiB releases beside OpenSSL's SHA-256 rate,
# measured in the same run; the target is at least 0.9 of that rate. Beside
# it, the cost of one release signature check (Ed25519, libsodium).
#   bench/design/run.sh [build-dir] [rounds]
# The two are measured in turns, five times each, and the medians compared:
# on a shared machine either alone drifts by a fifth from one minute to the
# next.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-20}"

cmake -S "$root" -B "$build" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target verify_bench >/dev/null
ours=()
theirs=()
signature=()
openssl_verify=()
for _ in 1 2 3 4 5; do
  out="$("$build/bench/design/verify_bench" "$rounds")"
  ours+=("$(printf '%s\n' "$out" | sed -n 's/.* \([0-9.]*\) MB\/s.*/\1/p')")
  signature+=("$(printf '%s\n' "$out" | sed -n 's/^signature: median \([0-9.]*\) us.*/\1/p')")
  # The 16384-byte column of openssl speed, in MB/s (it prints kB/s, 1000
  # bytes). -elapsed: wall-clock time, as ours is; by default openssl counts
  # only its own CPU time, which flatters it whenever other work shares the
  # cores.
  theirs+=("$(openssl speed -elapsed -evp sha256 -seconds 1 2>/dev/null | awk '/^sha256/ { printf "%.1f", $NF / 1000 }')")
  # OpenSSL's own Ed25519 verification, in microseconds each, as the anchor
  # of ours.
  openssl_verify+=("$(openssl speed -elapsed -seconds 1 ed25519 2>/dev/null | awk '/Ed25519/ { printf "%.1f", 1e6 / $NF }')")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
echo "each turn, ours: ${ours[*]} MB/s; openssl: ${theirs[*]} MB/s" >&2
echo "verify three releases: median of five turns $(median "${ours[@]}") MB/s ($rounds rounds each)"
echo "openssl speed -elapsed -evp sha256 (16384-byte blocks): $(median "${theirs[@]}") MB/s"
echo "one release signature check: median of five turns $(median "${signature[@]}") us"
echo "openssl speed -elapsed ed25519, one verification: $(median "${openssl_verify[@]}") us"
