#!/usr/bin/env bash
# Starts or stops a headless OBS Studio for the tests.
#   obs_harness.sh start <state-dir> <plugin.so> [password|random]
#   obs_harness.sh stop <state-dir>
# start: a fresh HOME in <state-dir>, a virtual display, the stand-in Browser
# Source module, two scenes ("Main", "Игра"), a free port; waits up to 40 s
# for the WebSocket server and writes <state-dir>/port (and password).
# --multi lets two test instances run side by side.
# stop: SIGTERM, then SIGKILL after 10 s, for OBS and its display.
set -euo pipefail

cmd="${1:?start|stop}"
state="${2:?state dir}"

stop_pid() {
  local file="$1" pid
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

free_display() {
  local n
  for n in $(seq 90 190); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

if [ "$cmd" = "stop" ]; then
  stop_pid "$state/obs.pid"
  stop_pid "$state/xvfb.pid"
  exit 0
fi

[ "$cmd" = "start" ] || { echo "usage: $0 start|stop <state-dir> ..." >&2; exit 2; }
plugin="${3:?plugin path}"
password="${4:-}"
# "random": a fresh password for this run, kept only in the state folder.
if [ "$password" = "random" ]; then
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)"
fi

"$0" stop "$state"
rm -rf "$state"
mkdir -p "$state/home"
home="$state/home"
config="$home/.config/obs-studio"
mkdir -p "$config/basic/profiles/Velgora" "$config/basic/scenes" "$config/plugins/browser_source/bin/64bit"
cp "$plugin" "$config/plugins/browser_source/bin/64bit/browser_source.so"

port="$(free_port)"
auth=false
[ -n "$password" ] && auth=true
cat >"$config/global.ini" <<INI
[General]
FirstRun=true
LastVersion=486539266

[Basic]
Profile=Velgora
ProfileDir=Velgora
SceneCollection=Velgora
SceneCollectionFile=Velgora

[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort=$port
AlertsEnabled=false
AuthRequired=$auth
ServerPassword=$password
INI
cat >"$config/basic/profiles/Velgora/basic.ini" <<INI
[General]
Name=Velgora

[Video]
BaseCX=1280
BaseCY=720
OutputCX=1280
OutputCY=720
FPSType=1
FPSInt=10
INI
cat >"$config/basic/scenes/Velgora.json" <<'JSON'
{
  "name": "Velgora",
  "current_scene": "Main",
  "current_program_scene": "Main",
  "scene_order": [{"name": "Main"}, {"name": "Игра"}],
  "sources": [
    {"id": "scene", "versioned_id": "scene", "name": "Main", "settings": {"items": [], "id_counter": 0}},
    {"id": "scene", "versioned_id": "scene", "name": "Игра", "settings": {"items": [], "id_counter": 0}}
  ],
  "groups": [],
  "transitions": [],
  "current_transition": "Fade",
  "transition_duration": 300
}
JSON

display="$(free_display)"
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
echo $! >"$state/xvfb.pid"
for _ in $(seq 1 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

(
  cd "$state"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
    QT_QPA_PLATFORM=xcb setsid obs --multi --minimize-to-tray --disable-shutdown-check --disable-updater \
    >"$state/obs.log" 2>&1 &
  echo $! >"$state/obs.pid"
)

# The WebSocket server answers some seconds after start; a bounded wait.
for _ in $(seq 1 160); do
  if ! kill -0 "$(cat "$state/obs.pid")" 2>/dev/null; then
    echo "OBS exited during start; see $state/obs.log" >&2
    tail -n 30 "$state/obs.log" >&2 || true
    "$0" stop "$state"
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "$port" >"$state/port"
    printf '%s' "$password" >"$state/password"
    sleep 1
    exit 0
  fi
  sleep 0.25
done
echo "OBS did not open port $port within 40 s; see $state/obs.log" >&2
tail -n 30 "$state/obs.log" >&2 || true
"$0" stop "$state"
exit 1
