#!/usr/bin/env bash
# tests/release/check_source_release.sh DIST: the native packages of the
# release in DIST, rebuilt as a rebuilder would, from the source release and
# the record of the native build (the .buildinfo) alone:
#   - making the source release again, as the release makes it, gives the
#     same tarball, byte for byte;
#   - mmdebstrap makes a fresh Debian root holding the packages that the
#     record names, at its versions, and nothing else;
#   - there, without a network, without git, as a user other than root with
#     umask 0002, on a file system of another kind (tmpfs), the tarball
#     builds Vorlix alone, which answers as it should,
#     and then the native packages;
#   - those are the released ones, byte for byte, and pass sha256sum -c with
#     the record's checksums; a package that the release holds and the
#     rebuild did not make fails.
# Where DIST holds no record of the native build, the check makes one of
# this machine with scripts/vorlix_release/buildinfo.py, as the release does.
#
# The Debian packages come from this machine's apt cache (read, never
# written), then from Debian's archive, and are kept in
# build/source-release/debian-packages/ for the next run. A version that the
# archive no longer serves and the cache does not hold is packed again from
# this machine's installed files with dpkg-repack, and named.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/checks.sh
needs ROOT mmdebstrap apt-get apt-ftparchive dpkg-repack unshare chroot \
      "for the rebuild in a fresh Debian root (mmdebstrap, apt-utils, dpkg-repack)"
# In a mount namespace of its own, where the rebuild's file system goes
# with it.
if [ -z "${VORLIX_REBUILD_NAMESPACE:-}" ]; then
  export VORLIX_REBUILD_NAMESPACE=1
  exec unshare --mount --propagation private bash "$PWD/tests/release/check_source_release.sh" "$@"
fi
source tests/release/lib.sh
[ $# = 1 ] || { echo "usage: $0 DIST" >&2; exit 2; }
dist=$(cd "$1" && pwd)
version=$(vorlix_version)
epoch=$(commit_time)
tarball=vorlix-$version.tar.gz
mapfile -t native < <(cmake -DWORKFLOW=default -DVERSION="$version" -P packaging/package_files.cmake \
                        | grep -v -e '^needs: ' -e '^image: ')
record=$dist/vorlix_${version}_$(dpkg --print-architecture).buildinfo
chmod 755 "$scratch"

release_module() {
  PYTHONPATH=$PWD/scripts /usr/bin/python3 -c "$@"
}

mkdir "$scratch/again"
release_module '
import sys
from vorlix_release import tree
tree.write_tarball(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[4] + ".work")' \
  "$PWD" "$version" "$epoch" "$scratch/again/$tarball"
same "making the source release again gives the same $tarball" "$dist/$tarball" "$scratch/again/$tarball"

if [ ! -f "$record" ]; then
  echo "$dist holds no ${record##*/}: it is made of this machine, as the release makes it"
  record=$scratch/${record##*/}
  paths=()
  for name in "${native[@]}"; do paths+=("$dist/$name"); done
  check "the record of the native build, made of this machine" release_module '
import sys
from vorlix_release import buildinfo
buildinfo.write(sys.argv[1], "default", sys.argv[2], int(sys.argv[3]), sys.argv[4:])' \
    "$record" "$version" "$epoch" "${paths[@]}"
fi
mapfile -t wanted < <(release_module '
import sys
from vorlix_release import buildinfo
for name, version in buildinfo.installed_build_depends(sys.argv[1]):
    print("%s=%s" % (name, version))' "$record")
[ ${#wanted[@]} -gt 0 ] || { result failed "the record ${record##*/} names no package"; finish "source release"; }

# The packages, each as name_version_architecture.deb in the cache; apt
# writes an epoch's colon as %3a.
cache=$PWD/build/source-release/debian-packages
mkdir -p "$cache"
apt_own=(-o "Dir::Cache=$scratch/apt-cache" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
         -o "Debug::NoLocking=1")
mkdir -p "$scratch/apt-cache/archives/partial"
# The record names packages of the builder's architecture: where dpkg has
# others too, the cache holds theirs beside (zlib1g_..._i386.deb), which the
# root cannot install.
architecture=$(dpkg --print-architecture)
cached() {
  local name=${1%%=*} version=${1#*=} kind
  for kind in "$architecture" all repacked; do
    compgen -G "$2/${name}_${version//:/%3a}_$kind.deb" && return
  done
  true
}
# An installed package packed again (dpkg-repack) as DEST. On a merged /usr
# the folders /bin, /lib and /sbin that a package ships are links to usr/,
# which dpkg-repack copies as links and which the root being made already
# has: they go back to being folders, as in Debian's own package.
repack() {
  local work tree top
  work=$(mktemp -d)
  (cd "$work" && dpkg-repack --generate "$1") >"$scratch/repack.log" 2>&1 || return 1
  tree=$(echo "$work"/dpkg-repack.*)
  for top in "$tree"/*; do
    if [ -L "$top" ] && [ "$(readlink "$top")" = "usr/${top##*/}" ]; then rm "$top" && mkdir "$top"; fi
  done
  dpkg-deb --build "$tree" "$2" >>"$scratch/repack.log" 2>&1
  rm -rf "$work"
}
from_machine=0 fetch=() gone=() repacked=()
for named in "${wanted[@]}"; do
  [ -z "$(cached "$named" "$cache")" ] || continue
  found=$(cached "$named" /var/cache/apt/archives)
  if [ -n "$found" ]; then
    ln "$found" "$cache/" 2>/dev/null || cp "$found" "$cache/"
    from_machine=$((from_machine + 1))
  else
    fetch+=("$named")
  fi
done
# One apt-get fetches them all at once. It refuses the whole list when the
# archive no longer serves a version, naming each: those are taken out of
# the list, which is fetched again.
download() {
  (cd "$cache" && apt-get "${apt_own[@]}" -qq download "$@") 2>&1 | grep '^E: ' || true
}
if [ ${#fetch[@]} -gt 0 ]; then
  mapfile -t gone < <(download "${fetch[@]}" \
                        | sed -n "s/^E: Can't find a source to download version '\(.*\)' of '\([^:']*\)[:']*.*/\2=\1/p")
  if [ ${#gone[@]} -gt 0 ]; then
    mapfile -t fetch < <(printf '%s\n' "${fetch[@]}" | grep -vxF -f <(printf '%s\n' "${gone[@]}"))
    [ ${#fetch[@]} = 0 ] || download "${fetch[@]}" >"$scratch/download.log"
  fi
fi
for named in "${gone[@]}"; do
  wanted_version=${named#*=}
  if [ "$(dpkg-query -W -f='${Version}' "${named%%=*}" 2>/dev/null)" = "$wanted_version" ] \
     && repack "${named%%=*}" "$cache/${named%%=*}_${wanted_version//:/%3a}_repacked.deb"; then
    repacked+=("$named")
  fi
done
echo "Debian packages: ${#wanted[@]} named, $from_machine taken from the apt cache, ${#fetch[@]} downloaded now," \
     "${#repacked[@]} packed again from this machine (the archive no longer serves them): ${repacked[*]:-none}"
repository=$scratch/repository
mkdir "$repository"
missing=()
for named in "${wanted[@]}"; do
  deb=$(cached "$named" "$cache")
  if [ -z "$deb" ] || [ "$(dpkg-deb -f "$deb" Package)=$(dpkg-deb -f "$deb" Version)" != "$named" ]; then
    missing+=("$named")
    continue
  fi
  ln "$deb" "$repository/" 2>/dev/null || cp "$deb" "$repository/"
done
equal "every package that the record names is there, at its version" "none missing" \
      "${missing[*]:-none missing}"
(cd "$repository" && apt-ftparchive packages . >Packages)

root=$scratch/root
names=()
for named in "${wanted[@]}"; do names+=("${named%%=*}"); done
# The custom variant installs what it is given and nothing else, and sets up
# no merged /usr of its own, which Debian 12's usr-is-merged requires: the
# hook that mmdebstrap ships does.
check "mmdebstrap makes a Debian root of the ${#wanted[@]} packages that the record names, and nothing else" \
  mmdebstrap --mode=root --variant=custom --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --include="$(IFS=,; echo "${names[*]}")" bookworm "$root" "deb [trusted=yes] copy://$repository ./"
printf '%s\n' "${wanted[@]}" | sort >"$scratch/wanted.list"
# shellcheck disable=SC2016
chroot "$root" dpkg-query -W -f='${Package}=${Version}\n' 2>/dev/null | sort >"$scratch/installed.list" || true
check "the root holds exactly those packages, at those versions" diff "$scratch/wanted.list" "$scratch/installed.list"

# The build user, in the root's own files.
echo "rebuilder:x:60000:60000:Rebuilder:/build:/bin/sh" >>"$root/etc/passwd"
echo "rebuilder:x:60000:" >>"$root/etc/group"
mkdir "$root/build"
# A rebuilder's file system is not the release's: the build runs on a
# tmpfs, whose folders have other sizes than those of ext4, say.
mount -n -t tmpfs -o mode=755 tmpfs "$root/build"
trap 'umount "$root/build" 2>/dev/null || true; rm -rf "$scratch"' EXIT
cp "$dist/$tarball" "$root/build/"
chown -R 60000:60000 "$root/build"
# Offline (a network namespace of its own), with the root's own /proc.
in_root() {
  # shellcheck disable=SC2016
  unshare --net --mount --pid --fork --propagation private sh -c '
    mount -t proc proc "$1/proc" || exit 1
    exec chroot "$1" setpriv --reuid=60000 --regid=60000 --clear-groups \
      env -i PATH=/usr/bin:/bin HOME=/build LANG=C.UTF-8 \
      sh -c "umask 0002 && cd /build/vorlix-$2 && $3"' - "$root" "$version" "$1" >>"$scratch/build.log" 2>&1
}
unpack() {
  unshare --net chroot "$root" setpriv --reuid=60000 --regid=60000 --clear-groups sh -c "cd /build && tar -xzf $tarball"
}
check "the source release unpacks in that root" unpack
tree=$root/build/vorlix-$version
absent "the unpacked source release holds no git" "$tree/.git"
check "offline, without git, as a user with umask 0002: cmake --workflow --preset program" \
  in_root "cmake --workflow --preset program"
answers "the program built in that root" "$tree/build/program/Vorlix"
check "... and the native packages: the default preset's configure, build and package steps, without the tests" \
  in_root "cmake --preset default -DBUILD_TESTING=OFF && cmake --build --preset default && cpack --preset default"
for name in "${native[@]}"; do
  same "$name rebuilt there is the released one, byte for byte" "$tree/build/packages/default/$name" "$dist/$name"
done
release_module '
import sys
from debian import deb822
with open(sys.argv[1]) as file:
    for line in deb822.BuildInfo(file)["Checksums-Sha256"]:
        print("%s  %s" % (line["sha256"], line["name"]))' "$record" >"$scratch/record.sha256"
# shellcheck disable=SC2016
check "sha256sum -c with the record's checksums passes for the rebuilt packages" \
  sh -c 'cd "$1" && sha256sum --strict -c "$2"' - "$tree/build/packages/default" "$scratch/record.sha256"
[ "$failures" = 0 ] || tail -n 30 "$scratch/build.log"

finish "source release"
