#!/usr/bin/env bash
# tests/release/check_release.sh: what the release may write and when it
# must stop, tried as a maintainer would run it, after scripts/release has
# made the packages (it uses them through --no-build). Each case either
# makes a whole release or fails before DIR is touched, naming why; a
# folder that is not a release is never emptied, a failed release leaves
# the previous one as it was. The cases that need another tree use a clone
# of this one in a folder of their own.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$PWD

source tests/release/lib.sh

# expect NAME WANTED_EXIT MESSAGE_PATTERN COMMAND...: runs COMMAND and checks
# whether it succeeded and what it said on standard error.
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
  (cd "$1" 2>/dev/null && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) || true
}
# Nothing of a release's own is left beside the folder it was given.
nothing_beside() {
  [ -z "$(find "$1" -maxdepth 1 -name '.*.new.*' -o -maxdepth 1 -name '.*.old.*')" ]
}

# A folder that holds something else is refused, before anything is built,
# and keeps what it holds.
mkdir "$scratch/notes"
echo "my notes" >"$scratch/notes/todo.txt"
expect "a folder holding an unrelated file is refused" fails "holds files that are not a Vorlix release" \
       scripts/release --no-build --offline "${trial[@]}" --dist "$scratch/notes"
[ "$(cat "$scratch/notes/todo.txt" 2>/dev/null)" = "my notes" ] && [ "$(ls -A "$scratch/notes")" = todo.txt ] \
  && result ok "... and keeps the file" || result failed "... and keeps the file"

# A relative DIR is the caller's, with or without a trailing slash, and is
# made when missing.
mkdir "$scratch/caller"
expect "--dist out/ from another folder makes the release there" succeeds "in $scratch/caller/out/" \
       sh -c 'cd "$1" && shift && exec "$@"' - "$scratch/caller" \
       "$tree/scripts/release" --no-build --offline "${trial[@]}" --dist out/
(cd "$scratch/caller/out" && sha256sum --quiet -c SHA256SUMS) \
  && result ok "... a whole release: sha256sum -c SHA256SUMS" || result failed "... a whole release"
nothing_beside "$scratch/caller" && result ok "... with nothing left beside it" \
  || result failed "... with nothing left beside it: $(ls -A "$scratch/caller")"
before=$(contents "$scratch/caller/out")

# A previous release is replaced; one with a stranger in it is not.
expect "a previous release is replaced by a new one" succeeds "in $scratch/caller/out/" \
       scripts/release --no-build --offline "${trial[@]}" --dist "$scratch/caller/out"
touch "$scratch/caller/out/mine.txt" 2>/dev/null || true
with_mine=$(contents "$scratch/caller/out")
expect "a previous release with a file of someone else's is refused" fails "holds files that are not" \
       scripts/release --no-build --offline "${trial[@]}" --dist "$scratch/caller/out"
[ "$(contents "$scratch/caller/out")" = "$with_mine" ] && result ok "... and left as it was, that file too" \
  || result failed "... and left as it was, that file too"
rm -f "$scratch/caller/out/mine.txt"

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
         "$wixl" scripts/release --no-build --offline "${trial[@]}" --dist "$scratch/caller/out"
  [ "$(contents "$scratch/caller/out")" = "$before" ] && result ok "... and the previous release is as it was" \
    || result failed "... and the previous release is as it was"
fi

# The cases below need a tree of their own: a clone of this commit, with
# the packages that the workflows made here.
clone() {
  rm -rf "$scratch/clone"
  git -c advice.detachedHead=false clone -q --no-hardlinks "$tree" "$scratch/clone"
  mkdir -p "$scratch/clone/build"
  cp -r build/packages "$scratch/clone/build/"
  # What each target's link recorded, for the bills of materials.
  local record
  for record in build/*/linked-components.json; do
    [ -f "$record" ] || continue
    mkdir -p "$scratch/clone/${record%/*}"
    cp "$record" "$scratch/clone/$record"
  done
}
clone
sleep 1  # a commit of another second: another SOURCE_DATE_EPOCH
git -C "$scratch/clone" -c user.name=test -c user.email=test@example.org commit -q --allow-empty -m "a later commit"
expect "--no-build refuses packages made from another commit" fails "not built from this tree" \
       "$scratch/clone/scripts/release" --no-build --offline --dist "$scratch/caller/out"

clone
rm "$scratch/clone/build/packages/linux-mipsel/"*.deb
expect "a target that packaged nothing fails the release, naming the file" fails \
       "linux-mipsel workflow did not package vorlix_[0-9.]+_mipsel.deb" \
       "$scratch/clone/scripts/release" --no-build --offline --dist "$scratch/caller/out"
[ "$(contents "$scratch/caller/out")" = "$before" ] && result ok "... and the previous release is as it was" \
  || result failed "... and the previous release is as it was"
nothing_beside "$scratch/caller" && result ok "... with nothing left beside it" \
  || result failed "... with nothing left beside it: $(ls -A "$scratch/caller")"

clone
echo "a change" >>"$scratch/clone/README.md"
expect "a tree with an uncommitted change is refused" fails "not committed" \
       "$scratch/clone/scripts/release" --no-build --offline --dist "$scratch/caller/out"
git -C "$scratch/clone" checkout -q README.md
echo "new" >"$scratch/clone/notes.txt"
expect "... and so is one with a new file" fails "notes.txt" \
       "$scratch/clone/scripts/release" --no-build --offline --dist "$scratch/caller/out"
expect "--allow-uncommitted makes a release marked not for publishing" succeeds "NOT FOR PUBLISHING" \
       "$scratch/clone/scripts/release" --no-build --offline --allow-uncommitted --dist "$scratch/trial"
rm -rf "$scratch/trial"

clone
echo "{" >"$scratch/clone/CMakePresets.json"
git -C "$scratch/clone" -c user.name=test -c user.email=test@example.org commit -q -am "broken presets"
expect "a target list that cannot be read fails the release" fails "cannot read the targets" \
       "$scratch/clone/scripts/release" --no-build --offline --dist "$scratch/caller/out"

finish release
