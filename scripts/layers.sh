#!/usr/bin/env bash
# layers.sh — checks that every quoted #include of src/, sim/, tools/ and examples/ points along
# the floors of the tree (README, "House rules"), and that nothing below src/sdk reaches the SDK
# object. Fails naming each offending include. Reads the files only: no build needed.
#
# Floors, lowest first; a folder may include its own files and those of the floors below it:
#   include/                      the public C headers
#   src/libLinker                 + race/race_wire.h (the HID report constants, header only)
#   src/race
#   src/task                      + fota/fota_settings.h, fota/fota_tables.h (the update mode a
#                                   product selects, the skip stages of the task queue)
#   src/fota
#   src/relay, src/custom         (side by side: neither includes the other)
#   src/sdk
#   src/api
# sim/ and tools/ stand beside the library on a fixed list of its headers (below); tests/,
# fuzz/ and bench/ may include anything.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Folders of src/ and what each may include besides include/ and itself.
declare -A allowed=(
  [libLinker]="race/race_wire.h"
  [race]="libLinker"
  [task]="libLinker race fota/fota_settings.h fota/fota_tables.h"
  [fota]="libLinker race task"
  [relay]="libLinker race task fota"
  [custom]="libLinker race task fota"
  [sdk]="libLinker race task fota relay custom"
  [api]="libLinker race task fota relay custom sdk"
)
# The simulator: the HID backend seam, the wire constants and what zorvel_wire holds.
sim_allowed="sim libLinker/hid_backend.h libLinker/sim_entry.h libLinker/common/sha256.h
  libLinker/common/file_path.h libLinker/common/printf_format.h race/race_wire.h
  race/byte_reader.h race/hex_text.h race/race_command_names.h fota/chunk_crc8.h"
# The tool: the public headers and the six internal headers its CMakeLists.txt names.
tools_allowed="race/race_wire.h race/race_command_names.h race/hex_text.h
  libLinker/hidraw_usb_port.h libLinker/hidraw_node.h libLinker/common/sha256.h"
src_folders=" libLinker race task fota relay custom sdk api "

failures=0
fail() {
  echo "layers: $1" >&2
  failures=$((failures + 1))
}

# Whether target (an include path) is covered by a list of folders and files.
covered() {
  local target="$1" entry
  shift
  for entry in $*; do
    [ "$target" = "$entry" ] && return 0
    case "$target" in "$entry"/*) return 0 ;; esac
  done
  return 1
}

check_file() {
  local file="$1" kind="$2" rules="$3" line number target dir
  dir="$(dirname "$file")"
  while IFS=: read -r number line; do
    target="${line#*\"}"
    target="${target%%\"*}"
    # Beside the including file (its own folder), or a public header.
    [ -f "$dir/$target" ] && case "$target" in */*) ;; *) continue ;; esac
    [ -f "include/$target" ] && continue
    local first="${target%%/*}"
    if [ "$kind" = src ]; then
      local own="${file#src/}"
      own="${own%%/*}"
      [ "$first" = "$own" ] && continue
    fi
    covered "$target" "$rules" && continue
    case "$kind" in
      src) fail "$file:$number includes \"$target\": src/$own may include include/, src/$own$(
        for r in $rules; do printf ', %s' "$([ -d "src/$r" ] && echo "src/$r" || echo "$r")"; done)" ;;
      sim) fail "$file:$number includes \"$target\": sim/ may include include/ and only these of src/: $(echo $sim_allowed | sed 's/^sim //')" ;;
      tools) fail "$file:$number includes \"$target\": the tool may include include/ and only these of src/: $(echo $tools_allowed)" ;;
      examples) fail "$file:$number includes \"$target\": an example includes the public headers only" ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
}

while IFS= read -r file; do
  case "$file" in
    src/*)
      folder="${file#src/}"
      folder="${folder%%/*}"
      case "$src_folders" in
        *" $folder "*) check_file "$file" src "${allowed[$folder]}" ;;
        *) fail "$file: src/$folder has no floor: add it to the floors (README, House rules) and here" ;;
      esac
      ;;
    sim/*) check_file "$file" sim "$sim_allowed" ;;
    tools/*) check_file "$file" tools "$tools_allowed" ;;
    examples/*) check_file "$file" examples "" ;;
  esac
done < <(git ls-files -- 'src/*' 'sim/*' 'tools/*' 'examples/*' | grep -E '\.(c|cc|cpp|h|hpp)$')

# The SDK object is reached from the exports only; everything below is handed what it needs.
while IFS= read -r hit; do
  fail "$hit: ZorvelSDK::getInstance() below src/sdk (hand the control what it needs instead)"
done < <(git grep -n 'ZorvelSDK::getInstance' -- 'src/*' ':!src/sdk/*' ':!src/api/exports.cpp' || true)

if [ "$failures" -gt 0 ]; then
  echo "layers: $failures finding(s) against the floors (README, House rules)" >&2
  exit 1
fi
echo "layers: clean"
