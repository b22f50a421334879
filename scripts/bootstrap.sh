#!/usr/bin/env bash
# Installs the Debian packages a job needs, and nothing when they are all
# there. Usage: scripts/bootstrap.sh [main|package|test]
#   main     building the programs and running the demo (the default)
#   package  building the release packages (scripts/package.sh)
#   test     everything the tests and benchmarks use besides
#
# Before installing it says what and roughly how much, and warns when the
# Boost 1.81 development packages replace other Boost development packages;
# apt's own progress shows. Nothing it installs is started or enabled: a
# policy-rc.d refuses every start during the install, and where a package
# enabled a unit of its own (openssh-server, haproxy), it is disabled again.
set -euo pipefail

job=${1:-main}
# The compiler, CMake, the libraries the programs link, GoogleTest (the
# default developer build configures the tests) and the man page tool.
build=(g++ cmake ninja-build git pkg-config libssl-dev openssl libqrcodegencpp-dev libgtest-dev libgmock-dev scdoc)
boost=(libboost1.81-dev libboost-json1.81-dev)
case "$job" in
  main) packages=("${build[@]}" xvfb x11vnc vncsnapshot) ;;
  package) packages=(g++ cmake ninja-build git pkg-config libssl-dev libqrcodegencpp-dev scdoc
                     qt6-base-dev libxkbcommon-dev dpkg-dev file) ;;
  test) packages=("${build[@]}" xvfb x11vnc vncsnapshot
                  qt6-base-dev libxkbcommon-dev fonts-dejavu-core trayer xdotool imagemagick
                  zbar-tools openssh-server python3 systemd iproute2 util-linux haproxy tinyproxy microsocks dbus
                  clang-16 libclang-rt-16-dev) ;;
  *) echo "usage: scripts/bootstrap.sh [main|package|test]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
# Boost 1.81 or newer: Debian 12 has 1.81 beside its default 1.74.
have_boost=
for p in $(dpkg-query -W -f='${Package} ${Status}\n' 'libboost-json1.*-dev' 2>/dev/null |
           awk '/install ok installed/ { print $1 }'); do
  v=${p#libboost-json1.}; v=${v%-dev}
  if [ "${v%%.*}" -ge 81 ] 2>/dev/null; then have_boost=1; fi
done
[ -n "$have_boost" ] || for p in "${boost[@]}"; do installed "$p" || missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
say() { echo "bootstrap: $*" >&2; }

say "installing for the $job job: ${missing[*]}"
$SUDO apt-get update -qq >&2
# How much: apt's own estimate, from a dry run.
$SUDO apt-get install --no-install-recommends --assume-no "${missing[@]}" 2>/dev/null |
  grep -E '^(Need to get|After this operation)|newly installed' | sed 's/^/bootstrap: /' >&2 || true
# Boost 1.81's development packages replace the other versions' (they share
# the headers' place): say so first.
replaced=$($SUDO apt-get install --no-install-recommends --assume-no "${missing[@]}" 2>/dev/null |
           sed -n '/^The following packages will be REMOVED:/,/^[^ ]/p' | grep '^ ' | tr -s ' \n' ' ' || true)
if [ -n "$replaced" ]; then
  say "WARNING: this removes${replaced}(Boost 1.81's development packages replace them: two versions' cannot be installed together)"
fi

before=$(dpkg-query -W -f='${Package}\n' | sort)
# No service starts while the packages install (invoke-rc.d and
# deb-systemd-invoke ask policy-rc.d; 101 means "not allowed").
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
# apt's progress, on standard error (standard output is left to the caller).
$SUDO apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" >&2
cleanup
own_policy=

# Units that the packages installed now enabled (ssh, haproxy) are disabled
# again, also in a chroot (systemctl disable works without a running
# systemd); the service manager's own units are left as they are.
if command -v systemctl >/dev/null; then
  new=$(comm -13 <(echo "$before") <(dpkg-query -W -f='${Package}\n' | sort))
  for p in $new; do
    case "$p" in systemd | systemd-sysv | udev | dbus) continue ;; esac
    for unit in $(dpkg -L "$p" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer)$' |
                  xargs -r -n1 basename | grep -v '@'); do
      if [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ]; then
        say "disabling $unit (from $p): the bootstrap starts and enables no service"
        if [ -d /run/systemd/system ]; then $SUDO systemctl disable --now "$unit" >&2 2>/dev/null || true
        else $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true; fi
      fi
    done
  done
fi
say "done"
