#!/usr/bin/env bash
# Measures the overlay server's `state` resource with wrk at 1 and 16
# concurrent connections, keep-alive off, against nginx serving the same bytes
# on loopback, and prints requests per second, p50/p99 latency, each server's
# CPU time per request and its share of a core, and the ratio.
#   DURATION=3s TURNS=7 bench/server/run.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
duration="${DURATION:-3s}"
build="$root/build/default"
cmake --preset default -S "$root" -DVELGORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_state_server >/dev/null

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

mkfifo "$work/hold"
"$build/bench/server/bench_state_server" "$root/server/public/club/broadcast-renderer" "$work/state" \
  < "$work/hold" > "$work/url" &
ours_pid=$!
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
# The one worker answers; the master only watches it.
master="$(cat "$work/nginx.pid")"
nginx_pid="$(awk '{ print $1 }' "/proc/$master/task/$master/children")"

# Server CPU time (user + system, clock ticks) of one process from /proc.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

measure() {  # url connections pid -> "rps p50_ms p99_ms cpu_us_per_request busy_percent"
  local before after
  before=$(ticks "$3")
  wrk -t1 -c"$2" -d"$duration" --latency -H "Connection: close" "$1" > "$work/wrk"
  after=$(ticks "$3")
  awk -v t=$((after - before)) -v hz="$hz" '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
    / requests in / { n = $1; secs = $4 + 0 }
    END { printf "%.0f %.3f %.3f %.1f %.0f\n", rps, p50, p99, n ? t / hz * 1e6 / n : 0, secs ? 100 * t / hz / secs : 0 }' "$work/wrk"
}

# Each figure is the median of seven turns, ours and nginx taking turns: at
# 16 connections wrk and the servers share two cores, and single runs swing by
# a fifth either way on this machine. The CPU time each server spends per
# request and its share of a core show which one does more work: neither uses
# a whole core here, so the rate also depends on the client and the kernel's
# loopback path.
turns="${TURNS:-7}"
# The median of each column of a file of turns, one turn a line.
medians() {
  local column
  for column in 1 2 3 4 5; do
    printf ' %s' "$(cut -d' ' -f"$column" "$1" | sort -g | sed -n "$(( (turns + 1) / 2 ))p")"
  done
}
printf "%-6s %-8s %10s %10s %10s %12s %8s\n" conns server req/s p50_ms p99_ms cpu_us/req busy_%
for c in 1 16; do
  : > "$work/ours.turns"; : > "$work/nginx.turns"
  for _ in $(seq "$turns"); do
    measure "$ours" "$c" "$ours_pid" >> "$work/ours.turns"
    measure "$theirs" "$c" "$nginx_pid" >> "$work/nginx.turns"
  done
  echo "$c connection(s), each turn (req/s p50 p99 cpu_us/req busy_%):" >&2
  paste -d'|' "$work/ours.turns" "$work/nginx.turns" | sed 's/^/  ours /; s/|/  nginx /' >&2
  read -r r1 a1 b1 u1 y1 <<<"$(medians "$work/ours.turns")"
  read -r r2 a2 b2 u2 y2 <<<"$(medians "$work/nginx.turns")"
  printf "%-6s %-8s %10s %10s %10s %12s %8s\n" "$c" ours "$r1" "$a1" "$b1" "$u1" "$y1"
  printf "%-6s %-8s %10s %10s %10s %12s %8s\n" "$c" nginx "$r2" "$a2" "$b2" "$u2" "$y2"
  awk -v a="$r1" -v b="$r2" -v c="$c" 'BEGIN { printf "%-6s ratio ours/nginx req/s: %.2f\n", c, a / b }'
done
