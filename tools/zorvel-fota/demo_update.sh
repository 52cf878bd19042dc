#!/usr/bin/env bash
# demo_update.sh [BUILD_DIR] — the whole update end to end without hardware: generates a 64 KiB
# firmware image and runs `zorvel-fota update` against the simulated headset, with progress.
# The image and the library's log stay in a directory of their own, named at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
tool="$build/tools/zorvel-fota/zorvel-fota"
[ -x "$tool" ] || { echo "demo: $tool is not built (run scripts/build.sh)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/zorvel-demo.XXXXXX")"
head -c 65536 /dev/urandom > "$work/demo-firmware.bin"
"$tool" info --device sim:headset
echo
"$tool" update "$work/demo-firmware.bin" --device sim:headset --log "$work/library.log"
cat <<NEXT

demo: the library's log of the update ($(wc -l < "$work/library.log") lines) is $work/library.log
Next: put the tool on your PATH and try the examples of the README (section "The command-line
tool"), for instance an update that resumes after a timeout, or a tray of four headsets:
  export PATH="$build/tools/zorvel-fota:\$PATH"
  zorvel-fota --help
  zorvel-fota update $work/demo-firmware.bin --device sim:earbuds --partner-image $work/demo-firmware.bin
NEXT
