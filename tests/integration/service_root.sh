#!/bin/sh
# Gives the service tests a machine of their own to run `kestrun-agent
# service` on. Run by root as
#
#   unshare --mount --net --propagation private sh service_root.sh ROOT LIBRARY RUN SECONDS
#
# it builds a root directory on a tmpfs at ROOT that shows the real one
# (every top-level directory bound in), except that /Library is the test's
# directory LIBRARY and /run (so /var/run) is RUN, brings up loopback in the
# new network namespace, and then, inside that root, prints "ready" and waits
# SECONDS. The tests run their programs with `nsenter --target PID --mount
# --net --root`; nothing of this reaches the real system, and it all goes
# away with the last process in the namespace.
set -eu
root=$1 library=$2 run=$3 seconds=$4

mount -t tmpfs -o mode=0755 kestrun-test-root "$root"
for entry in /*; do
  name=${entry#/}
  case $name in
    Library | run | tmp) continue ;;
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
mkdir "$root/Library" "$root/run"
mount --bind "$library" "$root/Library"
mount --bind "$run" "$root/run"
if [ -d /var/run ] && [ ! -L /var/run ]; then mount --bind "$run" "$root/var/run"; fi
ip link set lo up
# "ready" is printed from inside the new root: a program that enters this
# process's root before the chroot would otherwise run on the real system.
exec chroot "$root" /bin/sh -c 'echo ready && exec sleep "$1"' sh "$seconds"
