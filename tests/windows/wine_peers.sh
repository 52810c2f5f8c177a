#!/usr/bin/env bash
# The Linux side of the Windows tests under Wine, as a CTest fixture:
#   wine_peers.sh start STATE PEERS TRUST   start the fake peers (PEERS, a
#       Linux program) in the background, wait until they listen, and import
#       their throwaway authority into the Wine prefix with TRUST (a Windows
#       program run through the emulator in $VELGORA_WINE_RUN)
#   wine_peers.sh stop STATE                stop them
set -euo pipefail
mode="$1"
state="$2"

stop() {
  if [ -f "$state/peers.pid" ]; then
    pid="$(cat "$state/peers.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$state/peers.pid"
  fi
}

case "$mode" in
  start)
    peers="$3"
    trust="$4"
    if [ ! -x "$peers" ]; then
      echo "wine_peers: $peers is missing: build the Linux tree first (cmake --build <linux build> --target wine_peers)" >&2
      exit 1
    fi
    stop
    rm -rf "$state"
    mkdir -p "$state"
    "$peers" "$state/peers.conf" </dev/null >"$state/peers.log" 2>&1 &
    echo $! >"$state/peers.pid"
    for _ in $(seq 200); do
      [ -f "$state/peers.conf" ] && break
      kill -0 "$(cat "$state/peers.pid")" 2>/dev/null || { cat "$state/peers.log" >&2; exit 1; }
      sleep 0.1
    done
    [ -f "$state/peers.conf" ] || { echo "wine_peers: no configuration after 20 s" >&2; stop; exit 1; }
    authority="$(sed -n 's/^authority=//p' "$state/peers.conf")"
    "$VELGORA_WINE_RUN" "$trust" "Z:$authority" </dev/null >"$state/trust.log" 2>&1 || { cat "$state/trust.log" >&2; stop; exit 1; }
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start STATE PEERS TRUST | stop STATE" >&2
    exit 2
    ;;
esac
