#!/usr/bin/env bash
# demo_update.sh [BUILD_DIR] — the whole update end to end without hardware: generates a 64 KiB
# firmware image and runs `zorvel-fota update` against the simulated headset, with progress.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
tool="$build/tools/zorvel-fota/zorvel-fota"
[ -x "$tool" ] || { echo "demo: $tool is not built (run scripts/build.sh)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/zorvel-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
head -c 65536 /dev/urandom > "$work/demo-firmware.bin"
"$tool" package-info "$work/demo-firmware.bin" >/dev/null 2>&1 || true
"$tool" info --device sim:headset
echo
"$tool" update "$work/demo-firmware.bin" --device sim:headset --log "$work/library.log"
echo "demo: the library's log of the update had $(wc -l < "$work/library.log") lines"
