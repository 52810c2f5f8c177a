#!/usr/bin/env bash
# The Windows package under Wine, as an operator gets it: the installer and
# the ZIP made by CPack from this build, the installer run silently into a
# fresh prefix, the installed program's self-check (twice: the first run
# leaves nothing that trips the second), an install over the first one and a
# silent uninstall, with the operator's storage root kept throughout.
# Between the self-checks and the second install, the installed program is
# started as an operator starts it, against Linux peers (windows_on_air.sh).
#   windows_package.sh <build folder> <scratch folder> [<Linux build folder>]
set -euo pipefail
build="$1"
scratch="$2"
linux_build="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "windows package: $*" >&2; exit 1; }

(cd "$build" && cpack -B "$scratch/packages" -G "NSIS;ZIP" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
installer="$(ls "$scratch"/packages/velgora-cards-*-windows-x64.exe)"
archive="$(ls "$scratch"/packages/velgora-cards-*-windows-x64.zip)"

# What the program needs beside itself, and nothing more.
expected_files="Qt6Core.dll
Qt6Gui.dll
Qt6Widgets.dll
doc/operator-guide.html
doc/operator-guide.md
doc/screenshots/windows-cards-tab.png
doc/screenshots/windows-control-tab.png
doc/screenshots/windows-design-tab.png
libgcc_s_seh-1.dll
libstdc++-6.dll
libwinpthread-1.dll
platforms/qwindows.dll
renderer/card-model.mjs
renderer/graphic.css
renderer/graphic.js
renderer/index.html
styles/qwindowsvistastyle.dll
translations/qtbase_ru.qm
velgora-cards.exe"
listed() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

# The program carries its icon and its version information (product
# "Velgora") as resources, and is a window program (no console).
python3 - "$build/src/app/velgora-cards.exe" <<'PY' || fail "the program's resources or subsystem are wrong"
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
wide = lambda text: text.encode("utf-16-le")
# A version string's value follows its key and padding to four bytes.
product = any(wide("ProductName") + b"\0" * pad + wide("Velgora") + b"\0\0" in data for pad in (2, 4))
ok = subsystem == 2 and product and wide("IDI_ICON1") in data
sys.exit(0 if ok else 1)
PY

mkdir -p "$scratch/zip"
(cd "$scratch/zip" && unzip -q "$archive")
zip_top="$(ls "$scratch/zip")"
[ "$(listed "$scratch/zip/$zip_top")" = "$expected_files" ] ||
  fail "the ZIP holds: $(listed "$scratch/zip/$zip_top" | tr '\n' ' ')"

export WINEPREFIX="$scratch/wine"
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
# No folder of this machine on the DLL search path: the installed folder must
# be whole by itself.
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot --init </dev/null >/dev/null 2>&1 || true

drive="$WINEPREFIX/drive_c"
installed="$drive/Program Files/Velgora"
start_menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Velgora"
user_name="$(ls "$drive/users" | grep -vx Public | head -n 1)"
storage="$drive/users/$user_name/AppData/Local/Velgora/GraphicsOnly"

install() {
  "$wine" "$(winepath_of "$installer")" /S </dev/null >/dev/null 2>&1 || fail "the installer failed"
  "$wineserver" -w
}
winepath_of() { printf 'Z:%s' "${1//\//\\}"; }

install
[ "$(listed "$installed" | grep -vx Uninstall.exe)" = "$expected_files" ] ||
  fail "installed: $(listed "$installed" | tr '\n' ' ')"
[ -f "$installed/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$start_menu/Velgora.lnk" ] || fail "no Start-menu entry"

# The installed program's self-check, twice, each into a folder of its own.
report='{"gui": true, "assets": true, "readOnly": true, "secureStore": true, "singleInstance": true, "operatorWindowLayout": true, "minimisedServerAlive": true, "offlineCachedDesign": true}'
for run in 1 2; do
  out="$scratch/self-check-$run"
  mkdir -p "$out"
  status=0
  "$wine" "$installed/velgora-cards.exe" --self-check "$(winepath_of "$out/report.json")" </dev/null >/dev/null 2>&1 ||
    status=$?
  "$wineserver" -w
  [ "$status" -eq 0 ] || fail "self-check run $run: status $status: $(cat "$out"/*error* 2>/dev/null)"
  [ "$(cat "$out/report.json")" = "$report" ] && [ "$(wc -c <"$out/report.json")" -eq "${#report}" ] ||
    fail "self-check run $run: report $(cat "$out/report.json")"
  [ "$(ls "$out" | LC_ALL=C sort | tr '\n' ' ')" = "operator-controls.bmp operator-design.bmp report.json " ] ||
    fail "self-check run $run left: $(ls "$out")"
  python3 "$here/check_screenshot.py" "$out/operator-controls.bmp" "$out/operator-design.bmp" ||
    fail "self-check run $run: a screenshot is wrong"
done

# shellcheck source=tests/windows/windows_on_air.sh
. "$here/windows_on_air.sh"
if [ -n "$linux_build" ]; then
  on_air "$linux_build"
else
  echo "on air: skipped: no Linux build named"
fi

# The operator's storage root outlives an install over the old one and the
# uninstall.
mkdir -p "$storage"
printf 'kept' >"$storage/operator-marker"
install
[ -f "$installed/velgora-cards.exe" ] || fail "the second install left no program"
[ "$(cat "$storage/operator-marker")" = kept ] || fail "the second install touched the storage root"

"$wine" "$installed/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller failed"
# The uninstaller runs a copy of itself and returns at once.
for _ in $(seq 1 60); do
  [ -e "$installed/velgora-cards.exe" ] || break
  sleep 0.5
done
"$wineserver" -w
[ ! -e "$installed/velgora-cards.exe" ] || fail "the program is still installed"
[ -z "$(listed "$installed" 2>/dev/null)" ] || fail "left after the uninstall: $(listed "$installed")"
[ ! -e "$start_menu/Velgora.lnk" ] || fail "the Start-menu entry is still there"
[ "$(cat "$storage/operator-marker")" = kept ] || fail "the uninstall touched the storage root"

echo "installer $(stat -c %s "$installer") bytes, ZIP $(stat -c %s "$archive") bytes"
echo "windows package passed"
