#!/bin/sh
# tests/ci/quiet_step.sh: a step that sees nothing of its neighbours: it builds
# and runs Vorlix, as the README's first command does, in a testbed, and
# fails where its temporary folders, runtime folders or home hold anything
# it did not make.
set -eu
others() {
  # others FOLDER [NAME...]: what FOLDER holds but the NAMEs.
  folder=$1
  shift
  find "$folder" -mindepth 1 -maxdepth 1 "$@" -printf '%f '
}
for folder in /var/tmp /dev/shm /run/user "$XDG_RUNTIME_DIR"; do
  found=$(others "$folder")
  [ -z "$found" ] || { echo "$folder holds what this step did not make: $found"; exit 1; }
done
found="$(others "$HOME" ! -name .gnupg)$(others /tmp ! -name home ! -name run)"
[ -z "$found" ] || { echo "its home or /tmp holds what this step did not make: $found"; exit 1; }
cmake --workflow --preset program
status=0
build/program/Vorlix 00:00 12:00 || status=$?
case $status in 0 | 2) ;; *) echo "Vorlix 00:00 12:00 exited $status, neither inside (0) nor outside (2)"; exit 1 ;; esac
