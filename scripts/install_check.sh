#!/usr/bin/env bash
# install_check.sh [BUILD_DIR] — installs the build into a temporary prefix and builds the example
# host application against the installed package in a separate directory, once through
# find_package(ZorvelHidCoreLib) and once through pkg-config; then runs both builds' programs far
# enough to show that they load the installed library. Also installs the "library" and "tool"
# components alone, as a product without the simulator would, and checks that sim: paths are
# then refused with the library's log line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zorvel-install-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

[ -f "$build/CMakeCache.txt" ] || "$root/scripts/build.sh" "$build"
cmake --build "$build" --parallel "$(nproc)" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_check: $*" >&2; exit 1; }
# The directory from which a program loads the library, symbolic links and ".." resolved.
loaded_from() { dirname "$(realpath "$(ldd "$1" | awk '/libZorvelHidCoreLib/ {print $3; exit}')")"; }
libdir="$(find "$prefix" -name 'libZorvelHidCoreLib.so*' -printf '%h\n' | head -n1)"
[ -n "$libdir" ] || fail "the shared library is not installed"
for f in include/ZorvelHidCoreLib.h include/ZorvelHidCoreLibCodes.h bin/zorvel-fota \
         share/man/man1/zorvel-fota.1 lib/udev/rules.d/70-zorvel-fota.rules \
         share/bash-completion/completions/zorvel-fota; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
pcdir="$libdir/pkgconfig"
[ -f "$pcdir/ZorvelHidCoreLib.pc" ] || fail "the pkg-config file is not installed"
[ -f "$libdir/cmake/ZorvelHidCoreLib/ZorvelHidCoreLibConfig.cmake" ] || fail "the CMake package config is not installed"

# 1. find_package, from a copy of the example outside the source tree.
cp -r "$root/examples" "$work/example-src"
cmake -S "$work/example-src" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/example-cmake" >/dev/null
cmake_bin="$work/example-cmake/zorvel_host_example"

# 2. pkg-config, with a plain compiler call.
PKG_CONFIG_PATH="$pcdir" pkg-config --exists ZorvelHidCoreLib || fail "pkg-config cannot find the package"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/example-pkgconfig" "$work/example-src/host_example.c" \
   $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs ZorvelHidCoreLib) -lpthread \
   -Wl,-rpath,"$libdir"
pc_bin="$work/example-pkgconfig"

# Both load the installed library (and nothing from the build tree) and answer their usage.
for bin in "$cmake_bin" "$pc_bin"; do
  [ "$(loaded_from "$bin")" = "$(realpath "$libdir")" ] || fail "$bin does not use the installed library"
  set +e; "$bin" >/dev/null 2>&1; rc=$?; set -e
  [ "$rc" -eq 2 ] || fail "$bin exited $rc without arguments (expected its usage, 2)"
done
# The installed tool runs from the prefix and finds the installed library.
"$prefix/bin/zorvel-fota" --version >/dev/null || fail "the installed zorvel-fota does not start"
[ "$(loaded_from "$prefix/bin/zorvel-fota")" = "$(realpath "$libdir")" ] || fail "the installed zorvel-fota does not use the installed library"
# The simulator is installed next to the library, and the installed tool reaches it.
[ -f "$libdir/libZorvelHidSim.so" ] || fail "the simulator library is not installed next to the library"
"$prefix/bin/zorvel-fota" sidetone --device sim:headset >/dev/null || fail "the installed zorvel-fota cannot use sim:headset"

# Without the simulator component: no simulator, and a sim: path fails with the log line.
bare="$work/prefix-without-simulator"
for component in library tool; do
  cmake --install "$build" --prefix "$bare" --component "$component" >/dev/null
done
[ -z "$(find "$bare" -name 'libZorvelHidSim*')" ] || fail "the simulator is installed without its component"
set +e; "$bare/bin/zorvel-fota" sidetone --device sim:headset -v >/dev/null 2>"$work/bare.err"; rc=$?; set -e
[ "$rc" -ne 0 ] || fail "sim:headset opened without the simulator installed"
grep -q "the simulator is not installed" "$work/bare.err" || fail "no log line says that the simulator is not installed"
echo "install_check: ok (find_package and pkg-config builds of the example against $prefix; without the simulator, sim: paths are refused)"
