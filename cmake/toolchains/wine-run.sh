#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Debian's 64-bit Wine: the
# emulator CTest uses for the tests and their discovery.
#
# WINEPREFIX names the Wine folder; scripts/test makes a throwaway one per
# run (and ends its server with wineserver -k). Without it, one under the
# temporary folder is made and kept. The folder is made on first use, without
# Mono or Gecko. Graphics need an X display (xvfb-run around CTest).
set -euo pipefail

export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/velgora-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine64" ] || wine64="$(command -v wine64 || command -v wine)"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
export WINELOADER="$wine64"

# The compiler's runtime DLLs, and Qt's (VELGORA_QT_BIN, set by the build for
# its window tests), are found where they are installed on this machine.
dll_folders=()
for dll in libstdc++-6.dll libwinpthread-1.dll; do
  found="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll" 2>/dev/null || true)"
  [ -f "$found" ] && dll_folders+=("$(cd "$(dirname "$found")" && pwd)")
done
[ -n "${VELGORA_QT_BIN:-}" ] && dll_folders+=("$VELGORA_QT_BIN")
winepath="${WINEPATH:-}"
for folder in "${dll_folders[@]}"; do
  winepath="${winepath:+$winepath;}Z:$folder"
done
export WINEPATH="$winepath"

# One persistent server per prefix, with Wine's own services, all started
# away from the caller's output: a test whose program happened to start them
# would otherwise keep CTest waiting on its pipes until they end.
mkdir -p "$WINEPREFIX"
(
  flock 9
  # (The lock's descriptor is not handed on, or the server would hold it.)
  if "$wineserver" -p </dev/null >/dev/null 2>&1 9>&-; then
    "$wine64" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

exec "$wine64" "$@"
