#!/usr/bin/env bash
# The installed program's self-check against credential stores that would
# need a person or never answer. Each case gets a private session bus of its
# own; in each the self-check must end within 15 s with status 1, an error
# file naming the credential store's state and no report, and leave no
# process behind. With an unlocked keyring it still passes. Then the
# operator's window against a locked keyring whose unlock prompt stays open,
# and against a Secret Service that never answers: it shows at once and its
# quit button ends it within its bounds (keyring_prompt_test).
#   keyring_self_check.sh <build folder> <scratch folder> <silent secret service>
#                         <window test> <keyring item tool>
set -euo pipefail
build="$1"
scratch="$2"
silent="$3"
window_test="$4"
item_tool="$5"
if [ -z "${VELGORA_KEYRING_CASES_DISPLAY:-}" ]; then
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
  exec env VELGORA_KEYRING_CASES_DISPLAY=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
program="$scratch/prefix/bin/velgora-cards"

# A session bus that can start no service on demand: what it offers is only
# what a case starts on it.
cat > "$scratch/bare-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

# Processes whose environment or command line names `folder`: everything a
# case started, the buses and the services they activated included. The
# program is not dumpable: unless this runs as root, its environment cannot
# be read, but its command line (with the case's output path) can.
leftovers() {
  local folder="$1" pid found=""
  for pid in /proc/[0-9]*; do
    pid="${pid#/proc/}"
    [ "$pid" = "$$" ] && continue
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qF "$folder" ||
      tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$folder"; then
      found="$found $pid($(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline"))"
    fi
  done
  echo "$found"
}

# The case's own folders for the bus's runtime files and the keyrings.
case_env() {
  local dir="$1"
  echo "XDG_RUNTIME_DIR=$dir/runtime" "XDG_DATA_HOME=$dir/data" "HOME=$dir/home"
}

prepare() {
  local dir="$1"
  mkdir -p "$dir/runtime" "$dir/data" "$dir/home" "$dir/output"
  chmod 700 "$dir/runtime"
}

# Runs the self-check of case `name` through the launcher given after it;
# `expected` is the failure code, or "pass".
run_case() {
  local name="$1" expected="$2"
  shift 2
  local dir="$scratch/$name"
  local out="$dir/output/report.json" error="$dir/output/report.error.txt"
  local started status elapsed rest
  started=$(date +%s%N)
  set +e
  timeout -k 2 40 env $(case_env "$dir") PROGRAM="$program" OUT="$out" SILENT="$silent" WINDOW_TEST="$window_test" \
    "$@"
  status=$?
  set -e
  elapsed=$((($(date +%s%N) - started) / 1000000))
  if [ "$expected" = "window" ]; then
    [ "$status" -eq 0 ] || { echo "$name: the window test failed with status $status"; return 1; }
    [ "$elapsed" -le 15000 ] || { echo "$name: the program took ${elapsed} ms to end"; return 1; }
  elif [ "$expected" = "pass" ]; then
    [ "$status" -eq 0 ] || { echo "$name: status $status: $(cat "$error" 2>/dev/null)"; return 1; }
    expected_report='{"gui": true, "assets": true, "readOnly": true, "secureStore": true, "singleInstance": true, "operatorWindowLayout": true, "minimisedServerAlive": true, "offlineCachedDesign": true}'
    [ "$(cat "$out")" = "$expected_report" ] || { echo "$name: unexpected report: $(cat "$out")"; return 1; }
  else
    [ "$status" -eq 1 ] || { echo "$name: status $status instead of 1 after ${elapsed} ms"; return 1; }
    [ ! -e "$out" ] || { echo "$name: a report was written"; return 1; }
    grep -q "$expected" "$error" 2>/dev/null ||
      { echo "$name: error file does not name $expected: $(head -c 300 "$error" 2>/dev/null)"; return 1; }
    [ "$elapsed" -le 15000 ] || { echo "$name: took ${elapsed} ms"; return 1; }
  fi
  # A bus's activated services notice its end a moment after it.
  for _ in $(seq 20); do
    rest="$(leftovers "$dir")"
    [ -z "$rest" ] && break
    sleep 0.25
  done
  [ -z "$rest" ] || { echo "$name: left behind:$rest"; return 1; }
  echo "$name: $expected in ${elapsed} ms"
}

failures=0
check() { run_case "$@" || failures=$((failures + 1)); }

# gnome-keyring started by the bus on demand, with no keyring at all: saving
# would ask for a password for a new one.
prepare "$scratch/no-keyring"
check no-keyring credential_store_no_default_keyring \
  dbus-run-session -- bash -c '"$PROGRAM" --self-check "$OUT"'

# A login keyring made and unlocked in an earlier session of case `dir`, with
# the commands given after it run there, then locked: this session's daemon
# is ended, and the next one starts with the keyring locked.
locked_keyring() {
  local dir="$1"
  shift
  env $(case_env "$dir") ITEM="$item_tool" dbus-run-session -- bash -c \
    'head -c 24 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
     '"$*" 2>/dev/null
  # The daemon writes the new keyring a moment after it was started.
  for _ in $(seq 80); do
    [ -f "$dir/data/keyrings/login.keyring" ] && break
    sleep 0.25
  done
  test -f "$dir/data/keyrings/login.keyring" || { echo "$dir: no login keyring was made"; exit 1; }
  # That session's daemon outlives its bus, and the next one would hand over
  # to it: it is ended here.
  for pid in $(leftovers "$dir" | grep -o '[0-9]*(' | tr -d '('); do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 40); do
    [ -z "$(leftovers "$dir")" ] && break
    sleep 0.25
  done
}

# A login keyring made and unlocked in an earlier session, locked in this one.
prepare "$scratch/locked"
locked_keyring "$scratch/locked" true
check locked credential_store_locked \
  dbus-run-session -- bash -c '"$PROGRAM" --self-check "$OUT"'

# A session bus without any Secret Service.
prepare "$scratch/no-service"
check no-service credential_store_unavailable \
  dbus-run-session --config-file="$scratch/bare-bus.conf" -- bash -c '"$PROGRAM" --self-check "$OUT"'

# A Secret Service that holds its name and never answers.
prepare "$scratch/silent"
check silent credential_store_not_answering \
  dbus-run-session --config-file="$scratch/bare-bus.conf" -- bash -c '
    coproc SERVICE { exec "$SILENT"; }
    read -r ready <&"${SERVICE[0]}"
    "$PROGRAM" --self-check "$OUT"
    status=$?
    kill "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null
    exit $status'

# No session bus at all: none may be started for the run, since it would
# outlive it.
prepare "$scratch/no-bus"
check no-bus credential_store_unavailable \
  env -u DBUS_SESSION_BUS_ADDRESS bash -c '"$PROGRAM" --self-check "$OUT"'

# An unlocked keyring: the self-check passes as before.
prepare "$scratch/unlocked"
check unlocked pass \
  dbus-run-session -- bash -c '
    head -c 24 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    "$PROGRAM" --self-check "$OUT"'

# The operator's window. A device paired in an earlier session, whose token
# sits in the login keyring, now locked: reading it opens the keyring's unlock
# prompt, which nobody answers.
prepare "$scratch/window-locked"
locked_keyring "$scratch/window-locked" '"$ITEM" earlier-device-token'
check window-locked window \
  dbus-run-session -- env VELGORA_EXPECT_PROMPT=1 bash -c '"$WINDOW_TEST"'

# A Secret Service that holds its name and never answers.
prepare "$scratch/window-silent"
check window-silent window \
  dbus-run-session --config-file="$scratch/bare-bus.conf" -- bash -c '
    coproc SERVICE { exec "$SILENT"; }
    read -r ready <&"${SERVICE[0]}"
    "$WINDOW_TEST"
    status=$?
    kill "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null
    exit $status'

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "keyring cases passed"
