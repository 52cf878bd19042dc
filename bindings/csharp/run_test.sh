#!/usr/bin/env bash
# run_test.sh MCS MONO LIBDIR RESULT_LAYOUT WORKDIR — the C# test: compiles the declarations,
# the client and the sample with Mono's compiler, checks that the managed Result has the native
# size and offsets, then queries and updates the simulated headset with the sample, and sees
# a failure the device reports.
set -euo pipefail
mcs="$1" mono="$2" libdir="$3" native_layout="$4" work="$5"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work" && mkdir -p "$work"

"$mcs" -nologo -warnaserror -out:"$work/LayoutCheck.exe" "$here/ZorvelHidCoreLib.cs" "$here/LayoutCheck.cs"
"$mcs" -nologo -warnaserror -out:"$work/ZorvelSample.exe" \
  "$here/ZorvelHidCoreLib.cs" "$here/ZorvelClient.cs" "$here/Sample.cs"

native="$("$native_layout")"
managed="$("$mono" "$work/LayoutCheck.exe")"
echo "native:  $native"
echo "managed: $managed"
[ "$native" = "$managed" ] || { echo "Result layouts differ"; exit 1; }

head -c 65536 /dev/urandom > "$work/fw.bin"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$mono" "$work/ZorvelSample.exe" "sim:headset?battery=64&sidetone=3" "$work/fw.bin" | tee "$work/out.txt"
grep -qx "battery 64 %" "$work/out.txt"
grep -qx "sidetone 3" "$work/out.txt"
grep -qx "progress 100 %" "$work/out.txt"
grep -qx "Commit ok: version 1.0.1" "$work/out.txt"
# A failure the library reports reaches the caller with its status, code and text.
if "$mono" "$work/ZorvelSample.exe" "sim:headset?cancel_after=3" "$work/fw.bin" >"$work/fail.txt" 2>&1; then
  echo "the sample succeeded against a device that cancels the update"; exit 1
fi
cat "$work/fail.txt"
grep -q "status 4 STATUS_FAIL, code 10004: DEVICE_CANCELLED" "$work/fail.txt"
echo "C# sample: queries, update with commit, and a reported failure passed"
