#!/usr/bin/env bash
# Installs the Debian packages the build needs; only what is missing, so it is cheap to rerun.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config git
          libhidapi-dev libssl-dev libgtest-dev libgmock-dev libcli11-dev
          clang libclang-rt-dev clang-format clang-tidy nlohmann-json3-dev
          python3 python3-pytest python3-setuptools python3-venv mono-mcs mono-runtime
          # zorvel-fota's station history and dashboard, and what their tests run: a PostgreSQL
          # server of the test's own and a headless Chromium.
          libsqlite3-dev libpq-dev libcpp-httplib-dev postgresql chromium chromium-driver)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
