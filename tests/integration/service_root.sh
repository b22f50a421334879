#!/bin/sh
# Gives the service tests a machine of their own to run `kestrun-agent
# service` on. Run by root as
#
#   unshare --mount --net --propagation private sh service_root.sh ROOT STATE SECONDS
#
# it builds a root directory on a tmpfs at ROOT that shows the real one
# (every top-level directory bound in), except that /var/lib, /var/log and
# /run (so /var/run) are the test's directories STATE/var-lib, STATE/var-log
# and STATE/run, and /etc/group is the test's STATE/group, brings up
# loopback in the new network namespace, and then, inside that root, prints
# "ready" and waits SECONDS. The tests run their programs with `nsenter
# --target PID --mount --net --root`; nothing of this reaches the real
# system, and it all goes away with the last process in the namespace.
set -eu
root=$1 state=$2 seconds=$3

mount -t tmpfs -o mode=0755 kestrun-test-root "$root"
for entry in /*; do
  name=${entry#/}
  case $name in
    run | tmp) continue ;;
  esac
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$root/$name"
  elif [ -d "$entry" ]; then
    mkdir "$root/$name"
    mount --rbind "$entry" "$root/$name"
  fi
done
# Not recursive: the new root, which lives under /tmp, stays out of itself.
mkdir "$root/tmp" && mount --bind /tmp "$root/tmp"
mkdir "$root/run"
mount --bind "$state/run" "$root/run"
if [ -d /var/run ] && [ ! -L /var/run ]; then mount --bind "$state/run" "$root/var/run"; fi
mount --bind "$state/var-lib" "$root/var/lib"
mount --bind "$state/var-log" "$root/var/log"
mount --bind "$state/group" "$root/etc/group"
ip link set lo up
# "ready" is printed from inside the new root: a program that enters this
# process's root before the chroot would otherwise run on the real system.
exec chroot "$root" /bin/sh -c 'echo ready && exec sleep "$1"' sh "$seconds"
