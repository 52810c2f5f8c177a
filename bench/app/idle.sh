#!/usr/bin/env bash
# The running program as an operator starts it: the development build with
# the local simulator as its game service, under Xvfb, with a private D-Bus
# and keyring and a throwaway home. Prints the time from start to the window
# being mapped, then, once the simulator has approved the pairing and the
# program polls the game, its CPU share and resident memory over a quiet
# period.
#   bench/app/idle.sh [build-dir] [seconds]
# Output lines: "window_ms N", "paired_s N", "idle_cpu_percent N", "rss_mb N".
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/default}"
seconds="${2:-30}"

if [ -z "${VELGORA_SERVICES_UP:-}" ]; then
  exec bash "$root/scripts/with-services" bash "$0" "$build" "$seconds"
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$build" "$seconds"
fi

cmake --build "$build" --target velgora-cards velgora-simulator >/dev/null
work="$(mktemp -d -t velgora-idle-XXXXXX)"
cleanup() {
  kill "${program:-}" "${simulator:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/simulator/velgora-simulator" --port 47800 --approve-after 1 >"$work/simulator.log" 2>&1 &
simulator=$!
# The program asks for a pairing code at once; on a busy machine the
# simulator may take more than a moment to listen.
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/47800) 2>/dev/null && break
  kill -0 "$simulator" 2>/dev/null || { echo "idle: the simulator stopped" >&2; cat "$work/simulator.log" >&2; exit 1; }
  sleep 0.1
done

started=$(date +%s%N)
HOME="$work/home" "$build/src/app/velgora-cards" >"$work/program.log" 2>&1 &
program=$!

# The window: a top-level window of the program's class, mapped, of real size.
window_ms=""
for _ in $(seq 600); do
  if xwininfo -root -tree 2>/dev/null | grep -q '("velgora-cards"'; then
    id="$(xwininfo -root -tree | awk '/\("velgora-cards"/ {print $1; exit}')"
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      window_ms=$(( ($(date +%s%N) - started) / 1000000 ))
      break
    fi
  fi
  sleep 0.02
done
[ -n "$window_ms" ] || { echo "idle: the window never showed" >&2; cat "$work/program.log" >&2; exit 1; }
echo "window_ms $window_ms"

# Paired: the game's file is written once the pairing is approved.
game="$work/home/.local/share/Velgora/GraphicsOnly/game.json"
for i in $(seq 300); do
  [ -s "$game" ] && break
  sleep 0.1
done
[ -s "$game" ] || { echo "idle: never paired" >&2; cat "$work/program.log" "$work/simulator.log" >&2; exit 1; }
echo "paired_s $(( ($(date +%s%N) - started) / 1000000000 ))"
sleep 5  # past the start-up work

ticks() { awk '{print $14 + $15}' "/proc/$program/stat"; }
hz="$(getconf CLK_TCK)"
before="$(ticks)"
sleep "$seconds"
after="$(ticks)"
awk -v a="$before" -v b="$after" -v hz="$hz" -v s="$seconds" \
  'BEGIN { printf "idle_cpu_percent %.2f\n", (b - a) / hz / s * 100 }'
awk '/^VmRSS/ { printf "rss_mb %.1f\n", $2 / 1024 }' "/proc/$program/status"
kill -0 "$program"
