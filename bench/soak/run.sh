#!/usr/bin/env bash
# The soak of the program: an evening on air in compressed time (see soak.py).
#   bench/soak/run.sh [--minutes N] [--build DIR] [--smoke]
# The build defaults to build/default (configured and built when needed);
# its game service port is the simulator's. Everything it writes goes to
# bench/out/soak-<time>/ (not kept in git); the report and the plots are then
# copied to bench/results/soak-<time>/, which is. A smoke run's go to a
# throwaway folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/default"
minutes=60
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --smoke) smoke=1; minutes=2; shift ;;
    *) echo "usage: $0 [--minutes N] [--build DIR] [--smoke]" >&2; exit 2 ;;
  esac
done
if [ -z "${VELGORA_SERVICES_UP:-}" ]; then
  exec bash "$root/scripts/with-services" bash "$0" --minutes "$minutes" --build "$build" $([ "$smoke" -eq 1 ] && echo --smoke)
fi
# The OBS the evening meets: OBS 32, the newest, unless VELGORA_SOAK_OBS=30.
export VELGORA_SOAK_OBS="${VELGORA_SOAK_OBS:-32}"
conf="$build/tests/obs_real/obs$VELGORA_SOAK_OBS.conf"
if [ ! -f "$conf" ] || grep -q '^absent=' "$conf"; then
  echo "soak: no OBS $VELGORA_SOAK_OBS for this build: $(sed -n 's/^absent=//p' "$conf" 2>/dev/null)" >&2
  [ "$smoke" -eq 1 ] && { echo "soak: smoke skipped"; exit 0; }
  exit 1
fi
cmake --build "$build" --target velgora-cards velgora-simulator obs_probe browser_source_stub30 >/dev/null
if [ "$smoke" -eq 1 ]; then
  out="$(mktemp -d -t velgora-soak-XXXXXX)"
  trap 'rm -rf "$out"' EXIT
  extra=(--smoke --design-minutes 0.75)
else
  name="soak-$(date -u +%Y%m%d-%H%M%S)"
  out="$root/bench/out/$name"
  extra=()
fi
python3 "$root/bench/soak/soak.py" --build "$build" --minutes "$minutes" --out "$out" "${extra[@]}"
if [ "$smoke" -eq 0 ]; then
  kept="$root/bench/results/$name"
  mkdir -p "$kept"
  cp "$out/report.md" "$kept/"
  # No plots when gnuplot is missing: the report alone is kept then.
  cp "$out"/*.png "$kept/" 2>/dev/null || true
  echo "soak: report and plots in $kept, the samples, logs and screens in $out"
fi
