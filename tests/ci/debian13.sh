#!/usr/bin/env bash
# tests/ci/debian13.sh [SUITE]: the native workflow (cmake --workflow --preset
# default) on Debian 13 (trixie, unless SUITE names another), with that
# release's own compiler, C libraries, CMake and Python: a fresh minimal root
# made by mmdebstrap with the packages of .ci/packages that the native suite
# and the release's unit tests need, a copy of the tree in it, and the
# workflow run there as its root (tests/ci/in_root.sh). The released programs
# are built on Debian 12 (the release check); this shows that a user of the
# newer release can build and test them too.
#
# The workflow runs as a user of that root would run it (the CI variable
# unset), and every test must run but those that need what the root does not
# have on purpose: the schedulers' (a container in the container) and the
# PowerShell client (no Debian release packages pwsh). Exit code 77 where
# the machine cannot: no root, no mmdebstrap, unshare or pivot_root, or
# Debian's archive out of reach.
set -euo pipefail
cd "$(dirname "$0")/../.."
suite=${1:-trixie}
skip() {
  echo "missing tool: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "root, for a Debian $suite root"
for tool in mmdebstrap unshare pivot_root; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done

# The packages of the lines of .ci/packages that the workflow needs.
packages=$(sed -n -e 's/#.*//' \
  -e 's/^\(Vorlix alone\|the native suite\|the release and its signing\)[^:]*://p' .ci/packages | xargs)
[ -n "$packages" ] || { echo ".ci/packages names no package of the native suite"; exit 1; }
# ... and the tools of other lines that the native suite's own tests run:
# the release's unit tests make repositories, an image and an installer
# (apt-ftparchive, createrepo_c, buildah, which Debian 13's wants netavark
# for, wixl, msitools, faketime), and the
# configure test configures a cross target.
packages="$packages apt-utils createrepo-c buildah netavark wixl msitools faketime g++-aarch64-linux-gnu"

work=$(mktemp -d /var/tmp/debian13.XXXXXX)
root=$work/root
started=$SECONDS
# In a mount namespace of its own, so that what mmdebstrap mounts in the root
# goes with it, however it ends.
if ! unshare --mount --propagation private mmdebstrap --variant=minbase --include="${packages// /,}" "$suite" "$root" >"$work/mmdebstrap.log" 2>&1; then
  if grep -Eq 'Could not resolve|Temporary failure resolving|Unable to connect|Could not connect|Failed to fetch' \
    "$work/mmdebstrap.log"; then
    skip "a Debian $suite root (mmdebstrap could not reach Debian's archive)"
  fi
  tail -n 20 "$work/mmdebstrap.log"
  echo "mmdebstrap made no Debian $suite root"
  exit 1
fi
echo "a Debian $(cat "$root/etc/debian_version") root in $((SECONDS - started)) s:" \
  "$(chroot "$root" dpkg-query -W -f '${Package} ${Version}\n' g++ cmake python3 libc6-dev musl-dev | xargs)"

# The tree as it is, without what a build made.
mkdir -p "$root/src/vorlix"
tar -c --exclude=./build --exclude=./dist --exclude=node_modules . | tar -x -C "$root/src/vorlix"

started=$SECONDS
status=0
tests/ci/in_root.sh "$root" /src/vorlix 'CTEST_OUTPUT_ON_FAILURE=1 cmake --workflow --preset default >/src/workflow.log 2>&1' </dev/null ||
  status=$?
log=$root/src/workflow.log
echo "the workflow ended with exit code $status in $((SECONDS - started)) s"
if [ $status != 0 ]; then
  # What each test that failed said: the first lines of its output.
  awk '/\*\*\*Failed/ { left = 80 } left > 0 && !/^[[:space:]]*Start / { print; left-- }' "$log"
  tail -n 30 "$log"
  exit 1
fi
# What did not run: each test's name, then why.
expected='e2e.PowerShellClient (Disabled)
e2e.memcheck.PowerShellClient (Disabled)
scheduler.cron (Skipped)
scheduler.systemd (Skipped)'
not_run=$(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - //p' "$log")
if [ "$not_run" != "$expected" ]; then
  tail -n 60 "$log"
  printf 'on Debian %s these did not run:\n%s\nbut only these may not:\n%s\n' "$suite" "$not_run" "$expected"
  exit 1
fi
grep -E '^[0-9]+% tests passed' "$log"
