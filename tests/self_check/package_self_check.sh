#!/usr/bin/env bash
# Unpacks the .tar.gz and the .deb in <package folder> and runs each packaged
# program's self-check under Xvfb with a private keyring: the report must be
# exactly the expected line, alone in its folder.
#   package_self_check.sh <package folder> <scratch folder>
set -euo pipefail
packages="$1"
scratch="$2"
here="$(cd "$(dirname "$0")" && pwd)"
expected='{"gui": true, "assets": true, "readOnly": true, "secureStore": true, "singleInstance": true, "operatorWindowLayout": true, "minimisedServerAlive": true, "offlineCachedDesign": true}'

check() {
  local program="$1" out="$2"
  bash "$here/../../scripts/with-services" xvfb-run -a -s "-screen 0 1280x1024x24" "$program" --self-check "$out" || {
    echo "self-check of $program failed:"; cat "${out%.json}.error.txt" 2>/dev/null; exit 1; }
  if [ "$(cat "$out")" != "$expected" ] || [ "$(wc -c < "$out")" -ne "${#expected}" ]; then
    echo "unexpected report of $program: $(cat "$out")"; exit 1
  fi
  if [ "$(ls "$(dirname "$out")")" != "$(basename "$out")" ]; then
    echo "left beside the report: $(ls "$(dirname "$out")")"; exit 1
  fi
}

rm -rf "$scratch"
mkdir -p "$scratch/tgz" "$scratch/deb"
tgz="$(ls "$packages"/*.tar.gz)"
deb="$(ls "$packages"/*.deb)"
tar -xzf "$tgz" -C "$scratch/tgz"
dpkg-deb -x "$deb" "$scratch/deb"
for layout in "$scratch/tgz"/*/usr "$scratch/deb/usr"; do
  for file in bin/velgora-cards share/velgora-cards/renderer/index.html share/velgora-cards/renderer/graphic.js \
              share/velgora-cards/renderer/graphic.css share/velgora-cards/renderer/card-model.mjs \
              share/velgora-cards/translations/qtbase_ru.qm; do
    test -f "$layout/$file" || { echo "missing in the package: $file"; exit 1; }
  done
done
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || { echo "the .deb does not depend on Qt"; exit 1; }
check "$(ls -d "$scratch/tgz"/*/usr)/bin/velgora-cards" "$scratch/tgz-report/report.json"
check "$scratch/deb/usr/bin/velgora-cards" "$scratch/deb-report/report.json"
echo "package self-check passed: $(basename "$tgz"), $(basename "$deb")"
