#!/usr/bin/env bash
# tests/wine/check_server_folder.sh SOURCE PREFIX VORLIX.EXE: Wine's server
# of PREFIX, which runs already, stays the one that its clients find when
# /run/user/0 appears while it runs, as it does on a new machine at its
# first login; wine.stop, after it, stops that server with all its services.
#
# It runs in a mount namespace of its own, with an empty /run in which it
# makes /run/user/0; the machine's /run is never touched. Exits 77
# (skipped), having run nothing, where it cannot (it needs root for the
# namespace).
set -euo pipefail
source=$1
prefix=$2
program=$3
source "$(dirname "$0")/../checks.sh"
needs ROOT unshare wine "for a mount namespace with a /run of its own"
if [ -z "${VORLIX_FRESH_RUN:-}" ]; then
  VORLIX_FRESH_RUN=1 in_private_mounts "/run" bash "$0" "$@"
fi

servers() {
  # The prefix's server processes, found by their working folder.
  local pid folder
  folder=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
  for pid in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
    case $(readlink "/proc/$pid/cwd" 2>/dev/null) in */"$folder") echo "$pid" ;; esac
  done | sort -u
}

first=$(servers)
equal "the prefix has one server, started while there was no /run/user/0" 1 "$(wc -w <<<"$first")"
mkdir -p /run/user/0
chmod 700 /run/user/0
runs "after /run/user/0 appears, Vorlix.exe still answers under Wine" 2 'Time is not in interval\r\n' \
     "$source/cmake/wine-run" "$prefix" "$program" 23:59 00:00
equal "... through that server, still the only one of the prefix" "$first" "$(servers)"

finish "Wine's server folder"
