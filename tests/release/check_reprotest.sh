#!/usr/bin/env bash
# tests/release/check_reprotest.sh [--tree TREE] [TARGET...]: the packages of
# each TARGET (default: the native, the Windows and one cross target) and its
# program, built by reprotest from the source release of TREE's commit
# (default: this tree) twice: once plainly, once under every variation that
# reprotest knows (+all: build path, time a year or more ahead, time zone,
# locale, umask 0002, another user and group, host and domain name, kernel
# and machine that uname reports, number of CPUs, HOME, PATH, the order in
# which the file system lists each folder). Every file must be the same
# bytes; a difference shows diffoscope's report. Skipped (77), having run
# nothing, where root, reprotest, diffoscope, disorderfs, sudo or faketime
# is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/release/lib.sh
needs ROOT reprotest diffoscope disorderfs fusermount sudo faketime setarch unshare \
      "for reprotest's variations (reprotest, diffoscope-minimal, disorderfs, fuse3, sudo, faketime)"

tree=$PWD
if [ "${1:-}" = --tree ]; then
  tree=$(cd "$2" && pwd)
  shift 2
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(default windows linux-arm64)

# The source release, as the release makes it.
version=$(cd "$tree" && vorlix_version)
/usr/bin/python3 - "$PWD" "$tree" "$version" "$(commit_time "$tree")" "$scratch/vorlix.tar.gz" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/scripts")
from vorlix_release import tree
tree.write_tarball(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[5] + ".work")
PY
tar -xzf "$scratch/vorlix.tar.gz" -C "$scratch"
source_tree=$scratch/vorlix-$version

# reprotest's own temporary folders, which the second build user must reach.
mkdir "$scratch/tmp"
user=vorlix-reprotest
# The files that the release takes from each target, as the release names
# them, and the target's program as the build leaves it, unstripped:
# reprotest fails when the build did not make one.
released_files() {
  (cd "$source_tree" && cmake -DWORKFLOW="$1" -DVERSION="$version" -P packaging/package_files.cmake) \
    | grep -v -e '^needs: ' -e '^image: ' | sed "s|^|build/packages/$1/|" | tr '\n' ' '
  if [ "$1" = windows ]; then echo "build/$1/Vorlix.exe"; else echo "build/$1/Vorlix"; fi
}
reprotest_target() {
  local target=$1 configure files
  configure="cmake --preset $target -DBUILD_TESTING=OFF"
  files=$(released_files "$target")
  env -u SOURCE_DATE_EPOCH bash tests/release/with_build_user.sh "$user" "$scratch/tmp" \
    reprotest --verbosity=1 --store-dir="$scratch/$target.store" \
      --variations="+all,user_group.available+=$user:$user,domain_host.use_sudo=1" \
      --source-root="$source_tree" \
      "$configure && cmake --build --preset $target && cpack --preset $target" \
      "$files" \
    >"$scratch/$target.log" 2>&1
}
for target in "${targets[@]}"; do
  before=$failures
  check "reprotest +all, with a second user: the $target packages are the same bytes" reprotest_target "$target"
  if [ "$failures" != "$before" ]; then
    shopt -s nullglob
    reports=("$scratch/$target.store"/*.diffoscope.out)
    shopt -u nullglob
    if [ ${#reports[@]} -gt 0 ]; then cat "${reports[@]}"; else grep -v "^    " "$scratch/$target.log" | tail -n 80; fi
  fi
done

finish reprotest
