#!/bin/sh
# tests/ci/in_root.sh ROOT FOLDER COMMAND: runs the shell command COMMAND as
# root in the Debian root ROOT, from FOLDER of it, with a clean environment
# (but TZ, if set), its standard input, output and error those of this
# script, and its exit code this script's.
#
# The root becomes the new / of a mount and PID namespace of its own
# (pivot_root, not chroot, so that the programs in it may make namespaces of
# their own, as the testbed does), with its own /proc, /sys, /tmp and the
# machine's /dev; all of it goes when the command ends. No cgroup, no
# machine registration, and the network is the machine's (apt needs it).
set -eu
[ $# = 3 ] || { echo "usage: $0 ROOT FOLDER COMMAND" >&2; exit 2; }
exec unshare --mount --pid --fork --propagation private sh -c '
  set -e
  root=$1
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root/.old-root"
  cd "$root"
  pivot_root . .old-root
  umount -l /.old-root
  rmdir /.old-root
  cd "$2"
  exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 ${TZ+TZ="$TZ"} /bin/sh -c "$3"' - "$@"
