#!/usr/bin/env bash
# The installed program as the Linux desktop meets it: its menu entry and
# AppStream metainfo validate, the entry's guide action opens a file that is
# installed, the icon is in the hicolor theme at every size and as SVG (the
# Windows icon's artwork), and the running window carries the class the entry
# names (so the dock groups them) and an icon.
#   desktop_entry_test.sh <build folder> <scratch folder> <source folder> <version>
set -euo pipefail
build="$1"
scratch="$2"
source="$3"
version="$4"
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
share="$scratch/prefix/share"
fail() { echo "desktop_entry_test: $*" >&2; exit 1; }

entries=("$share"/applications/*.desktop)
[ "${#entries[@]}" -eq 1 ] && [ -f "${entries[0]}" ] || fail "not exactly one menu entry: ${entries[*]}"
entry="${entries[0]}"
id="$(basename "$entry" .desktop)"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
key() { sed -n "/^\[Desktop Entry\]/,/^\[/{s/^$1=//p}" "$entry"; }
[ "$(key Categories)" = "AudioVideo;Video;" ] || fail "categories: $(key Categories)"
[ "$(key Icon)" = "velgora-cards" ] || fail "icon: $(key Icon)"
[ "$(key Exec)" = "velgora-cards" ] || fail "exec: $(key Exec)"
grep -q '^Name=.*плашки' "$entry" || fail "no Russian name"
LC_ALL=C.UTF-8 grep -qP '^Comment=.*\p{Cyrillic}' "$entry" || fail "no Russian comment"
[ -x "$scratch/prefix/bin/$(key Exec)" ] || fail "the entry's program is not installed"
guide="$(sed -n '/^\[Desktop Action operator-guide\]/,/^\[/{s/^Exec=xdg-open //p}' "$entry")"
[ "$guide" = "$share/doc/velgora-cards/operator-guide.html" ] || fail "the guide action opens '$guide'"

metainfo="$share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no $metainfo"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused $metainfo"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not the entry's name"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "no launchable entry"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo does not name release $version"
grep -q '<summary xml:lang="ru">' "$metainfo" || fail "no Russian summary"
grep -q '<content_rating' "$metainfo" || fail "no content rating"

python3 "$source/tests/shell/icon_check.py" "$share/icons/hicolor" "$source/src/app/windows/velgora.ico" ||
  fail "the icon"

# The guide as Markdown and as a page, with every picture the page shows.
doc="$share/doc/velgora-cards"
[ -f "$doc/operator-guide.md" ] || fail "no guide"
grep -q '<meta charset="utf-8">' "$doc/operator-guide.html" || fail "the guide page is not UTF-8"
pictures="$(grep -o '<img [^>]*src="[^"]*"' "$doc/operator-guide.html" | sed 's/.*src="//;s/"$//')"
[ "$(echo "$pictures" | grep -c .)" -ge 3 ] || fail "the guide page shows fewer than the three tabs"
for picture in $pictures; do
  [ -f "$doc/$picture" ] || fail "the guide page shows $picture, which is not installed"
done

# The running window: its class is the entry's StartupWMClass, and it has an
# icon. A storage root of its own; the game service is simply unreachable.
export HOME="$scratch/home"
mkdir -p "$HOME"
unset LOCALAPPDATA
wm_class="$(key StartupWMClass)"
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -euo pipefail
  "$1" & program=$!
  trap "kill $program 2>/dev/null || true; wait $program 2>/dev/null || true" EXIT
  window="$(timeout 20 xdotool search --sync --onlyvisible --name "Velgora — только плашки" | head -n 1)"
  class="$(xprop -id "$window" WM_CLASS)"
  echo "window class: $class"
  case "$class" in *"\"$2\"") ;; *) echo "the window class is not \"$2\""; exit 1 ;; esac
  xprop -id "$window" _NET_WM_ICON | grep -q "Icon (128 x 128)" || { echo "the window has no 128-pixel icon"; exit 1; }
' bash "$scratch/prefix/bin/velgora-cards" "$wm_class" || fail "the window"
echo "desktop entry test passed"
