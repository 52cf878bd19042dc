#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 600
