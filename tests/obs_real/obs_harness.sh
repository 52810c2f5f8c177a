#!/usr/bin/env bash
# Starts or stops a headless OBS Studio for the tests.
#   obs_harness.sh start <state-dir> <plugin.so> [password|random]
#   obs_harness.sh stop <state-dir>
#   obs_harness.sh restart <state-dir>
# start: a fresh HOME in <state-dir>, a virtual display, the stand-in Browser
# Source module, two scenes ("Main", "Игра"), a free port; waits up to 40 s
# for the WebSocket server and writes <state-dir>/port (and password).
# --multi lets two test instances run side by side.
# Environment for start: OBS_PREFIX, an OBS installed in a folder of its own
# (<prefix>/bin/obs and <prefix>/lib), else the system's obs; OBS_CANVAS, the
# canvas as WxH (default 1280x720).
# OBS_ROOT instead: a Debian root holding /usr/bin/obs (see scripts/obs32),
# run through chroot inside a private mount namespace, so that the pid is
# OBS's and every mount vanishes with it. <plugin> is then the stand-in's C
# source, compiled inside the root against its own libobs at each start.
# OBS_SHARE: folders (separated by ':') shown read-only to that OBS at the same
# path, where the program under test keeps the pictures OBS opens by path.
# stop: SIGTERM, then SIGKILL after 10 s, for OBS and its display; returns
# once both are gone (at most about 12 s).
# restart: OBS (killed or still running) started again on the display of the
# last start, in the same HOME: the same port, password and saved scene
# collection, as an operator's OBS keeps its settings. Waits for the port.
set -euo pipefail

cmd="${1:?start|stop}"
state="$(realpath -m "${2:?state dir}")"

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
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      # SIGKILL is not instant either; a bounded wait so the display and the
      # state folder are free when stop returns.
      for _ in $(seq 1 20); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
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

# A copied install can carry its library links as small text files naming
# their target (a copy that did not keep symbolic links); the loader cannot
# use those. Real links to the real files go into <dir>, searched first.
library_links() {
  local lib="$1" dir="$2" f target n
  mkdir -p "$dir"
  for f in "$lib"/*.so*; do
    [ -f "$f" ] && [ ! -L "$f" ] && [ "$(stat -c %s "$f")" -lt 256 ] || continue
    target="$f"
    for n in 1 2 3 4; do
      [ ! -L "$target" ] && [ "$(stat -c %s "$target")" -lt 256 ] || break
      target="$lib/$(tr -d '\n' <"$target")"
      [ -f "$target" ] || continue 2
    done
    ln -sf "$target" "$dir/$(basename "$f")"
  done
}


# Starts OBS in the background with what $state/launch names, then waits up
# to 40 s for its WebSocket server on $port.
launch_obs() {
  # shellcheck disable=SC1091
  . "$state/launch"
  if [ -n "$obs_root" ]; then
    mkdir -p "$state/mnt" "$state/run"
    chmod 700 "$state/run"
    # Inside the namespace: the root as an overlay over a tmpfs (the shared root
    # is never written, and mount points for the shared folders can be made at
    # any path), /proc, /sys, /dev, a private /tmp holding only the display's
    # socket, the state folder at /velgora, and a resolver naming only this
    # machine (Debian's OBS looks up an outside host at every start).
    (
      cd "$state"
      setsid unshare --mount --propagation private -- sh -c '
        set -e
        lower="$1" state="$2" display="$3" shares="$4"
        m="$state/mnt"
        mount -t tmpfs -o mode=755 tmpfs "$m"
        mkdir "$m/upper" "$m/work" "$m/root"
        mount -t overlay overlay -o "lowerdir=$lower,upperdir=$m/upper,workdir=$m/work" "$m/root"
        r="$m/root"
        mount -t proc proc "$r/proc"
        mount --rbind /sys "$r/sys"
        mount --rbind /dev "$r/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
        mkdir -p "$r/tmp/.X11-unix"
        mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
        mkdir -p "$r/velgora"
        mount --bind "$state" "$r/velgora"
        printf "nameserver 127.0.0.1\n" >"$r/etc/resolv.conf"
        old_ifs="$IFS"
        IFS=:
        for share in $shares; do
          [ -d "$share" ] || continue
          mkdir -p "$r$share"
          mount --bind "$share" "$r$share"
          mount -o remount,bind,ro "$r$share"
        done
        IFS="$old_ifs"
        chroot "$r" env -i PATH=/usr/bin:/bin gcc -shared -fPIC -std=gnu17 -O1 -Wall -Werror -DHAVE_OBSCONFIG_H \
          -I/usr/include/obs -o /velgora/home/.config/obs-studio/plugins/browser_source/bin/64bit/browser_source.so \
          /velgora/browser_source_stub.c -lobs
        exec chroot "$r" env -i HOME=/velgora/home XDG_CONFIG_HOME=/velgora/home/.config XDG_RUNTIME_DIR=/velgora/run \
          DISPLAY=":$display" QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 LANG=C.UTF-8 PATH=/usr/bin:/bin \
          /usr/bin/obs --multi --minimize-to-tray --disable-missing-files-check
      ' sh "$obs_root" "$state" "$display" "$obs_share" >>"$state/obs.log" 2>&1 &
      echo $! >"$state/obs.pid"
    )
  else
    (
      cd "$state"
      HOME="$home" XDG_CONFIG_HOME="$home/.config" DISPLAY=":$display" LIBGL_ALWAYS_SOFTWARE=1 \
        LD_LIBRARY_PATH="$library_path" QT_QPA_PLATFORM=xcb setsid "$obs_bin" --multi --minimize-to-tray --disable-shutdown-check --disable-updater \
        >>"$state/obs.log" 2>&1 &
      echo $! >"$state/obs.pid"
    )
  fi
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
}

if [ "$cmd" = "stop" ]; then
  stop_pid "$state/obs.pid"
  stop_pid "$state/xvfb.pid"
  exit 0
fi

if [ "$cmd" = "restart" ]; then
  [ -f "$state/launch" ] || { echo "no OBS was started in $state" >&2; exit 1; }
  stop_pid "$state/obs.pid"
  launch_obs
fi

[ "$cmd" = "start" ] || { echo "usage: $0 start|stop|restart <state-dir> ..." >&2; exit 2; }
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
if [ -n "${OBS_ROOT:-}" ]; then
  cp "$plugin" "$state/browser_source_stub.c"
else
  cp "$plugin" "$config/plugins/browser_source/bin/64bit/browser_source.so"
fi

prefix="${OBS_PREFIX:-}"
obs_root="${OBS_ROOT:-}"
canvas="${OBS_CANVAS:-1280x720}"
width="${canvas%x*}"
height="${canvas#*x}"
obs_bin=obs
library_path="${LD_LIBRARY_PATH:-}"
last_version=486539266  # 29.0.2, as (major << 24) | (minor << 16) | patch
if [ -n "$prefix" ]; then
  obs_bin="$prefix/bin/obs"
  [ -x "$obs_bin" ] || { echo "no OBS at $obs_bin" >&2; exit 1; }
  library_links "$prefix/lib" "$state/lib"
  library_path="$state/lib:$prefix/lib${library_path:+:$library_path}"
  last_version=503447555  # 30.2.3
fi

port="$(free_port)"
auth=false
[ -n "$password" ] && auth=true
if [ -n "$obs_root" ]; then
  [ -x "$obs_root/usr/bin/obs" ] || { echo "no OBS at $obs_root/usr/bin/obs" >&2; exit 1; }
  # OBS 31 and later read the profile choice from user.ini, and obs-websocket
  # its settings from a JSON file; an [OBSWebSocket] section in global.ini
  # would be migrated over that file.
  printf '[General]\nEnableAutoUpdates=false\n' >"$config/global.ini"
  cat >"$config/user.ini" <<INI
[General]
FirstRun=true
ConfirmOnExit=false
LastVersion=537001986

[Basic]
Profile=Velgora
ProfileDir=Velgora
SceneCollection=Velgora
SceneCollectionFile=Velgora
ConfigOnNewProfile=false
INI
  mkdir -p "$config/plugin_config/obs-websocket"
  python3 -c '
import json, sys
path, port, auth, password = sys.argv[1:]
with open(path, "w") as out:
    json.dump({"first_load": False, "server_enabled": True, "server_port": int(port), "alerts_enabled": False,
               "auth_required": auth == "true", "server_password": password}, out)
' "$config/plugin_config/obs-websocket/config.json" "$port" "$auth" "$password"
else
  cat >"$config/global.ini" <<INI
[General]
FirstRun=true
LastVersion=$last_version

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
fi
cat >"$config/basic/profiles/Velgora/basic.ini" <<INI
[General]
Name=Velgora

[Video]
BaseCX=$width
BaseCY=$height
OutputCX=$width
OutputCY=$height
FPSType=1
FPSInt=10
FPSCommon=10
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

# Xvfb picks a free display itself and writes its number once it listens, so
# harnesses started side by side never race for the same one. The file is
# made here first: the redirection below happens in the background child, which
# may not have run yet when the loop first reads it.
: >"$state/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
echo $! >"$state/xvfb.pid"
display=""
for _ in $(seq 1 100); do
  display="$(tr -dc 0-9 <"$state/display")"
  [ -n "$display" ] && break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "Xvfb did not start; see $state/xvfb.log" >&2
  "$0" stop "$state"
  exit 1
fi

printf 'home=%q\ndisplay=%q\nlibrary_path=%q\nobs_bin=%q\nport=%q\npassword=%q\nobs_root=%q\nobs_share=%q\n' \
  "$home" "$display" "$library_path" "$obs_bin" "$port" "$password" "$obs_root" "${OBS_SHARE:-}" >"$state/launch"
launch_obs
