#!/bin/sh
# Branches on Vorlix's exit code from a POSIX shell.
# Usage: night-window.sh [PATH-TO-Vorlix [TIME1 TIME2]]
vorlix=${1:-Vorlix}
if "$vorlix" "${2:-22:00}" "${3:-06:00}" >/dev/null; then
    echo "night: running the nightly job"
else
    case $? in
        2) echo "day: nothing to do" ;;
        3) echo "bad command line" ;;
        *) echo "Vorlix failed" ;;
    esac
fi
