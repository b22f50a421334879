#!/usr/bin/env bash
# The packages on a bare Debian 12, as a new user's machine would be: run as
# root on a Debian machine (with debootstrap), from the repository root.
#
#   scripts/bare-debian-check.sh [WORKDIR]      (default /var/tmp/kestrun-bare)
#
# 1. A base system from `debootstrap --variant=minbase bookworm` (made once).
# 2. In a copy of it with a clean clone of this checkout: scripts/package.sh
#    (timed), then, after one more (empty) commit in the clone, again: the
#    second set of packages has a higher version.
# 3. In a fresh copy holding only the two sets of packages: `apt-get install
#    ./dist/*.deb` pulls every dependency from Debian; the versions, `man -w`,
#    the completion file, `systemd-analyze verify` on both units, the kestrun
#    group, no service enabled; a key and devices.json put in
#    /var/lib/kestrun-agent stay through the upgrade and a remove; purge
#    removes them and keeps the group and a user's own files.
# 4. In a fresh copy with a clean clone and Debian's default Boost (1.74)
#    development packages installed: `scripts/bootstrap.sh main` warns that
#    Boost 1.81 replaces them and leaves openssh-server and haproxy out;
#    `scripts/bootstrap.sh test` installs them with no unit of theirs enabled.
# Prints "bare-debian-check: passed" at the end, or the step that failed.
# Environment: KESTRUN_JOBS (parallel compiles, default one per CPU).
set -euo pipefail
src=$(pwd)
work=${1:-/var/tmp/kestrun-bare}
base=$work/base
say() { echo "bare-debian-check: $*" >&2; }

if [ ! -x "$base/bin/bash" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
  mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | awk '{print $2}')
  say "making the base system (debootstrap --variant=minbase bookworm)"
  mkdir -p "$work"
  debootstrap --variant=minbase bookworm "$base" ${mirror:+"$mirror"} >"$work/debootstrap.log" 2>&1 ||
    { say "debootstrap failed: $work/debootstrap.log"; exit 2; }
fi

mounted=()
unmount_all() { local m; for m in "${mounted[@]}"; do umount -R "$m" 2>/dev/null || true; done; mounted=(); }
trap unmount_all EXIT
# fresh NAME: a new copy of the base system at $work/NAME.
fresh() {
  local root=$work/$1
  if grep -q " $root/" /proc/mounts; then say "something is still mounted under $root"; exit 2; fi
  rm -rf --one-file-system "$root"
  cp -a "$base" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  [ -f "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
}
in_root() {
  local root=$work/$1; shift
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    ${KESTRUN_JOBS:+KESTRUN_JOBS=$KESTRUN_JOBS} /bin/bash -c "$*" </dev/null
}

# ---- building -------------------------------------------------------------------
fresh build
git clone -q "$src" "$work/build/src"
in_root build 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian >/dev/null'
start=$SECONDS
in_root build 'cd /src && scripts/package.sh' >"$work/first.list"
took=$((SECONDS - start))
say "scripts/package.sh on a bare system: ${took}s (bootstrap included)"
in_root build 'cd /src && git -c user.name=check -c user.email=check@localhost commit -q --allow-empty -m "A rebuild" &&
               scripts/package.sh' >"$work/second.list"
say "the rebuild with one more commit: $((SECONDS - start - took))s"
rm -rf "$work/debs" && mkdir -p "$work/debs/first" "$work/debs/second"
for f in $(cat "$work/first.list"); do cp "$work/build/src/$f" "$work/debs/first/"; done
for f in $(cat "$work/second.list"); do cp "$work/build/src/$f" "$work/debs/second/"; done
ls -l "$work"/debs/*/*.deb >&2
unmount_all

# ---- installing -----------------------------------------------------------------
fresh install
cp -a "$work/debs" "$work/install/debs"
cp "$src/scripts/check-installed.sh" "$work/install/check-installed.sh"
in_root install 'bash /check-installed.sh /debs/first /debs/second'
unmount_all

# ---- the bootstrap ----------------------------------------------------------------
fresh boot
git clone -q "$src" "$work/boot/src"
in_root boot 'set -e
  fail() { echo "bare-debian-check: FAILED: $*" >&2; exit 1; }
  have() { dpkg-query -W -f="\${Status}" "$1" 2>/dev/null | grep -q "install ok installed"; }
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libboost-dev >/dev/null
  cd /src && scripts/bootstrap.sh main 2>/tmp/main.log || { cat /tmp/main.log; fail "bootstrap.sh main"; }
  grep "^bootstrap: " /tmp/main.log >&2
  grep -q "^bootstrap: WARNING: this removes.*libboost1.74-dev" /tmp/main.log || fail "no word before replacing Boost 1.74"
  for p in openssh-server haproxy; do ! have $p || fail "$p is installed after the main job"; done
  echo "bare-debian-check: after bootstrap.sh main: openssh-server and haproxy are not installed" >&2
  scripts/bootstrap.sh test 2>/tmp/test.log || { cat /tmp/test.log; fail "bootstrap.sh test"; }
  grep "^bootstrap: " /tmp/test.log >&2
  for p in openssh-server haproxy; do
    have $p || fail "$p is not installed after the test job"
    for unit in $(dpkg -L $p | grep -E "/lib/systemd/system/[^/@]+\.(service|socket)$" | xargs -n1 basename); do
      state=$(systemctl is-enabled $unit 2>/dev/null || true)
      [ "$state" != enabled ] || fail "$unit ($p) is enabled after the test job"
      echo "bare-debian-check: after bootstrap.sh test: $unit is $state" >&2
    done
  done
  [ ! -e /usr/sbin/policy-rc.d ] || fail "the bootstrap left /usr/sbin/policy-rc.d behind"'
unmount_all
say passed
