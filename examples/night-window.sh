#!/bin/sh
# Runs the nightly job only between TIME1 and TIME2 (22:00 and 06:00 unless
# given), as Vorlix judges the local time.
# Usage: night-window.sh [PATH-TO-Vorlix [TIME1 TIME2]]
# The job runs on exit code 0 alone, and 2 means that there is nothing to do.
# Any other code is a failure, which the script passes on with its reason on
# standard error and an exit code of 1, so that cron mails it and systemd
# marks the unit failed: 3 (a mistyped window), 1 (the report of an
# unhandled error), a crash, or a program that is missing or cannot start.
vorlix=${1:-Vorlix}
# What Vorlix prints is kept for the failure it may explain; outside the
# window it is the line that says so, which is no news.
said=$("$vorlix" "${2:-22:00}" "${3:-06:00}")
answer=$?
case $answer in
    0) echo "night: running the nightly job" ;;
    2) echo "day: nothing to do" ;;
    *)
        [ -z "$said" ] || printf '%s\n' "$said" | tr -d '\r' >&2
        echo "${0##*/}: Vorlix failed (exit code $answer)" >&2
        exit 1
        ;;
esac
