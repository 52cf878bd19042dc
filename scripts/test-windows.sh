#!/usr/bin/env bash
# test-windows.sh [ARCH…] — builds for Windows (scripts/build-windows.sh) and runs the test
# programs under Wine, 32-bit (i686) and 64-bit (x86_64) by default, then checks the DLL's
# export table and imports. Exit status 0 when everything passed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${WINDOWS_BUILD_DIR:-$root/build-windows}"
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(i686 x86_64)
# Most of the programs' time under Wine is spent waiting (the compressed clock, Wine's coarse
# timers), so four run at once even on two cores; the fault matrix, the longest by far (about
# 7 minutes in one piece), runs as four gtest shards.
jobs="${TEST_JOBS:-4}"
fault_shards="${FAULT_SHARDS:-4}"
# The 32-bit DLL is the shipped one: x86_64 runs every program but the fault matrix and the
# flows' own programs (fota, relay), whose flows do not depend on the pointer size and which
# would nearly double the time of the run; the capture replays still take the 64-bit DLL's
# code through whole updates of every simulated device.
x86_64_skipped="${X86_64_SKIPPED_TESTS:-test_faults test_fota test_relay}"

"$root/scripts/build-windows.sh" "${archs[@]}"

# Not run under Wine (not built for Windows, see tests/CMakeLists.txt):
#  - tests/sim/sim_store_kill_posix_test.cpp: kills a writing child process with fork() and
#    SIGKILL;
#  - tests/tools/*: they start zorvel-fota with fork/exec, pipes and a pseudo-terminal, as Linux
#    processes; zorvel-fota.exe is checked below with a few commands of its own instead;
#  - tests/api/simulator_library_test.cpp: reads the shared objects with nm and loads them with
#    dlopen (the DLLs' exports and imports are checked below with objdump);
#  - tests/libLinker/hid_path_check_test.cpp, hidraw_usb_port_test.cpp: Linux hidraw nodes and
#    sysfs.
# Wine shows no HID device of its own: the library's Windows backend (SetupAPI, CreateFile, the
# HidD_* calls) runs against the stand-in hid.dll and setupapi.dll of tests/windows/standin, which
# show simulated devices; test_standin (beside them, with the DLL overrides below) runs every
# update flow and the queries through it once, and zorvel-fota.exe lists its interfaces.
#
# Excluded by name: races that must meet a timer's expiry within about a millisecond of its start
# (a stop spun 0-1.5 ms after a 1 ms timer, a ping of 1 ms stopped after 0-0.4 ms). Under Wine a
# 1 ms timed wait plus the timer thread's wake-up lasts longer than that window, so the expiry
# never meets the stop, and each test's own check that the race happened fails. Their hang
# checks run on Linux, where the window is hit.
wine_excluded="TimerThreadTest.ExpiryMeetingAStopUnderTheTasksLockNeverHangs"
wine_excluded+=":ZorvelTxSchedulerTest.LockTimerExpiryMeetingAnUnlockNeverHangs"
wine_excluded+=":ZorvelFotaControlPing.StoppingThePingWhileItsRunWaitsForTheLockDoesNotHang"
# Wine cannot create symbolic links ("Function not implemented"), so the refusal of a store file
# that is one cannot be set up.
wine_excluded+=":Cases/SimStoreRefused.OpenFailsWithALogLineAndLeavesTheFileAlone/SymbolicLink"
export GTEST_FILTER="-$wine_excluded"
# The tests' compressed clock (1/50 of real time) runs 2.5 times slower under Wine: a library
# millisecond of 20 us is far below Wine's shortest timed wait, and the flows that must finish
# within a budget of library time (a 16 MiB-range update in 120 library seconds) need the room.
export ZORVEL_TEST_CLOCK_STRETCH="${ZORVEL_TEST_CLOCK_STRETCH:-2.5}"

export WINEDEBUG=-all WINEPREFIX="$out/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
wineserver -w >/dev/null 2>&1 || true

logs="$out/test-logs"
rm -rf "$logs" && mkdir -p "$logs"

# One test program under Wine. Wine's timers are coarser than Linux's and two programs share
# two cores, so what fails is run once more: the failed tests alone, or the whole program when it
# ended early (a test's hang guard). What fails twice fails the run.
run_one() {
  local exe="$1" log="$2" shard="$3"
  local name="$exe"
  if [ "$shard" != "-" ]; then
    export GTEST_SHARD_INDEX="${shard%/*}" GTEST_TOTAL_SHARDS="${shard#*/}"
    name="$exe (shard $((${shard%/*} + 1)) of ${shard#*/})"
  fi
  if wine "$exe" --gtest_brief=1 >"$log" 2>&1; then echo "ok    $name"; return 0; fi
  local failed
  failed="$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\).*/\1/p' "$log" | sort -u | paste -sd: -)"
  if [ -n "$failed" ]; then
    # The failed tests alone, whichever shard they were in.
    if env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS GTEST_FILTER="$failed" \
         wine "$exe" --gtest_brief=1 >"$log.retry" 2>&1; then
      echo "ok    $name (passed on a second run: $failed)"
      return 0
    fi
  elif wine "$exe" --gtest_brief=1 >"$log.retry" 2>&1; then
    echo "ok    $name (passed on a second run; the first ended early: $(tail -n 1 "$log"))"
    return 0
  fi
  echo "FAIL  $name (log: $log)"
  tail -n 40 "$log" | sed 's/^/      /'
  return 1
}
export -f run_one

status=0
for arch in "${archs[@]}"; do
  dir="$out/$arch"
  echo "== Windows $arch: test programs under Wine"
  ls "$dir"/tests/test_*.exe >/dev/null
  # The longest first, so that the others fill the time it takes.
  exes=("$dir"/tests/test_faults.exe)
  for exe in "$dir"/tests/test_*.exe; do [ "$exe" != "${exes[0]}" ] && exes+=("$exe"); done
  for exe in "${exes[@]}"; do
    program="$(basename "$exe" .exe)"
    if [ "$arch" = x86_64 ] && [[ " $x86_64_skipped " == *" $program "* ]]; then
      echo "skip  $exe (x86_64: X86_64_SKIPPED_TESTS)" >&2
      continue
    fi
    if [ "$program" = test_faults ] && [ "$fault_shards" -gt 1 ]; then
      for ((i = 0; i < fault_shards; i++)); do
        printf '%s\0%s\0%s\0' "$exe" "$logs/$arch-$program.$i.log" "$i/$fault_shards"
      done
    else
      printf '%s\0%s\0%s\0' "$exe" "$logs/$arch-$program.log" -
    fi
  done | xargs -0 -n 3 -P "$jobs" bash -c 'run_one "$0" "$1" "$2"' || status=1

  # The Windows backend against the stand-in device, in a directory of its own: Wine loads the
  # native hid.dll and setupapi.dll beside the program only there.
  echo "== Windows $arch: the HID backend against the stand-in device"
  standin_log="$logs/$arch-test_standin.log"
  # n,b: Wine's own services keep the builtin DLLs; the programs find the stand-in beside them.
  standin_overrides="$WINEDLLOVERRIDES;hid,setupapi=n,b"
  if WINEDLLOVERRIDES="$standin_overrides" timeout 600 \
       wine "$dir/tests/standin/test_standin.exe" --gtest_brief=1 >"$standin_log" 2>&1; then
    echo "ok    $dir/tests/standin/test_standin.exe"
  else
    echo "FAIL  $dir/tests/standin/test_standin.exe (log: $standin_log)"
    tail -n 40 "$standin_log" | sed 's/^/      /'
    status=1
  fi

  # `list` through SetupAPI: a headset with a second interface of another usage page, hidden
  # without --all, and a dongle, shown by the stand-in's own simulated devices.
  tool_dir="$logs/$arch-tool-standin"
  mkdir -p "$tool_dir"
  cp "$dir"/zorvel-fota.exe "$dir"/ZorvelHidCoreLib.dll "$dir"/ZorvelHidSim.dll \
     "$dir"/tests/standin/hid.dll "$dir"/tests/standin/setupapi.dll "$tool_dir/"
  list_log="$logs/$arch-zorvel-fota-list"
  export ZORVEL_STANDIN_DEVICES='sim:headset?serial=LIST-1|usage=0x000C;sim:dongle?serial=LIST-2'
  WINEDLLOVERRIDES="$standin_overrides" timeout 120 wine "$tool_dir/zorvel-fota.exe" list \
    >"$list_log.log" 2>&1 || true
  WINEDLLOVERRIDES="$standin_overrides" timeout 120 wine "$tool_dir/zorvel-fota.exe" list --all \
    >"$list_log-all.log" 2>&1 || true
  unset ZORVEL_STANDIN_DEVICES
  if [ "$(grep -c 'usage page 0xff13, interface 0' "$list_log.log")" = 2 ] &&
     grep -q 'serial LIST-1 .*usage page 0xff13' "$list_log.log" &&
     grep -q 'serial LIST-2 .*usage page 0xff13' "$list_log.log" &&
     ! grep -q 'usage page 0x000c' "$list_log.log" &&
     grep -q 'serial LIST-1 .*usage page 0x000c, interface 1' "$list_log-all.log"; then
    echo "ok    zorvel-fota.exe list (--all) shows the stand-in's interfaces through SetupAPI"
  else
    echo "FAIL  zorvel-fota.exe list through SetupAPI (logs: $list_log.log, $list_log-all.log)"
    tail -n 20 "$list_log.log" "$list_log-all.log" | sed 's/^/      /'
    status=1
  fi

  echo "== Windows $arch: load, initialize, query, close_1, FreeLibrary rounds in a process of their own"
  # Alone, so that no other test holds the DLL and the rounds see it unloaded each time.
  if ! GTEST_FILTER='LibraryUnload.*' timeout 300 wine "$dir/tests/test_api.exe" --gtest_brief=1 \
       >"$logs/$arch-library-unload.log" 2>&1; then
    echo "FAIL  LibraryUnload rounds (log: $logs/$arch-library-unload.log)"
    tail -n 30 "$logs/$arch-library-unload.log" | sed 's/^/      /'
    status=1
  else
    echo "ok    20 rounds from the main thread, 20 from a worker, 5 with close_1 in a callback"
  fi

  # The tool end to end on the simulated headset: its state; an update with commit; and the same
  # update of two devices at once (workers started with CreateProcess), run beside it. Each run is
  # bounded: a tool that does not end fails its check instead of holding the run.
  # The images have names outside ASCII (an accented and a Cyrillic one): the tool takes its
  # wide command line, passes it on to its workers and opens files through the wide API. Wine
  # turns the Unix arguments into the Windows command line through the locale: UTF-8 here.
  echo "== Windows $arch: zorvel-fota.exe under Wine"
  image="$logs/$arch-firmware-é.bin"
  head -c 65536 /dev/urandom >"$image"
  cyrillic_image="$logs/$arch-прошивка.bin"
  cp "$image" "$cyrillic_image"
  win_image="Z:${image//\//\\}"
  win_cyrillic_image="Z:${cyrillic_image//\//\\}"
  report="$logs/$arch-report.jsonl"
  win_report="Z:${report//\//\\}"
  tool_log="$logs/$arch-zorvel-fota"
  export LC_ALL=C.UTF-8
  if ! timeout 120 wine "$dir/zorvel-fota.exe" info --device sim:headset >"$tool_log-info.log" 2>&1 ||
     ! grep -q '^Firmware: *1\.0\.0' "$tool_log-info.log"; then
    echo "FAIL  zorvel-fota.exe info --device sim:headset (log: $tool_log-info.log)"
    tail -n 20 "$tool_log-info.log" | sed 's/^/      /'
    status=1
  else
    echo "ok    zorvel-fota.exe info --device sim:headset"
  fi
  timeout 300 wine "$dir/zorvel-fota.exe" update "$win_cyrillic_image" --device 'sim:headset?serial=A1' \
    --device 'sim:headset?serial=B2' >"$tool_log-multi.log" 2>&1 &
  multi=$!
  project_version="$(sed -n 's/^project(ZorvelHidCoreLib VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
  if ! timeout 300 wine "$dir/zorvel-fota.exe" update "$win_image" --device sim:headset \
       --report "$win_report" >"$tool_log-update.log" 2>&1 ||
     ! grep -q '^Commit ok: the device runs the new firmware (version 1\.0\.1)' "$tool_log-update.log"; then
    echo "FAIL  zorvel-fota.exe update of a 64 KiB image on sim:headset (log: $tool_log-update.log)"
    tail -n 20 "$tool_log-update.log" | sed 's/^/      /'
    status=1
  elif ! grep -q "\"library_version\":\"$project_version\"" "$report"; then
    echo "FAIL  --report does not name library version $project_version (the DLL's version resource): $report"
    status=1
  else
    echo "ok    zorvel-fota.exe update of $(basename "$image") on sim:headset: Commit ok, --report names library $project_version"
  fi
  if ! wait "$multi" || ! grep -q '^2 of 2 devices updated\.' "$tool_log-multi.log"; then
    echo "FAIL  zorvel-fota.exe update of two simulated headsets at once (log: $tool_log-multi.log)"
    tail -n 20 "$tool_log-multi.log" | sed 's/^/      /'
    status=1
  else
    echo "ok    zorvel-fota.exe update of $(basename "$cyrillic_image") on two simulated headsets at once: 2 of 2 updated"
  fi

  echo "== Windows $arch: the DLLs' exports and imports"
  dump="$("$arch"-w64-mingw32-objdump -p "$dir/ZorvelHidCoreLib.dll")"
  if [ "$arch" = i686 ]; then
    msvc_result_names=('??4Result@@QAEAAU0@ABU0@@Z' '??4Result@@QAEAAU0@$$QAU0@@Z')
  else
    msvc_result_names=('??4Result@@QEAAAEAU0@AEBU0@@Z' '??4Result@@QEAAAEAU0@$$QEAU0@@Z')
  fi
  exports="$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
             sed -n 's/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)"
  expected="$(printf '%s\n' registerSetLogEnqueueCallback initialize close_1 setTargetDevice \
    setConnectedDeviceType getConnectedDeviceType setDfuMode setBatteryLevel setDfuAgentFilepath \
    setDfuPartnerFilepath setPingTimerFlag registerUpdateResultCallback \
    registerUpdateApiResultCallback requestDFUInfo startDataTransfer applyNewFirmware \
    clearResource programCustomPartition applyFactoryReset getDeviceType getTwsConnectStatus \
    getAgentChannel getBatteryInfo getSidetoneLevel getProductCategory getDfuBinPackageInfo \
    _ZN6ResultaSERKS_ _ZN6ResultaSEOS_ "${msvc_result_names[@]}" | sort)"
  if [ "$exports" != "$expected" ]; then
    echo "FAIL  export table differs:"; diff <(echo "$expected") <(echo "$exports") || true
    status=1
  else
    echo "ok    30 exports: the 26 functions and Result's two assignments (GCC and MSVC names)"
  fi

  echo "== Windows $arch: an MSVC-built client (clang --target=$arch-pc-windows-msvc, lld-link)"
  # Built without the MSVC runtime (not available here): kernel32 and the DLL only, linked
  # against the import library the build ships beside the DLL (ZorvelHidCoreLib.lib, made from
  # its export table). Every symbol the client imports must be exported, and it runs under Wine.
  client="$logs/$arch-msvc_client"
  safeseh=/safeseh:no
  [ "$arch" = x86_64 ] && safeseh=
  : >"$client.log"
  shipped_def="$(sed -n 's/^  \(.*\)$/\1/p' "$dir/ZorvelHidCoreLib.def" 2>/dev/null | sort)"
  if [ ! -f "$dir/ZorvelHidCoreLib.lib" ] || [ "$shipped_def" != "$exports" ]; then
    echo "FAIL  the build shipped no ZorvelHidCoreLib.lib, or its ZorvelHidCoreLib.def differs from the export table"
    status=1
  elif ! clang++ --target="$arch-pc-windows-msvc" -std=c++17 -O1 -ffreestanding -fno-exceptions \
         -fno-rtti -fno-builtin -I"$root/include" \
         -c "$root/tests/windows/msvc_client/msvc_client.cpp" -o "$client.obj" 2>>"$client.log" ||
     ! lld-link /nologo /nodefaultlib $safeseh /entry:mainCRTStartup /subsystem:console \
         /out:"$dir/msvc_client.exe" "$client.obj" "$dir/ZorvelHidCoreLib.lib" \
         "/usr/$arch-w64-mingw32/lib/libkernel32.a" >>"$client.log" 2>&1; then
    echo "FAIL  the MSVC-built client does not build or link (log: $client.log)"
    tail -n 20 "$client.log" | sed 's/^/      /'
    status=1
  else
    imported="$("$arch"-w64-mingw32-objdump -p "$dir/msvc_client.exe" | sed -n '/DLL Name: ZorvelHidCoreLib.dll/,/DLL Name/p' |
                sed -n 's/^\s*[0-9a-f]\+\s\+[0-9]\+\s\+\(\S\+\)$/\1/p' | sort)"
    missing="$(comm -23 <(echo "$imported") <(echo "$exports"))"
    if [ -z "$imported" ] || [ -n "$missing" ]; then
      echo "FAIL  the MSVC-built client imports what the DLL does not export: ${missing:-(no imports read)}"
      status=1
    elif ! (cd "$dir" && timeout 120 wine ./msvc_client.exe >"$client.run.log" 2>&1) ||
         ! grep -q '^msvc client: ok' "$client.run.log"; then
      echo "FAIL  the MSVC-built client under Wine (log: $client.run.log)"
      tail -n 20 "$client.run.log" | sed 's/^/      /'
      status=1
    else
      echo "ok    MSVC-built client, linked against the shipped ZorvelHidCoreLib.lib: its $(echo "$imported" | wc -l) imports of the DLL resolve, and it runs (Result copy/move, a callback)"
    fi
  fi
  # A thread_local with a destructor registers it with __cxa_thread_atexit, which takes a
  # reference on the DLL until that thread ends: FreeLibrary after close_1 would not unload it.
  if "$arch"-w64-mingw32-nm "$dir/ZorvelHidCoreLib.dll" | grep -q '__cxa_thread_atexit'; then
    echo "FAIL  ZorvelHidCoreLib.dll holds a thread_local object with a destructor"
    status=1
  else
    echo "ok    ZorvelHidCoreLib.dll holds no thread_local object with a destructor"
  fi
  for dll in ZorvelHidCoreLib.dll ZorvelHidSim.dll; do
    imports="$("$arch"-w64-mingw32-objdump -p "$dir/$dll" | sed -n 's/^\s*DLL Name: //p' |
               sort -f | paste -sd' ' -)"
    foreign="$(printf '%s\n' $imports | grep -viE '^(kernel32|user32|advapi32|setupapi|hid|bcrypt|winmm|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' || true)"
    if [ -n "$foreign" ]; then
      echo "FAIL  $dll needs more than Windows' own DLLs: $foreign"
      status=1
    else
      echo "ok    $dll imports only system DLLs: $imports"
    fi
  done
  # The simulator exports its entry point alone, which the library looks up by name.
  sim_exports="$("$arch"-w64-mingw32-objdump -p "$dir/ZorvelHidSim.dll" |
                 sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
                 sed -n 's/^\s*\[ *[0-9]*\] \(.*\)$/\1/p' | paste -sd' ' -)"
  if [ "$sim_exports" != "zorvelSimBackend" ]; then
    echo "FAIL  ZorvelHidSim.dll exports '$sim_exports', not zorvelSimBackend alone"
    status=1
  else
    echo "ok    ZorvelHidSim.dll exports zorvelSimBackend alone"
  fi
done
exit "$status"
