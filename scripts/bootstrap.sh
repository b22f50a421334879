#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Non-interactive and idempotent: does nothing (and prints nothing) when all
# packages are already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build git pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl
  libqrcodegencpp-dev
  libgtest-dev libgmock-dev
  zbar-tools openssh-server
  python3 systemd iproute2 util-linux
  haproxy
  clang-16 libclang-rt-16-dev
  qt6-base-dev libxkbcommon-dev fonts-dejavu-core trayer xdotool imagemagick
  xvfb x11vnc vncsnapshot
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
