#!/usr/bin/env bash
# Records the HID captures in tests/fixtures anew against the simulated devices (with their
# companion files of what the application was told). Run it when a change is meant to alter the
# frames, review the diff of tests/fixtures, and commit it with the change.
#
#   scripts/regenerate-fixtures.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
cmake -S "$root" -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --parallel 8 --target test_capture
ZORVEL_REGENERATE_FIXTURES=1 "$dir/tests/test_capture" --gtest_filter='Fixtures/CaptureReplayTest.*'
# Each fixture is replayed once more, now as a test, so that a capture that does not replay
# never gets committed.
"$dir/tests/test_capture"
echo "fixtures regenerated in tests/fixtures"
