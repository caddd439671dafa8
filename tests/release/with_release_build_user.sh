#!/usr/bin/env bash
# tests/release/with_release_build_user.sh COMMAND...: runs COMMAND (as root)
# in a mount namespace of its own where the user and group vorlix-build,
# the build user of a release made as root, exist, with an id that the
# machine does not use: only in copies of /etc/passwd and /etc/group
# bind-mounted over the machine's in that namespace, so that the machine's
# own files never change and the user is gone when COMMAND ends.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND..." >&2; exit 2; }
if [ "${VORLIX_RELEASE_BUILD_USER_NAMESPACE:-}" != 1 ]; then
  exec env VORLIX_RELEASE_BUILD_USER_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
unset VORLIX_RELEASE_BUILD_USER_NAMESPACE
name=vorlix-build
if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
  exec "$@"
fi
# The first number below 59000 that names neither a user nor a group.
number=58999
while getent passwd "$number" >/dev/null || getent group "$number" >/dev/null; do
  number=$((number - 1))
done
copies=$(mktemp -d)
for file in passwd group; do
  cp -p "/etc/$file" "$copies/$file"
done
echo "$name:x:$number:$number:Vorlix build user:/nonexistent:/usr/sbin/nologin" >>"$copies/passwd"
echo "$name:x:$number:" >>"$copies/group"
for file in passwd group; do
  mount --bind "$copies/$file" "/etc/$file"
done
# The copies stay in the namespace's sight until COMMAND ends; they go
# with the folder once no mount holds them.
trap 'umount /etc/passwd /etc/group; rm -rf "$copies"' EXIT
"$@"
