#!/usr/bin/env bash
# tests/release/with_build_user.sh NAME FOLDER COMMAND...: runs COMMAND (as
# root) in a mount namespace of its own where a user and a group NAME exist,
# with a user id and a group id that the machine does not use, as reprotest
# needs them to vary the user and group of a build, and with TMPDIR=/mnt,
# where FOLDER is seen: the user can reach it there whatever the modes of the
# folders above FOLDER (a TMPDIR of root's own, say). They exist only in copies of
# /etc/passwd, /etc/group and /etc/shadow bind-mounted over the machine's in
# that namespace: the machine's own files never change, and the user is gone
# when COMMAND ends. (Files that the user makes keep its number: reprotest
# gives its build tree back to root at the end.)
#
# Three more things differ in that namespace only, so that reprotest runs as
# on a Debian desktop and leaves nothing:
#   - /dev/fuse is open to every user, as udev makes it, so that the build
#     user's disorderfs can mount its folder (this machine's is root's alone);
#   - sudo takes "-h localhost" before a command, which reprotest gives it to
#     spare a look-up of the host name, and which this sudo refuses anywhere
#     but with -l;
#   - /dev/shm is an empty folder of its own (below).
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 NAME FOLDER COMMAND..." >&2; exit 2; }
if [ "${VORLIX_BUILD_USER_NAMESPACE:-}" != "$1" ]; then
  exec env VORLIX_BUILD_USER_NAMESPACE="$1" unshare --mount --propagation private "$0" "$@"
fi
unset VORLIX_BUILD_USER_NAMESPACE
name=$1
folder=$2
shift 2
if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
  echo "$0: the machine already has a user or group $name" >&2
  exit 1
fi
# The first number below 60000 that names neither a user nor a group.
number=59999
while getent passwd "$number" >/dev/null || getent group "$number" >/dev/null; do
  number=$((number - 1))
done

copies=$(mktemp -d)
mounted=()
over() {
  mount --bind "$1" "$2"
  mounted=("$2" "${mounted[@]}")
}
# The mounts go with the namespace; they are taken away first all the same,
# so that the copies beneath them can be removed.
cleanup() {
  local point
  for point in "${mounted[@]}"; do umount "$point" || true; done
  rm -rf "$copies"
}
trap cleanup EXIT

for file in passwd group shadow; do
  cp -p "/etc/$file" "$copies/$file"
done
echo "$name:x:$number:$number:Vorlix build user:/nonexistent:/usr/sbin/nologin" >>"$copies/passwd"
echo "$name:x:$number:" >>"$copies/group"
echo "$name:!:1::::::" >>"$copies/shadow"
for file in passwd group shadow; do
  over "$copies/$file" "/etc/$file"
done

mknod -m 666 "$copies/fuse" c "$(stat -c '%t' /dev/fuse | sed 's/^/0x/')" "$(stat -c '%T' /dev/fuse | sed 's/^/0x/')"
over "$copies/fuse" /dev/fuse

sudo=$(command -v sudo)
touch "$copies/sudo.real"
over "$sudo" "$copies/sudo.real"
cat >"$copies/sudo" <<EOF
#!/bin/sh
if [ "\$1" = -h ] && [ "\$2" = localhost ]; then shift 2; fi
exec "$copies/sudo.real" "\$@"
EOF
chmod 755 "$copies" "$copies/sudo"
over "$copies/sudo" "$sudo"

# libfaketime keeps a semaphore and a memory object in /dev/shm for each
# process it times, which one that is killed leaves: an empty /dev/shm of
# the namespace's own takes them away with it.
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mounted=(/dev/shm "${mounted[@]}")

chmod 1777 "$folder"
over "$folder" /mnt
TMPDIR=/mnt "$@"
