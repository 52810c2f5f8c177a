#!/usr/bin/env bash
# Installs the build into a folder of its own and runs the installed
# program's self-check under Xvfb: the report must be exactly the expected
# line and nothing else may be left beside it.
#   installed_self_check.sh <build folder> <scratch folder>
set -euo pipefail
build="$1"
scratch="$2"
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -f "$scratch/prefix/share/velgora-cards/renderer/index.html"
out="$scratch/output/report.json"
xvfb-run -a -s "-screen 0 1280x1024x24" "$scratch/prefix/bin/velgora-cards" --self-check "$out" || {
  echo "self-check failed:"; cat "$scratch/output/report.error.txt" 2>/dev/null; exit 1; }
expected='{"gui": true, "assets": true, "readOnly": true, "secureStore": true, "singleInstance": true, "operatorWindowLayout": true, "minimisedServerAlive": true, "offlineCachedDesign": true}'
if [ "$(cat "$out")" != "$expected" ] || [ "$(wc -c < "$out")" -ne "${#expected}" ]; then
  echo "unexpected report: $(cat "$out")"; exit 1
fi
if [ "$(ls "$scratch/output")" != "report.json" ]; then
  echo "left beside the report: $(ls "$scratch/output")"; exit 1
fi
echo "installed self-check passed"
