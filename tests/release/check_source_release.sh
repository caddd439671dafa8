#!/usr/bin/env bash
# tests/release/check_source_release.sh DIST: checks the source release in
# DIST as a distribution's packager uses it. Making the release again gives
# the same tarball, byte for byte; unpacked where there is no git, with the
# network cut off, the tree builds Vorlix alone and passes the native
# workflow; and the packages it makes there are the ones in DIST.
set -euo pipefail
cd "$(dirname "$0")/../.."
dist=$(cd "$1" && pwd)
tarballs=("$dist"/vorlix-*.tar.gz)
tarball=${tarballs[0]}
[ -f "$tarball" ] || { echo "no source release in $dist" >&2; exit 1; }

source tests/release/lib.sh
scripts/release --no-build --offline "${trial[@]}" --dist "$scratch/again" >/dev/null
if cmp -s "$tarball" "$scratch/again/${tarball##*/}"; then
  result ok "a second release makes the same ${tarball##*/}"
else
  result failed "a second release makes a different ${tarball##*/}"
fi

tar -xzf "$tarball" -C "$scratch"
tree=$(echo "$scratch"/vorlix-*/)
# Root cuts its own network; anyone else does it in a namespace of their own.
offline=(unshare -n)
[ "$(id -u)" = 0 ] || offline=(unshare -r -n)
for workflow in program default; do
  if (cd "$tree" && env -u SOURCE_DATE_EPOCH "${offline[@]}" cmake --workflow --preset "$workflow") \
      >"$scratch/$workflow.log" 2>&1; then
    result ok "offline and without git, cmake --workflow --preset $workflow passes"
  else
    result failed "offline and without git, cmake --workflow --preset $workflow fails"
    tail -n 40 "$scratch/$workflow.log"
  fi
done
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
