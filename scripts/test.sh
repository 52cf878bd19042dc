#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
dir="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$dir" "$@"
jobs="$(nproc)"
# The tool's and the clients' tests drive the shipped library, which runs at the real pace: they
# spend their time waiting on the device's timing, not on a core, so they run many at a time.
# Everything else runs on a compressed clock and gets a core each.
waiting="^(tools|bindings)\$"
ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 600 -LE "$waiting"
ctest --test-dir "$dir" --output-on-failure --parallel "$((jobs < 4 ? 12 : jobs * 3))" \
  --timeout 600 -L "$waiting"
