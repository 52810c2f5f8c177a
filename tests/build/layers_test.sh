#!/usr/bin/env bash
# scripts/check-layers: the tree passes; a copy of src/ with a
# planted back-include, a Qt include in the core, an include that names no
# library, and a folder the graph lacks fails with each of them named.
# (The test command checks the build's link graph before the tests run: a
# configure inside a running ctest would rewrite its files.)
#   layers_test.sh <source root> <scratch folder>
set -euo pipefail
source_root="$1" scratch="$2"
check="$source_root/scripts/check-layers"
fail() { echo "layers_test: $*" >&2; exit 1; }

python3 "$check" --root "$source_root" >/dev/null || fail "the tree itself does not pass"

rm -rf "$scratch" && mkdir -p "$scratch/docs"
cp -r "$source_root/src" "$scratch/src"
cp "$source_root/docs/architecture.md" "$scratch/docs/"
python3 "$check" --root "$scratch" >/dev/null || fail "the untouched copy does not pass"

printf '#include "shell/app.hpp"\n' >>"$scratch/src/game/graphics_session.cpp"
printf '#include <QString>\n' >>"$scratch/src/controls/control_obs.cpp"
printf '#include "graphics_session.hpp"\n' >>"$scratch/src/game/overlay_projection.cpp"
mkdir "$scratch/src/stray" && printf 'int x;\n' >"$scratch/src/stray/stray.cpp"
status=0
python3 "$check" --root "$scratch" >"$scratch/out.txt" 2>&1 || status=$?
cat "$scratch/out.txt"
[ "$status" -eq 1 ] || fail "a tree with back-includes passed (status $status)"
for expected in \
  'src/game/graphics_session.cpp:[0-9]*: includes "shell/app.hpp", but game does not build on shell' \
  'src/controls/control_obs.cpp:[0-9]*: includes <QString>, but controls is Qt-free' \
  'src/game/overlay_projection.cpp:[0-9]*: includes "graphics_session.hpp", which names no library of src/' \
  'src/stray: a folder that the layers block does not list'; do
  grep -q "^$expected\$" "$scratch/out.txt" || fail "not reported: $expected"
done
[ "$(grep -c '^src/' "$scratch/out.txt")" -eq 4 ] || fail "more faults reported than were planted"
echo "layers_test: passed"
