#!/usr/bin/env bash
# tests/wine/check_server_folder.sh SOURCE VORLIX.EXE: Wine's server stays
# the one of its prefix when /run/user/0 appears while it runs, as it does
# on a new machine at its first login: every later client finds that server,
# and cmake/wine-stop stops it with all its services.
#
# It runs in a mount namespace of its own, with an empty /run that has no
# /run/user at first, and a prefix of its own; the machine's /run is never
# touched. Exits 77 (skipped), having run nothing, where it cannot (it
# needs root for the namespace).
set -euo pipefail
source=$1
program=$2
source "$(dirname "$0")/../checks.sh"
needs ROOT unshare wine wineserver "for a mount namespace with a /run of its own"
if [ -z "${VORLIX_FRESH_RUN:-}" ]; then
  VORLIX_FRESH_RUN=1 in_private_mounts "/run" bash "$0" "$@"
fi

work=$(mktemp -d)
prefix=$work/prefix
trap '"$source/cmake/wine-stop" "$prefix" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
servers() {
  # The prefix's server processes, by their working folder.
  local pid folder
  folder=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
  for pid in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
    case $(readlink "/proc/$pid/cwd" 2>/dev/null) in */"$folder") echo "$pid" ;; esac
  done | sort -u
}

check "a client starts the prefix's server while there is no /run/user/0" \
      "$source/cmake/wine-run" "$prefix" cmd /c exit
first=$(servers)
mkdir -p /run/user/0
chmod 700 /run/user/0
runs "after /run/user/0 appears, Vorlix.exe still answers under Wine" 2 'Time is not in interval\r\n' \
     "$source/cmake/wine-run" "$prefix" "$program" 23:59 00:00
equal "... through the same server, the only one of the prefix" "$first" "$(servers)"
check "cmake/wine-stop stops it and every process of the prefix" "$source/cmake/wine-stop" "$prefix"
absent "... and takes the server's folder away" "$prefix.tmp"

finish "Wine's server folder"
