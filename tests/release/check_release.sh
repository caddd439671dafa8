#!/usr/bin/env bash
# tests/release/check_release.sh DIST: what the release may write and when
# it must stop, tried as a maintainer would run it, after scripts/release has
# made the packages (it uses them through --no-build) and the release DIST,
# a copy of which stands for a previous release. Each case either
# makes a whole release or fails before DIR is touched, naming why; a
# folder that is not a release is never emptied, whatever it holds, and a
# failed release leaves the previous one as it was. The cases that need
# another tree share one clone of this one, in a folder of their own.
set -euo pipefail
dist=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
tree=$PWD

source tests/release/lib.sh

# expect NAME WANTED_EXIT MESSAGE_PATTERN COMMAND...: runs COMMAND and checks
# whether it succeeded and what it said.
expect() {
  local name=$1 wanted=$2 pattern=$3
  shift 3
  local status=0
  "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  if [ "$wanted" = fails ] && [ $status -eq 0 ]; then
    result failed "$name (it succeeded)"
  elif [ "$wanted" = succeeds ] && [ $status -ne 0 ]; then
    result failed "$name (exit $status)"
    sed 's/^/    /' "$scratch/err" | tail -n 8
  elif ! grep -qE -e "$pattern" "$scratch/err" "$scratch/out"; then
    result failed "$name (it did not say /$pattern/)"
    sed 's/^/    /' "$scratch/err" | tail -n 8
  else
    result ok "$name"
  fi
}
# What a folder holds, with each file's checksum, to see that it was left alone.
contents() {
  (cd "$1" 2>/dev/null && find . -print0 | sort -z | xargs -0 -r stat -c '%n %s %Y %F' && \
     find . -type f -print0 | sort -z | xargs -0 -r sha256sum) || true
}
# Nothing of a release's own is left beside the folder it was given.
nothing_beside() {
  [ -z "$(find "$1" -maxdepth 1 -name '.*.new.*' -o -maxdepth 1 -name '.*.old.*')" ]
}
# unchanged NAME FOLDER BEFORE: a result line for a folder that must be as it was.
unchanged() {
  [ "$(contents "$2")" = "$3" ] && result ok "$1" || result failed "$1"
}
release=("$tree/scripts/release" --no-build --offline)

# Folders that hold something else are refused before anything is built,
# and keep what they hold: a stranger's file; downloads with the SHA256SUMS
# that came with them; files named as a release names its own, with right
# checksums, but no bill of materials that a release made for them.
mkdir -p "$scratch/notes" "$scratch/downloads" "$scratch/imitation"
echo "my notes" >"$scratch/notes/todo.txt"
echo "an image" >"$scratch/downloads/debian-12.iso"
echo "read me" >"$scratch/downloads/README.txt"
(cd "$scratch/downloads" && sha256sum debian-12.iso README.txt >SHA256SUMS)
version=$(vorlix_version)
echo "not a release" >"$scratch/imitation/vorlix-$version.tar.gz"
echo '{"serialNumber": "urn:uuid:00000000-0000-0000-0000-000000000000"}' >"$scratch/imitation/vorlix-$version.tar.gz.cdx.json"
(cd "$scratch/imitation" && sha256sum ./* >SHA256SUMS && sed -i 's|  \./|  |' SHA256SUMS)
for folder in notes downloads imitation; do
  before=$(contents "$scratch/$folder")
  expect "a folder of $folder is refused" fails "holds files that are not a Vorlix release" \
         "${release[@]}" "${trial[@]}" --dist "$scratch/$folder"
  unchanged "... and keeps every file as it was" "$scratch/$folder" "$before"
done
nothing_beside "$scratch" && result ok "... with nothing left beside them" \
  || result failed "... with nothing left beside them: $(ls -A "$scratch")"
# An empty --dist is no folder of its own (it would be the caller's).
mkdir "$scratch/caller"
cp -r "$scratch/downloads" "$scratch/caller/"
before=$(contents "$scratch/caller")
expect "an empty --dist is refused" fails "--dist needs a folder" \
       sh -c 'cd "$1" && shift && exec "$@"' - "$scratch/caller" "${release[@]}" "${trial[@]}" --dist ""
unchanged "... and the folder it was called from is as it was" "$scratch/caller" "$before"
rm -rf "$scratch/caller/downloads"

# A previous release.
cp -a "$dist" "$scratch/caller/out"

# A previous release with a stranger in it is not replaced.
touch "$scratch/caller/out/mine.txt"
with_mine=$(contents "$scratch/caller/out")
expect "a previous release with a file of someone else's is refused" fails "holds files that are not" \
       "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
unchanged "... and left as it was, that file too" "$scratch/caller/out" "$with_mine"
rm -f "$scratch/caller/out/mine.txt"
before=$(contents "$scratch/caller/out")

# A release's time is its commit's: another one in the environment stops it.
epoch=$(git log -1 --format=%ct)
expect "an inherited SOURCE_DATE_EPOCH that differs is refused, naming both" fails \
       "SOURCE_DATE_EPOCH is $((epoch - 60)) .* the commit's time is $epoch" \
       env SOURCE_DATE_EPOCH=$((epoch - 60)) "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
unchanged "... and the previous release is as it was" "$scratch/caller/out" "$before"

# A machine without a packaging tool cannot pass for a whole release: wixl
# is hidden in a mount namespace of this test's own.
wixl=$(command -v wixl || true)
if [ -z "$wixl" ]; then
  result failed "wixl is not installed, so its absence cannot be shown"
elif [ "$(id -u)" != 0 ]; then
  echo "skipped: hiding wixl needs root (a mount namespace)"
else
  expect "without wixl the release fails, naming it" fails "missing wixl" \
         unshare --mount --propagation private sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' - \
         "$wixl" "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
  unchanged "... and the previous release is as it was" "$scratch/caller/out" "$before"
fi

# The cases below share a tree of their own: a clone of this commit, with
# the packages and link records that the workflows made here. Each case
# puts back what it changed.
clone=$scratch/clone
git -c advice.detachedHead=false clone -q --no-hardlinks "$tree" "$clone"
mkdir -p "$clone/build"
cp -r build/packages "$clone/build/"
for record in build/*/linked-components.json; do
  [ -f "$record" ] || continue
  mkdir -p "$clone/${record%/*}"
  cp "$record" "$clone/$record"
done
in_clone=("$clone/scripts/release" --no-build --offline)

echo "a change" >>"$clone/README.md"
expect "a tree with an uncommitted change is refused" fails "not committed" \
       "${in_clone[@]}" --dist "$scratch/caller/out"
git -C "$clone" checkout -q README.md
echo "new" >"$clone/notes.txt"
expect "... and so is one with a new file" fails "notes.txt" "${in_clone[@]}" --dist "$scratch/caller/out"
unchanged "... and the previous release is as it was" "$scratch/caller/out" "$before"
# A relative DIR is the caller's, with or without a trailing slash.
expect "--allow-uncommitted makes a release marked not for publishing, in --dist out/ of the caller" succeeds \
       "NOT FOR PUBLISHING" sh -c 'cd "$1" && shift && exec "$@"' - "$scratch/caller" \
       "${in_clone[@]}" --allow-uncommitted --dist out/
grep -q "in $scratch/caller/out/:" "$scratch/out" && [ "$(contents "$scratch/caller/out")" != "$before" ] \
  && result ok "... where it takes the previous release's place" || result failed "... where it takes the previous release's place"
(cd "$scratch/caller/out" && sha256sum --quiet -c SHA256SUMS) \
  && result ok "... a whole release: sha256sum -c SHA256SUMS" || result failed "... a whole release"
nothing_beside "$scratch/caller" && result ok "... with nothing left beside it" \
  || result failed "... with nothing left beside it: $(ls -A "$scratch/caller")"
rm "$clone/notes.txt"
before=$(contents "$scratch/caller/out")

# --no-build takes a record of a link only when the package holds what it
# gives: one with another version of a component is not the package's.
record=$clone/build/linux-mipsel/linked-components.json
cp "$record" "$scratch/record"
sed -i 's/"version": "2\.\([0-9]\)/"version": "9.\1/' "$record"
if cmp -s "$record" "$scratch/record"; then
  result failed "the record of linux-mipsel names no version to change"
else
  expect "a record of the link that is not the package's is refused" fails \
         "linked-components.json is not the record of the link behind vorlix_[0-9.]+_mipsel.deb" \
         "${in_clone[@]}" --dist "$scratch/caller/out"
fi
cp "$scratch/record" "$record"

mkdir "$scratch/held"
mv "$clone/build/packages/linux-mipsel/"*.deb "$scratch/held/"
expect "a target that packaged nothing fails the release, naming the file" fails \
       "linux-mipsel workflow did not package vorlix_[0-9.]+_mipsel.deb" \
       "${in_clone[@]}" --dist "$scratch/caller/out"
unchanged "... and the previous release is as it was" "$scratch/caller/out" "$before"
nothing_beside "$scratch/caller" && result ok "... with nothing left beside it" \
  || result failed "... with nothing left beside it: $(ls -A "$scratch/caller")"
mv "$scratch/held/"*.deb "$clone/build/packages/linux-mipsel/"

sleep 1  # a commit of another second: another SOURCE_DATE_EPOCH
git -C "$clone" -c user.name=test -c user.email=test@example.org commit -q --allow-empty -m "a later commit"
expect "--no-build refuses packages made from another commit" fails "not built from" \
       "${in_clone[@]}" --dist "$scratch/caller/out"
expect "... and so it does with that commit's time in SOURCE_DATE_EPOCH" fails \
       "SOURCE_DATE_EPOCH is $epoch .* the commit's time is $(git -C "$clone" log -1 --format=%ct)" \
       env SOURCE_DATE_EPOCH="$epoch" "${in_clone[@]}" --dist "$scratch/caller/out"

echo "{" >"$clone/CMakePresets.json"
git -C "$clone" -c user.name=test -c user.email=test@example.org commit -q -am "broken presets"
expect "a target list that cannot be read fails the release" fails "cannot read the targets" \
       "${in_clone[@]}" --dist "$scratch/caller/out"
unchanged "... and the previous release is as it was" "$scratch/caller/out" "$before"

finish release
