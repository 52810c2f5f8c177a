#!/usr/bin/env bash
# Every DLL that an .exe or .dll of the Windows package imports must be shipped
# beside the program or be part of a plain 64-bit Windows 10. Wine brings many
# DLLs of its own that Windows does not have, so a green run under Wine cannot
# show that an operator's machine has them all. Prints each imported DLL with
# the files that import it.
#   package_imports.sh <package .zip, or the folder of an installed package>
set -euo pipefail
package="${1:?usage: package_imports.sh <package .zip or folder>}"
fail() { echo "windows package imports: $*" >&2; exit 1; }
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || fail "$objdump is missing"

# The DLLs of Windows 10 (64-bit, any edition, nothing installed on top) that
# the program, Qt and the compiler's runtime import; each is in System32 of a
# fresh installation, and `api-ms-win-core-*` are API sets that every Windows
# 10 resolves. Nothing of a Visual C++ redistributable, a DirectX runtime
# beyond the system's own, or OpenSSL: those would have to be shipped. DLLs
# loaded by name at run time (libcurl's secur32.dll) are not imports and are
# not checked here.
SYSTEM_DLLS=(
  advapi32.dll  # the credentials (CredReadW...), the registry
  api-ms-win-core-synch-l1-2-0.dll       # Qt: WaitOnAddress
  api-ms-win-core-winrt-l1-1-0.dll       # Qt's platform plugin: the system's colours and theme
  api-ms-win-core-winrt-string-l1-1-0.dll
  authz.dll     # Qt: file permissions
  bcrypt.dll    # SHA-256 and random bytes
  comdlg32.dll  # Qt: common dialogs
  crypt32.dll   # libcurl's Schannel: certificates
  d3d11.dll d3d9.dll dxgi.dll  # Qt's rendering back ends
  dwmapi.dll    # Qt: window frames
  dwrite.dll    # Qt: fonts
  gdi32.dll     # drawing, the self-check's screenshots
  imm32.dll     # Qt: input methods
  kernel32.dll
  mpr.dll       # Qt: network drives
  msvcrt.dll    # MinGW's C runtime, the system's own copy
  mswsock.dll   # Asio: sockets
  netapi32.dll  # Qt: user names
  ole32.dll oleaut32.dll
  shcore.dll    # Qt's platform plugin: DPI awareness
  shell32.dll shlwapi.dll
  user32.dll
  userenv.dll   # Qt: the profile folder
  uxtheme.dll   # Qt's Windows style
  version.dll   # Qt: file versions
  winmm.dll     # Qt: timers
  ws2_32.dll    # sockets
  wtsapi32.dll  # Qt's platform plugin: sessions
)

scratch=""
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
if [ -f "$package" ]; then
  scratch="$(mktemp -d)"
  archive="$(realpath "$package")"
  (cd "$scratch" && unzip -q "$archive")
  folder="$(dirname "$(find "$scratch" -name velgora-cards.exe | head -n 1)")"
else
  folder="$package"
fi
[ -f "$folder/velgora-cards.exe" ] || fail "no velgora-cards.exe in $package"

lower() { tr '[:upper:]' '[:lower:]'; }
# Windows finds an imported DLL by name in the program's folder (or the
# system's); a DLL in a subfolder, a plugin, is loaded by Qt by its path and
# cannot satisfy an import.
declare -A known=()
for dll in "${SYSTEM_DLLS[@]}"; do known[$dll]=system; done
while IFS= read -r dll; do known[$(basename "$dll" | lower)]=shipped; done < <(find "$folder" -maxdepth 1 -iname '*.dll')

declare -A importers=()
missing=()
while IFS= read -r file; do
  relative="${file#"$folder"/}"
  imports="$("$objdump" -p "$file" | awk '/DLL Name:/ { print $3 }' | lower | LC_ALL=C sort -u)"
  [ -n "$imports" ] || fail "$relative imports nothing: not a PE file objdump understands"
  for dll in $imports; do
    importers[$dll]+=" $relative"
    [ -n "${known[$dll]:-}" ] || missing+=("$relative imports $dll, neither shipped nor part of Windows 10")
  done
done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) | LC_ALL=C sort)

for dll in $(printf '%s\n' "${!importers[@]}" | LC_ALL=C sort); do
  echo "$dll (${known[$dll]:-MISSING}):${importers[$dll]}"
done
[ ${#missing[@]} -eq 0 ] || fail "$(printf '%s\n' "${missing[@]}")"
echo "windows package imports passed"
