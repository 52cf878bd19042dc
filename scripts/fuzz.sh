#!/usr/bin/env bash
# fuzz.sh [SECONDS] — builds the libFuzzer targets with clang and ASan and runs each briefly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-20}"
"$root/scripts/setup.sh"
dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DZORVEL_FUZZ=ON -DZORVEL_SANITIZE=ON \
  -DZORVEL_BUILD_TESTS=OFF -DZORVEL_BUILD_TOOLS=OFF -DZORVEL_BUILD_BENCH=OFF \
  -DZORVEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
# The whole-flow targets also hold the flows to "no success unless the flash is the image".
export ZORVEL_FUZZ_STRICT_COMMIT=1
shopt -s nullglob
targets=("$dir"/fuzz/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name="$(basename "$t")"
  corpus="$dir/corpus/$name"; mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/$name"
  echo "fuzz: $name for ${secs}s"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  # An input running longer than 20 s counts as a hang (a finding, like a crash).
  log="$dir/$name.log"
  if ! "$t" -max_total_time="$secs" -timeout=20 -print_final_stats=1 "${args[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"; echo "fuzz: $name found a fault (log: $log)"; exit 1
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  echo "fuzz: $name: ${runs:-?} inputs in ${secs}s"
done
