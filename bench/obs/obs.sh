# Sourced by the benchmarks that need a headless OBS from the test harness.
#   bench_obs_start <build> <30|32|29> [canvas]
# starts it in a fresh folder ($bench_obs, with its port and password files)
# as the obs29, obs30 and obs32 test fixtures do, and stops it and removes the
# folder when the script exits. OBS 32 sees only what its namespace shows, so
# the benchmark's temporary files are made where it can read them.
bench_obs_harness="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/obs_real/obs_harness.sh"

bench_obs_start() {
  local build="$1" version="$2" canvas="${3:-}" conf plugin
  if [ "$version" = 29 ]; then
    plugin="$build/tests/obs_real/browser_source.so"
  else
    conf="$build/tests/obs_real/obs$version.conf"
    if [ ! -f "$conf" ] || grep -q '^absent=' "$conf"; then
      echo "bench: no OBS $version: $(sed -n 's/^absent=//p' "$conf" 2>/dev/null)" >&2
      exit 1
    fi
    plugin="$(sed -n 's/^plugin=//p' "$conf")"
  fi
  bench_state="$(mktemp -d -t velgora-bench-XXXXXX)"
  bench_obs="$bench_state/obs"
  trap 'bash "$bench_obs_harness" stop "$bench_obs" || true; rm -rf "$bench_state"' EXIT
  local env=()
  [ -n "$canvas" ] && env+=(OBS_CANVAS="$canvas")
  case "$version" in
    29) ;;
    32)
      mkdir -p "$bench_state/share"
      export TMPDIR="$bench_state/share"
      env+=(OBS_ROOT="$(sed -n 's/^root=//p' "$conf")" OBS_SHARE="$bench_state/share") ;;
    *) env+=(OBS_PREFIX="$(sed -n 's/^prefix=//p' "$conf")") ;;
  esac
  env "${env[@]}" bash "$bench_obs_harness" start "$bench_obs" "$plugin" random >/dev/null
}
