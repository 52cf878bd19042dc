#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir"
echo "demo: library built at $dir/libZorvelHidCoreLib.so"
