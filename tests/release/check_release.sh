#!/usr/bin/env bash
# tests/release/check_release.sh DIST: what the release may write and when
# it must stop, tried as a maintainer would run it, after scripts/release has
# made the packages (it uses them through --no-build) and the release DIST,
# a copy of which stands for a previous release. Each case either
# makes a whole release or fails before DIR is touched, naming why; a
# folder that is not a release is never emptied, whatever it holds, and a
# failed release leaves the previous one as it was. The cases that need
# another tree share one clone of this one, in a folder of their own.
#
# Then the release's bytes against the releaser's settings (umask 000, a
# tar umask of 0 in the global git configuration, export-ignore in
# .git/info/attributes, GIT_DIR and GIT_WORK_TREE of another repository,
# a zone 14 hours ahead of UTC) and the swap against signals: with the
# exchange of DIR and the new release held for seconds by strace, SIGTERM,
# SIGINT and SIGHUP change nothing, and a SIGKILL leaves DIR whole, with
# the previous release beside it, which the next run names and keeps.
# The scripts of sh -c take their words as arguments: $1 is meant for sh.
# shellcheck disable=SC2016
set -euo pipefail
dist=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."
tree=$PWD

source tests/release/lib.sh
needs git strace "for the release's checks (git, strace)"

# logged LOG COMMAND...: COMMAND, its output in LOG; its exit code.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 </dev/null
}
# What a folder holds, with each entry's mode and each file's checksum, to
# see that it was left alone or that two releases are the same.
contents() {
  (cd "$1" && find . -printf '%M %n %s %T@ %p\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}
release_bytes() {
  (cd "$1" && find . -printf '%M %p\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}
# What is beside the folders of FOLDER, one a line, for lacks.
beside() {
  ls -A "$1" >"$scratch/beside"
  echo "$scratch/beside"
}
release=("$tree/scripts/release" --no-build)
# A work folder of the check's own for every release it runs, to see that
# each removes its own.
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp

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
  contents "$scratch/$folder" >"$scratch/before"
  refuses "a folder of $folder is refused" 1 logged "$scratch/out" \
          "${release[@]}" "${trial[@]}" --dist "$scratch/$folder"
  holds "... saying it holds files that are not a Vorlix release" "holds files that are not a Vorlix release" \
        "$scratch/out"
  contents "$scratch/$folder" >"$scratch/after"
  same "... and keeps every file as it was" "$scratch/before" "$scratch/after"
done
lacks "... with nothing left beside them" '^\..*\.(new|old)\.' "$(beside "$scratch")"
# An empty --dist is no folder of its own (it would be the caller's).
mkdir "$scratch/caller"
cp -r "$scratch/downloads" "$scratch/caller/"
contents "$scratch/caller" >"$scratch/before"
refuses "an empty --dist is refused" 1 logged "$scratch/out" \
        sh -c 'cd "$1" && shift && exec "$@"' - "$scratch/caller" "${release[@]}" "${trial[@]}" --dist ""
holds "... saying --dist needs a folder" "--dist needs a folder" "$scratch/out"
contents "$scratch/caller" >"$scratch/after"
same "... and the folder it was called from is as it was" "$scratch/before" "$scratch/after"
rm -rf "$scratch/caller/downloads"

# A refused release makes no parent of DIR.
refuses "a release refused into a folder of new parents" 1 logged "$scratch/out" \
        env SOURCE_DATE_EPOCH=1 "${release[@]}" "${trial[@]}" --dist "$scratch/new/parents/out"
absent "... makes none of them" "$scratch/new"

# A previous release.
cp -a "$dist" "$scratch/caller/out"

# A previous release with a stranger in it is not replaced; nor is one with
# a SHA256SUMS.asc that it did not sign: here it is unsigned.
for stranger in mine.txt SHA256SUMS.asc; do
  echo "mine" >"$scratch/caller/out/$stranger"
  contents "$scratch/caller/out" >"$scratch/before"
  refuses "a previous release with a $stranger of someone else's is refused" 1 logged "$scratch/out" \
          "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
  holds "... saying it holds files that are not a release's" "holds files that are not" "$scratch/out"
  contents "$scratch/caller/out" >"$scratch/after"
  same "... and left as it was, that file too" "$scratch/before" "$scratch/after"
  rm -f "$scratch/caller/out/$stranger"
done
contents "$scratch/caller/out" >"$scratch/previous"

# A release's time is its commit's: another one in the environment stops it.
epoch=$(commit_time)
refuses "an inherited SOURCE_DATE_EPOCH that differs is refused" 1 logged "$scratch/out" \
        env SOURCE_DATE_EPOCH=$((epoch - 60)) "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
holds "... naming both" "SOURCE_DATE_EPOCH is $((epoch - 60)) .* the commit's time is $epoch" "$scratch/out"
contents "$scratch/caller/out" >"$scratch/after"
same "... and the previous release is as it was" "$scratch/previous" "$scratch/after"

# A machine without a packaging tool cannot pass for a whole release: wixl
# is hidden in a mount namespace of this test's own. A DIR that cannot
# change places with the new release is refused before anything is built:
# a mount point, in a mount namespace of this test's own, and an immutable
# folder.
wixl=$(command -v wixl || true)
if [ -z "$wixl" ]; then
  cannot "without wixl the release fails" "wixl is not installed, so its absence cannot be shown"
elif [ "$(id -u)" != 0 ]; then
  cannot "without wixl the release fails" "hiding wixl needs root (a mount namespace)"
else
  refuses "without wixl the release fails" 1 logged "$scratch/out" \
          unshare --mount --propagation private sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' - \
          "$wixl" "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
  holds "... naming it" "missing wixl" "$scratch/out"
  contents "$scratch/caller/out" >"$scratch/after"
  same "... and the previous release is as it was" "$scratch/previous" "$scratch/after"
fi
if [ "$(id -u)" != 0 ]; then
  cannot "a DIR that is a mount point is refused" "a bind mount needs root (a mount namespace)"
  cannot "an immutable DIR is refused" "chattr +i needs root"
else
  refuses "a DIR that is a mount point is refused" 1 logged "$scratch/out" \
          unshare --mount --propagation private sh -c 'mount --bind "$1" "$1" && shift && exec "$@"' - \
          "$scratch/caller/out" "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
  holds "... before anything is built, saying why" "^release: the release folder: .* is a mount point" "$scratch/out"
  if chattr +i "$scratch/caller/out" 2>/dev/null; then
    refuses "an immutable DIR is refused" 1 logged "$scratch/out" \
            "${release[@]}" "${trial[@]}" --dist "$scratch/caller/out"
    chattr -i "$scratch/caller/out"
    holds "... before anything is built, saying why" "^release: the release folder: .* is immutable" "$scratch/out"
  else
    cannot "an immutable DIR is refused" "the file system of $scratch has no immutable folders (chattr +i)"
  fi
  contents "$scratch/caller/out" >"$scratch/after"
  same "... and the previous release is as it was" "$scratch/previous" "$scratch/after"
  lacks "... with nothing left beside it" '^\..*\.(new|old)\.' "$(beside "$scratch/caller")"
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
in_clone=("$clone/scripts/release" --no-build)

echo "a change" >>"$clone/README.md"
refuses "a tree with an uncommitted change is refused" 1 logged "$scratch/out" \
        "${in_clone[@]}" --dist "$scratch/caller/out"
holds "... saying it is not committed" "not committed" "$scratch/out"
git -C "$clone" checkout -q README.md
echo "new" >"$clone/notes.txt"
refuses "... and so is one with a new file" 1 logged "$scratch/out" "${in_clone[@]}" --dist "$scratch/caller/out"
holds "... naming it" "notes.txt" "$scratch/out"
# Neither the releaser's ignore rules nor the repository's hide a new file.
mkdir "$scratch/home"
printf '[core]\n\texcludesFile = %s/ignore\n' "$scratch/home" >"$scratch/home/.gitconfig"
echo "notes.txt" >"$scratch/home/ignore"
echo "notes.txt" >>"$clone/.git/info/exclude"
refuses "... also when the releaser's and the repository's ignore rules match it" 1 logged "$scratch/out" \
        env HOME="$scratch/home" "${in_clone[@]}" --dist "$scratch/caller/out"
holds "... naming it" "\?\? notes.txt" "$scratch/out"
rm "$scratch/home/.gitconfig" "$clone/notes.txt"
git -C "$clone" checkout -q .
# A change that git is told not to look at.
for flag in --skip-worktree --assume-unchanged; do
  echo "a change" >>"$clone/README.md"
  git -C "$clone" update-index "$flag" README.md
  refuses "a change hidden with git update-index $flag is refused" 1 logged "$scratch/out" \
          "${in_clone[@]}" --dist "$scratch/caller/out"
  holds "... naming it" "skip or assume unchanged README.md" "$scratch/out"
  git -C "$clone" update-index "--no-${flag#--}" README.md
  git -C "$clone" checkout -q README.md
done
contents "$scratch/caller/out" >"$scratch/after"
same "... and the previous release is as it was" "$scratch/previous" "$scratch/after"
echo "new" >"$clone/notes.txt"
# A relative DIR is the caller's, with or without a trailing slash.
check "--allow-uncommitted makes a release in --dist out/ of the caller" logged "$scratch/out" \
      sh -c 'cd "$1" && shift && exec "$@"' - "$scratch/caller" "${in_clone[@]}" --allow-uncommitted --dist out/
holds "... marked not for publishing" "^NOT FOR PUBLISHING" "$scratch/out"
holds "... in the caller's out/" "in $scratch/caller/out/:" "$scratch/out"
contents "$scratch/caller/out" >"$scratch/after"
refuses "... where it takes the previous release's place" 1 cmp -s "$scratch/previous" "$scratch/after"
check "... a whole release: sha256sum -c SHA256SUMS" sh -c 'cd "$1" && sha256sum --quiet -c SHA256SUMS' - \
      "$scratch/caller/out"
lacks "... with nothing left beside it" '^\..*\.(new|old)\.' "$(beside "$scratch/caller")"
lacks "... and no work folder" '^vorlix-release\.' "$(beside "$TMPDIR")"
rm "$clone/notes.txt"
made=$scratch/caller/out
contents "$made" >"$scratch/previous"
release_bytes "$made" >"$scratch/made"

# --no-build takes a record of a link only when the package holds what it
# gives: one with another version of a component is not the package's.
record=$clone/build/linux-mipsel/linked-components.json
cp "$record" "$scratch/record"
sed -i 's/"version": "\([0-9]\)/"version": "9\1/' "$record"
refuses "the record of linux-mipsel names a version to change" 1 cmp -s "$record" "$scratch/record"
refuses "a record of the link that is not the package's is refused" 1 logged "$scratch/out" \
        "${in_clone[@]}" --dist "$made"
holds "... naming it" "linked-components.json is not the record of the link behind vorlix_[0-9.]+_mipsel.deb" \
      "$scratch/out"
cp "$scratch/record" "$record"

mkdir "$scratch/held"
mv "$clone/build/packages/linux-mipsel/"*.deb "$scratch/held/"
refuses "a target that packaged nothing fails the release" 1 logged "$scratch/out" \
        "${in_clone[@]}" --dist "$made"
holds "... naming the file" "linux-mipsel workflow did not package vorlix_[0-9.]+_mipsel.deb" "$scratch/out"
contents "$made" >"$scratch/after"
same "... and the previous release is as it was" "$scratch/previous" "$scratch/after"
lacks "... with nothing left beside it" '^\..*\.(new|old)\.' "$(beside "$scratch/caller")"
mv "$scratch/held/"*.deb "$clone/build/packages/linux-mipsel/"

# The releaser's settings change none of the release's bytes or modes, and
# signals that come while DIR and the new release change places change
# nothing either. The previous release here is a whole one that differs:
# it lacks the mipsel package.
previous_release() {
  rm -rf "$1"
  mkdir -p "${1%/*}"
  cp -a "$made" "$1"
  rm "$1"/vorlix_*_mipsel.deb*
  (cd "$1" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs sha256sum >"$1.sums")
  mv "$1.sums" "$1/SHA256SUMS"
  release_bytes "$1" >"$1.bytes"
}
# swapped DIR DELAY OPTION... : the release into DIR, with renameat2 of DIR
# held DELAY (delay_enter or delay_exit) for 4 seconds by strace; sets
# $swapping to its pid and $tracing to strace's once the exchange is being
# held.
swapped() {
  local into=$1 delay=$2 before
  shift 2
  before=$(stat -c %i "$into")
  strace -qq -o /dev/null -P "$into" -e trace=renameat2 -e inject=renameat2:"$delay"=4000000 \
         "$@" --dist "$into" >"$scratch/swapped.log" 2>&1 </dev/null &
  tracing=$!
  swapping=""
  for _ in $(seq 600); do
    [ -n "$swapping" ] || swapping=$(pgrep -P "$tracing" | head -n 1 || true)
    if grep -q "^release: the release in place$" "$scratch/swapped.log"; then
      # The exchange is held: before it, DIR is the previous release's
      # folder; after it, the new one's.
      if [ "$delay" = delay_enter ] || [ "$(stat -c %i "$into")" != "$before" ]; then
        sleep 1
        return 0
      fi
    fi
    sleep 0.1
  done
  return 1
}

git -C "$scratch" init -q other
git -C "$scratch/other" -c user.name=test -c user.email=test@example.org commit -q --allow-empty -m "another"
printf '[tar]\n\tumask = 0\n' >"$scratch/home/.gitconfig"
printf 'src export-ignore\nLICENSE export-ignore\n' >"$clone/.git/info/attributes"
previous_release "$scratch/swap/out"
if swapped "$scratch/swap/out" delay_exit env HOME="$scratch/home" GIT_DIR="$scratch/other/.git" \
           GIT_WORK_TREE="$scratch/other" TZ=Pacific/Kiritimati sh -c 'umask 000 && exec "$@"' - "${in_clone[@]}"; then
  for signal in TERM INT HUP; do kill -"$signal" "$swapping"; done
  status=0
  wait "$tracing" || status=$?
  equal "SIGTERM, SIGINT and SIGHUP while the exchange is held: the release ends well" 0 "$status"
  for signal in SIGTERM SIGINT SIGHUP; do
    holds "... saying $signal came once it was in place" "^release: $signal came once the release was in place" \
          "$scratch/swapped.log"
  done
  release_bytes "$scratch/swap/out" >"$scratch/swap.bytes"
  same "... and DIR holds the new release, the same bytes and modes as one made without the releaser's settings \
(umask 000, tar.umask 0, export-ignore, GIT_DIR, TZ)" "$scratch/made" "$scratch/swap.bytes"
  lacks "... with nothing left beside it" '^\..*\.(new|old)\.' "$(beside "$scratch/swap")"
  lacks "... and no work folder" '^vorlix-release\.' "$(beside "$TMPDIR")"
else
  [ -z "$swapping" ] || kill -KILL "$swapping" 2>/dev/null || true
  stop_child "$tracing"
  cannot "a release whose exchange strace holds" "it did not come to the swap: $(tail -n 3 "$scratch/swapped.log")"
fi
rm -f "$scratch/home/.gitconfig" "$clone/.git/info/attributes"

# SIGKILL while the exchange is held, before it and after it: DIR holds a
# whole release, and the next run (stopped at once by another
# SOURCE_DATE_EPOCH) removes an unfinished one beside it, or keeps and
# names the previous one.
while IFS='|' read -r delay held settled; do
  previous_release "$scratch/killed/out"
  if swapped "$scratch/killed/out" "$delay" "${in_clone[@]}"; then
    kill -KILL "$swapping"
    wait "$tracing" 2>/dev/null || true
    release_bytes "$scratch/killed/out" >"$scratch/killed.bytes"
    same "SIGKILL with renameat2 held by $delay: DIR holds the $held release" \
         "$([ "$held" = new ] && echo "$scratch/made" || echo "$scratch/killed/out.bytes")" "$scratch/killed.bytes"
    refuses "... and the next run, stopped at once" 1 logged "$scratch/out" \
            env SOURCE_DATE_EPOCH=1 "${in_clone[@]}" --dist "$scratch/killed/out"
    holds "... says what it did with what the killed run left beside DIR" "^release: $settled" "$scratch/out"
    holds "... and removes its work folder" "^release: removed .*/vorlix-release\..*, the work folder of a run" \
          "$scratch/out"
    lacks "... which is gone" '^vorlix-release\.' "$(beside "$TMPDIR")"
    if [ "$held" = new ]; then
      kept=$(sed -n 's/^release: kept \(.*\/release\): .*/\1/p' "$scratch/out")
      release_bytes "${kept:-$scratch/no-such-folder}" >"$scratch/kept.bytes" 2>/dev/null || true
      same "... keeping the previous release whole" "$scratch/killed/out.bytes" "$scratch/kept.bytes"
    else
      lacks "... leaving nothing beside DIR" '^\..*\.(new|old)\.' "$(beside "$scratch/killed")"
    fi
  else
    [ -z "$swapping" ] || kill -KILL "$swapping" 2>/dev/null || true
    stop_child "$tracing"
    cannot "SIGKILL with renameat2 held by $delay" "it did not come to the swap: $(tail -n 3 "$scratch/swapped.log")"
  fi
  rm -rf "$scratch/killed"
done <<'KILLED'
delay_enter|previous|removed .*, the unfinished release of a run that was stopped
delay_exit|new|kept .*/release: the release that .* replaced when a run was stopped
KILLED

sleep 1  # a commit of another second: another SOURCE_DATE_EPOCH
git -C "$clone" -c user.name=test -c user.email=test@example.org commit -q --allow-empty -m "a later commit"
refuses "--no-build refuses packages made from another commit" 1 logged "$scratch/out" \
        "${in_clone[@]}" --dist "$made"
holds "... saying they were not built from it" "not built from" "$scratch/out"
refuses "... and so it does with that commit's time in SOURCE_DATE_EPOCH" 1 logged "$scratch/out" \
        env SOURCE_DATE_EPOCH="$epoch" "${in_clone[@]}" --dist "$made"
holds "... naming both times" "SOURCE_DATE_EPOCH is $epoch .* the commit's time is $(commit_time "$clone")" \
      "$scratch/out"

echo "{" >"$clone/CMakePresets.json"
git -C "$clone" -c user.name=test -c user.email=test@example.org commit -q -am "broken presets"
refuses "a target list that cannot be read fails the release" 1 logged "$scratch/out" \
        "${in_clone[@]}" --dist "$made"
holds "... saying so" "cannot read the targets" "$scratch/out"
contents "$made" >"$scratch/after"
same "... and the previous release is as it was" "$scratch/previous" "$scratch/after"
lacks "no release left a work folder" '^vorlix-release\.' "$(beside "$TMPDIR")"

finish release
