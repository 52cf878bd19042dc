#!/usr/bin/env bash
# tidy.sh [BUILD_DIR] — runs clang-tidy (.clang-tidy) over src/, sim/ and tools/ with the build's
# compile_commands.json (configured here if missing); fails on any finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
if [ ! -f "$dir/compile_commands.json" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
jobs="$(nproc)"; [ "$jobs" -gt 8 ] && jobs=8
run-clang-tidy -p "$dir" -j "$jobs" -quiet "$root/(src|sim|tools)/.*\.cpp$" > "$dir/tidy.log" 2>&1 || true
if grep -qE "(warning|error): " "$dir/tidy.log"; then
  grep -E "(warning|error): " "$dir/tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
  echo "tidy: findings above (full output in $dir/tidy.log)"
  exit 1
fi
echo "tidy: clean"
