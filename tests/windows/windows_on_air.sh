#!/usr/bin/env bash
# The installed Windows program started as an operator starts it, under Wine,
# against Linux peers over loopback: the simulator as the game service, the
# real OBS 32 of the fixture (VELGORA_ON_AIR_OBS=30 for OBS 30), and Chromium
# for the page OBS is given. Driven
# through the window's own keys (xdotool on Wine's desktop window):
#   - pairing approved by the simulator, the device token in Wine's
#     Credential Manager and nowhere in the clear;
#   - OBS connected, a scene chosen, the cards prepared and shown, read back
#     through a connection of our own, the page OBS holds drawing ten cards;
#   - a screenshot of each of the three tabs;
#   - quitting through the window's button and its confirmation ends it;
#   - a restart against a simulator that approves nothing comes back paired.
# Sourced by windows_package.sh, which has made the prefix and installed the
# program; expects wine, wineserver, installed, scratch, fail and winepath_of.
#   on_air <Linux build>
on_air() {
  local obs_version="${VELGORA_ON_AIR_OBS:-32}"
  local linux="$1" conf="$1/tests/obs_real/obs$obs_version.conf"
  local simulator="$1/tools/simulator/velgora-simulator" probe="$1/tests/windows/obs_probe"
  local here obs_prefix obs_root plugin
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  if [ ! -x "$simulator" ] || [ ! -x "$probe" ] || [ ! -f "$conf" ]; then
    echo "on air: skipped: no Linux build with the simulator and obs_probe at $linux"
    return 0
  fi
  if grep -q '^absent=' "$conf"; then
    echo "on air: skipped: $(sed -n 's/^absent=//p' "$conf")"
    return 0
  fi
  obs_prefix="$(sed -n 's/^prefix=//p' "$conf")"
  obs_root="$(sed -n 's/^root=//p' "$conf")"
  plugin="$(sed -n 's/^plugin=//p' "$conf")"
  local air="$scratch/on-air" shots="$scratch/screenshots"
  mkdir -p "$air" "$shots"
  local sim_pid="" obs_state="$air/obs"

  end_peers() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    sim_pid=""
    bash "$here/../obs_real/obs_harness.sh" stop "$obs_state" || true
  }
  trap 'end_peers; "$wineserver" -k >/dev/null 2>&1 || true' EXIT

  # The development build's game service is the simulator on its own port;
  # it signs its design releases with the key this Windows build pins.
  local design_key=()
  [ -f "$build/design-key/secret.key" ] && design_key=(--design-key "$build/design-key/secret.key")
  start_simulator() {
    "$simulator" --port 47800 "${design_key[@]}" "$@" </dev/null >>"$air/simulator.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 1 100); do
      grep -q 'game service on' "$air/simulator.log" && return 0
      kill -0 "$sim_pid" 2>/dev/null || fail "the simulator did not start: $(cat "$air/simulator.log")"
      sleep 0.1
    done
    fail "the simulator did not start within 10 s"
  }
  stop_simulator() {
    kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  }

  OBS_PREFIX="$obs_prefix" OBS_ROOT="$obs_root" bash "$here/../obs_real/obs_harness.sh" start "$obs_state" "$plugin" random \
    >"$air/obs-start.log" 2>&1 || fail "OBS $obs_version did not start: $(cat "$air/obs-start.log")"
  local obs_port obs_password
  obs_port="$(cat "$obs_state/port")"
  obs_password="$(cat "$obs_state/password")"
  probe_obs() { "$probe" "$obs_port" "$obs_password"; }

  # Wine's own desktop window holds the program's windows, so the X keyboard
  # reaches them without a window manager.
  local desktop="" program_pid=""
  start_program() {
    local began=$SECONDS started_ns
    started_ns="$(date +%s%N)"
    # Where the Start-menu entry points.
    "$wine" explorer /desktop=velgora,1200x900 'C:\Program Files\Velgora\velgora-cards.exe' </dev/null \
      >"$air/program-$1.log" 2>&1 &
    for _ in $(seq 1 300); do
      program_pid="$(pgrep -f '^C:.Program Files.Velgora.velgora-cards\.exe' | head -n 1 || true)"
      if [ -n "$program_pid" ] && xdotool search --name 'Velgora — только плашки' >/dev/null 2>&1; then break; fi
      sleep 0.1
    done
    [ -n "$program_pid" ] || fail "start $1: the program did not start"
    xdotool search --name 'Velgora — только плашки' >/dev/null 2>&1 || fail "start $1: no window within 30 s"
    echo "on air: start $1: window after $((($(date +%s%N) - started_ns) / 1000000)) ms"
    desktop="$(xdotool search --name 'Wine desktop' | head -n 1)"
    [ -n "$desktop" ] || fail "start $1: no Wine desktop window"
    # The window draws its first state and takes the first focus (the tab bar).
    sleep 3
    [ $((SECONDS - began)) -lt 60 ] || fail "start $1 took $((SECONDS - began)) s"
  }
  keys() {
    xdotool windowfocus --sync "$desktop"
    xdotool key --delay 120 "$@"
  }
  typed() {
    xdotool windowfocus --sync "$desktop"
    xdotool type --delay 80 "$1"
  }
  # The Wine desktop as shown on the display, as a PNG.
  shot() {
    local X Y WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$desktop" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
    xwd -root -silent >"$air/shot.xwd" && python3 "$here/xwd_png.py" "$air/shot.xwd" "$1" "$X" "$Y" "$WIDTH" "$HEIGHT"
  }
  # Waits up to $1 s for a condition on what OBS holds (a Python expression
  # over `o`, the probe's JSON); prints the JSON that met it. Fails the test
  # when it is not met, or only returns 1 with a third argument "quiet".
  obs_until() {
    local seconds="$1" condition="$2" quiet="${3:-}" json
    for _ in $(seq 1 $((seconds * 4))); do
      json="$(probe_obs 2>/dev/null || true)"
      if [ -n "$json" ] && python3 -c "import json,sys; o=json.loads(sys.argv[1]); sys.exit(0 if ($condition) else 1)" "$json"; then
        printf '%s' "$json"
        return 0
      fi
      sleep 0.25
    done
    [ "$quiet" = quiet ] && return 1
    shot "$air/failed.png"
    fail "OBS never met: $condition (last: $json; the screen is in $air/failed.png)"
  }
  # From the tab bar, the cards tab's keys in order: port, password, connect,
  # scene, prepare, show, hide, another game, quit.
  connect_and_show() {
    keys Tab ctrl+a
    typed "$obs_port"
    keys Tab ctrl+a
    typed "$obs_password"
    keys Tab space
    sleep 3
    keys Tab Down Tab space
    # On a busy machine the connection may still be under way when the scene
    # is chosen, and a click while an action runs is dropped: the choice and
    # the prepare are made again from the prepare button.
    local prepared='len(o["browsers"]) == 1 and any(i["source"] == o["browsers"][0]["name"] for s in o["scenes"].values() for i in s)'
    local attempt
    for attempt in 1 2 3; do
      obs_until 10 "$prepared" quiet >/dev/null && break
      keys shift+Tab Down Tab space
    done
    obs_until 10 "$prepared" >/dev/null
    keys Tab space
    obs_until 20 'len(o["browsers"]) == 1 and sum(i["shown"] for s in o["scenes"].values() for i in s if i["source"] == o["browsers"][0]["name"]) == 1'
    # Back to the tab bar, six keys before "show".
    keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
  }
  page_has_ten_cards() {
    local url
    url="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["browsers"][0]["url"])' "$1")"
    case "$url" in http://127.0.0.1:*) ;; *) fail "OBS holds another address: $url" ;; esac
    local drawn
    drawn="$(node "$here/page_cards.mjs" "$url" 2>&1)" || fail "the page OBS holds: $drawn"
    [ "$drawn" = "10 cards: 1 2 3 4 5 6 7 8 9 10" ] || fail "the page OBS holds draws $drawn"
  }
  # From the tab bar, the button and its confirmation (Yes is the default);
  # the process ends.
  quit_through_window() {
    keys Tab Tab Tab Tab Tab Tab Tab Tab Tab space
    sleep 1.5
    shot "$air/quit-question-$1.png"
    keys Return
    for _ in $(seq 1 150); do
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$program_pid" 2>/dev/null; then
      shot "$air/failed.png"
      fail "start $1: the program did not end within 15 s of its quit confirmation (the screen is in $air/failed.png)"
    fi
    "$wineserver" -w
  }

  # The Linux program of the same tree on the same display, for its start
  # time and memory beside the Windows one's (figures only), in a session of
  # its own with a keyring.
  linux_beside() {
    local program="$linux/src/app/velgora-cards"
    [ -x "$program" ] || { echo "on air: no Linux program at $program to measure beside"; return 0; }
    VELGORA_SERVICES_UP='' HOME="$air/linux-home" QT_QPA_PLATFORM=xcb \
      bash "$here/../../scripts/with-services" bash -c '
        started="$(date +%s%N)"
        "$1" </dev/null >"$2/linux-program.log" 2>&1 &
        pid=$!
        for _ in $(seq 1 300); do
          xdotool search --name "Velgora — только плашки" >/dev/null 2>&1 && break
          sleep 0.05
        done
        shown=$((($(date +%s%N) - started) / 1000000))
        sleep 3
        rss="$(awk "/^VmRSS/ {print \$2}" /proc/$pid/status)"
        echo "on air: the Linux program on the same display: window after $shown ms; $((rss / 1024)) MB resident at the window"
        kill -TERM "$pid"
        for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
      ' bash "$program" "$air"
  }

  # First start: a code shown, approved by the simulator a second later.
  start_simulator --approve-after 1
  start_program 1
  local rss
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$program_pid/status" 2>/dev/null || echo 0)"
  local held
  held="$(connect_and_show)"
  grep -q 'pairing approved' "$air/simulator.log" || fail "the simulator never approved a code"
  page_has_ten_cards "$held"
  echo "on air: start 1: paired, cards shown in OBS and drawn by Chromium; $((rss / 1024)) MB resident at the window"

  # Each tab as drawn, switched from the tab bar.
  shot "$shots/windows-cards-tab.png"
  keys Right
  sleep 1
  shot "$shots/windows-control-tab.png"
  keys Right
  sleep 1
  shot "$shots/windows-design-tab.png"
  keys Left Left
  sleep 0.5
  quit_through_window 1

  # The token is in the Credential Manager, and in no file in the clear.
  "$wine" reg query 'HKCU\Software\Wine\Credential Manager' /s </dev/null 2>/dev/null | tr -d '\r' >"$air/credentials.txt" || true
  grep -q 'Generic: Velgora Broadcast/device/graphics-only-device' "$air/credentials.txt" ||
    fail "no device token in Wine's Credential Manager: $(cat "$air/credentials.txt")"
  if grep -rlsF 'sim-device-token' "$WINEPREFIX"/*.reg "$WINEPREFIX/drive_c/users" >"$air/clear.txt"; then
    fail "the device token lies in the clear in: $(cat "$air/clear.txt")"
  fi

  # Second start: the simulator approves no code now, so only the kept
  # pairing can bring the roster back.
  stop_simulator
  start_simulator
  start_program 2
  held="$(connect_and_show)"
  page_has_ten_cards "$held"
  echo "on air: start 2: paired again without a code, cards drawn"
  quit_through_window 2
  linux_beside
  end_peers
  trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
  echo "on air passed; screenshots in $shots"
}
