#!/usr/bin/env bash
# tests/release/check_source_release.sh DIST: checks the source release in
# DIST as a distribution's packager uses it. Making it again, as the release
# makes it, gives the same tarball, byte for byte; unpacked where there is
# no git, with the network cut off, the tree builds Vorlix alone, which
# answers as it should, and makes the native packages, which are the ones in
# DIST, byte for byte.
set -euo pipefail
cd "$(dirname "$0")/../.."
dist=$(cd "$1" && pwd)
tarballs=("$dist"/vorlix-*.tar.gz)
tarball=${tarballs[0]}
[ -f "$tarball" ] || { echo "no source release in $dist" >&2; exit 1; }

source tests/release/lib.sh
mkdir "$scratch/again"
/usr/bin/python3 - "$PWD" "$(vorlix_version)" "$(git log -1 --format=%ct)" "$scratch/again/${tarball##*/}" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/scripts")
from vorlix_release import tree
tree.write_tarball(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[4] + ".work")
PY
if cmp -s "$tarball" "$scratch/again/${tarball##*/}"; then
  result ok "making the source release again gives the same ${tarball##*/}"
else
  result failed "making the source release again gives a different ${tarball##*/}"
fi

tar -xzf "$tarball" -C "$scratch"
tree=$(echo "$scratch"/vorlix-*/)
# Root cuts its own network; anyone else does it in a namespace of their own.
offline=(unshare -n)
[ "$(id -u)" = 0 ] || offline=(unshare -r -n)
# Vorlix alone, then the native packages: the release's own run of the
# native workflow has run its tests on the same sources, so the packages are
# made here without running them again.
offline_in_tree() {
  (cd "$tree" && env -u SOURCE_DATE_EPOCH "${offline[@]}" sh -c "$1") >"$scratch/$2.log" 2>&1
}
while IFS='|' read -r log name commands; do
  if offline_in_tree "$commands" "$log"; then
    result ok "offline and without git, $name passes"
  else
    result failed "offline and without git, $name fails"
    tail -n 40 "$scratch/$log.log"
  fi
done <<'STEPS'
program|cmake --workflow --preset program|cmake --workflow --preset program
default|the default preset's configure, build and package steps|cmake --preset default && cmake --build --preset default && cpack --preset default
STEPS
answers "the program built from the source release" "$tree/build/program/Vorlix"
made=0
for package in "$tree"/build/packages/default/*.{deb,rpm}; do
  [ -f "$package" ] || continue
  made=$((made + 1))
  if cmp -s "$package" "$dist/${package##*/}"; then
    result ok "${package##*/} built from the source release is the released one, byte for byte"
  else
    result failed "${package##*/} built from the source release differs from the released one"
  fi
done
[ $made -gt 0 ] || result failed "the source release packaged nothing"

finish "source release"
