#!/usr/bin/env bash
# build-windows.sh [ARCH…] — cross-builds the Windows DLL, its tests and the tool with mingw-w64:
# build-windows/i686 (the 32-bit DLL, the shipped one) and build-windows/x86_64. ARCH is i686
# and/or x86_64 (default both). Installs the toolchains and Wine when missing. Built: the DLL, the
# simulator DLL beside it, zorvel-fota.exe, the test programs, the benchmark and the example host
# application.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${WINDOWS_BUILD_DIR:-$root/build-windows}"
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(i686 x86_64)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in cmake ninja-build g++-mingw-w64-i686 g++-mingw-w64-x86-64 googletest wine wine64 clang lld llvm; do
  installed "$p" || missing+=("$p")
done
installed wine32:i386 || missing+=(wine32:i386)
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo_cmd dpkg --add-architecture i386
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for arch in "${archs[@]}"; do
  dir="$out/$arch"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release ${ZORVEL_WINDOWS_CMAKE_ARGS:-} >/dev/null
  cmake --build "$dir" --parallel "${BUILD_JOBS:-$(nproc)}"
done
