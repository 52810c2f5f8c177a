#!/usr/bin/env bash
# Measures the overlay server's `state` resource with wrk at 1 and 16
# concurrent connections, keep-alive off, against nginx serving the same bytes
# on loopback, and prints requests per second, p50/p99 latency and the ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
duration="${DURATION:-10s}"
build="$root/build/default"
cmake --preset default -S "$root" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_state_server >/dev/null

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

mkfifo "$work/hold"
"$build/bench/server/bench_state_server" "$root/server/public/club/broadcast-renderer" "$work/state" \
  < "$work/hold" > "$work/url" &
exec 3> "$work/hold"
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
ours="$(head -1 "$work/url")"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www"
cp "$work/state" "$work/www/state"
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  types { application/json state; }
  default_type application/json;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    add_header Cache-Control no-store;
  }
}
NGINX
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5
theirs="http://127.0.0.1:$port/state"

measure() {  # url connections -> "rps p50_ms p99_ms"
  wrk -t1 -c"$2" -d"$duration" --latency -H "Connection: close" "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

# Each figure is the median of three turns, ours and nginx taking turns: at
# 16 connections wrk and the server share two cores, and a single pair of runs
# swung between 0.89 and 1.23 of nginx's rate on this machine.
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
printf "%-6s %-8s %10s %10s %10s\n" conns server req/s p50_ms p99_ms
for c in 1 16; do
  r1=(); a1=(); b1=(); r2=(); a2=(); b2=()
  for _ in 1 2 3; do
    read -r r a b <<<"$(measure "$ours" "$c")"; r1+=("$r"); a1+=("$a"); b1+=("$b")
    read -r r a b <<<"$(measure "$theirs" "$c")"; r2+=("$r"); a2+=("$a"); b2+=("$b")
  done
  echo "$c connection(s), each turn: ours ${r1[*]} req/s (p99 ${b1[*]} ms); nginx ${r2[*]} req/s (p99 ${b2[*]} ms)" >&2
  r1="$(median3 "${r1[@]}")"; a1="$(median3 "${a1[@]}")"; b1="$(median3 "${b1[@]}")"
  r2="$(median3 "${r2[@]}")"; a2="$(median3 "${a2[@]}")"; b2="$(median3 "${b2[@]}")"
  printf "%-6s %-8s %10s %10s %10s\n" "$c" ours "$r1" "$a1" "$b1"
  printf "%-6s %-8s %10s %10s %10s\n" "$c" nginx "$r2" "$a2" "$b2"
  awk -v a="$r1" -v b="$r2" -v c="$c" 'BEGIN { printf "%-6s ratio ours/nginx req/s: %.2f\n", c, a / b }'
done
