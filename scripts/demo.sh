#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a firmware update of the simulated
# headset with a generated image, end to end, with progress.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir"
exec "$root/tools/zorvel-fota/demo_update.sh" "$dir"
