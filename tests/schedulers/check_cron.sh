#!/usr/bin/env bash
# tests/schedulers/check_cron.sh VORLIX README: Debian's cron daemon runs
# Vorlix as the README tells users to.
#
# The daemon runs in a mount and pid namespace of the test's own, with a
# fresh /run (so that its @reboot lines run) and its crontabs (/etc/crontab,
# /etc/cron.d, the spool) bound from a folder of the test's, so that the
# machine's own crontabs are neither read nor changed. In that namespace
# /usr/local/bin is a folder of the test's, where a source install puts
# Vorlix, with a stand-in for sync-mail, and /usr/sbin/sendmail, through
# which cron mails what a job printed, is a stand-in that keeps the mail.
# Its jobs write a mark only on the answer they test for, and the exit code
# each one saw:
#   - a window that holds now, one that does not, a wrong argument count and
#     a time that is not a number, as @reboot lines;
#   - a TZ= line, which reaches the job and moves its window into that zone;
#   - the README's crontab block, exactly as printed there, on a real minute
#     tick: the daemon alone runs under libfaketime from two seconds before
#     a tenth minute (the jobs, static programs, keep the real clock), with a
#     TZ= line above it that puts now inside the line's window, one that puts
#     it outside, and one that names no zone, whose report must be mailed.
# Exits 77 (skipped) where the machine cannot run it.
set -euo pipefail
vorlix=$(realpath "$1")
readme=$2
source "$(dirname "$0")/../checks.sh"
needs ROOT cron unshare "for Debian's cron in a mount and pid namespace"
# libfaketime itself: the faketime wrapper keeps a semaphore named after its
# process id, which is the same in every new pid namespace.
libfaketime=$(dpkg -L libfaketime 2>/dev/null | grep -m 1 '/libfaketime\.so\.1$') \
  || { echo "missing tool: faketime (libfaketime)"; exit 77; }

work=$(mktemp -d)
daemon=""
stop_daemon() {
  # unshare --fork ignores SIGTERM; --kill-child takes the namespace down.
  if [ -n "$daemon" ]; then
    kill -KILL "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    daemon=""
  fi
}
machine_crontabs() {
  find /etc/crontab /etc/cron.d /var/spool/cron -type f -print0 2>/dev/null | sort -z \
    | xargs -0 -r sha256sum
}
before=$(machine_crontabs)
trap 'stop_daemon; rm -rf "$work"' EXIT
# The pid and mount namespaces of each run, and what was wrong with what its
# daemon saw, looked at from outside while it ran (nothing, if all was well).
namespaces=()
views=()

# A TZ in which the local time is now hours_ahead hours ahead of UTC (the
# window of an hour around that local time is checks.sh's window_around).
zone_ahead() { printf 'VLX%+d' "$(( -$1 ))"; }

# One run of the daemon with the crontabs made by the function given, until
# every mark it waits for is there (or 20 s), then gone again.
run_cron() {
  local setup=$1 clock=$2
  shift 2
  rm -rf "$work/root" "$work/out"
  mkdir -p "$work/root/cron.d" "$work/root/spool" "$work/out" "$work/bin"
  chmod 1730 "$work/root/spool"
  chgrp crontab "$work/root/spool"
  printf 'SHELL=/bin/sh\nPATH=/usr/bin:/bin\n' >"$work/root/crontab"
  ln -sf "$vorlix" "$work/bin/Vorlix"
  mkdir -p "$work/root/sbin"
  printf '#!/bin/sh\ncat >%s/out/mail\n' "$work" >"$work/root/sbin/sendmail"
  chmod +x "$work/root/sbin/sendmail"
  "$setup"
  local faked=()
  [ -z "$clock" ] || faked=(env LD_PRELOAD="$libfaketime" FAKETIME="@$clock")
  # A /dev/shm of its own too, where libfaketime keeps its state. /usr/sbin
  # is the machine's with the test's sendmail laid over it, read-only.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  in_private_mounts --kill-child --pid --fork --mount-proc "/run /dev/shm" \
    sh -c 'mount --bind "$1/crontab" /etc/crontab && mount --bind "$1/cron.d" /etc/cron.d \
           && mount --bind "$1/spool" /var/spool/cron/crontabs && mount --bind "$2" /usr/local/bin \
           && mount -t overlay overlay -o "lowerdir=$1/sbin:/usr/sbin" /usr/sbin \
           && shift 2 && exec "$@" cron -f' \
    - "$work/root" "$work/bin" "${faked[@]}" >"$work/cron.log" 2>&1 &
  daemon=$!
  # The first process of the namespaces: unshare's one child, cron in the end.
  local waited=0 mark inside=""
  while [ -z "$inside" ] && [ $waited -lt 50 ]; do
    inside=$(pgrep -P "$daemon") || { sleep 0.1; waited=$((waited + 1)); }
  done
  [ -z "$inside" ] || namespaces+=("$(readlink "/proc/$inside/ns/pid")" "$(readlink "/proc/$inside/ns/mnt")")
  waited=0
  while [ $waited -lt 200 ]; do
    for mark in "$@"; do [ -e "$work/out/$mark" ] || break; done
    [ -e "$work/out/$mark" ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  # Time for a job that should not have made its mark to make it.
  sleep 1
  views+=("$(daemon_view "$inside" "$clock")")
  stop_daemon
}
daemon_view() {
  # daemon_view PID CLOCK: what is wrong with the mounts that the daemon PID
  # sees, through its /proc/PID/root, and with libfaketime's state there.
  local root=/proc/$1/root folder
  if [ -z "$1" ] || [ ! -d "$root/etc" ]; then echo "no daemon ran"; return; fi
  for folder in /run /dev/shm; do
    [ "$(stat -c %d "$root$folder")" != "$(stat -c %d "$folder")" ] || echo "its $folder is the machine's"
  done
  [ "$(stat -L -c %d:%i "$root/etc/crontab")" = "$(stat -c %d:%i "$work/root/crontab")" ] \
    || echo "its /etc/crontab is not the test's"
  [ "$(stat -L -c %d:%i "$root/usr/local/bin")" = "$(stat -c %d:%i "$work/bin")" ] \
    || echo "its /usr/local/bin is not the test's"
  cmp -s "$root/usr/sbin/sendmail" "$work/root/sbin/sendmail" || echo "its sendmail is not the test's"
  [ -x "$root/usr/sbin/cron" ] || echo "it has no /usr/sbin/cron"
  # libfaketime keeps a semaphore and a shared memory object named after its
  # process in /dev/shm: in the daemon's own, which goes with its namespace.
  [ -z "$2" ] || compgen -G "$root/dev/shm/*faketime_sem_*" >/dev/null \
    || echo "libfaketime keeps nothing in its /dev/shm"
}
saw() {
  # saw NAME: the exit code that the job wrote it saw.
  cat "$work/out/$1" 2>/dev/null || true
}

# @reboot lines: each answer, and a TZ= line that moves the window.
reboot_lines() {
  local out=$work/out
  cat >"$work/root/cron.d/vorlix" <<EOF
MAILTO=""
PATH=$work/bin:/usr/bin:/bin
@reboot root Vorlix 00:00 23:59 >/dev/null; echo \$? >$out/inside
@reboot root Vorlix 23:59 00:00 >/dev/null; echo \$? >$out/outside
@reboot root Vorlix 10:00 >/dev/null; echo \$? >$out/count
@reboot root Vorlix 9:30 10:00 >/dev/null; echo \$? >$out/number
@reboot root Vorlix 00:00 23:59 >/dev/null && touch $out/inside-ran
@reboot root Vorlix 23:59 00:00 >/dev/null && touch $out/outside-ran
@reboot root Vorlix $(window_around 9) >/dev/null; echo \$? >$out/no-zone
EOF
  cat >"$work/root/cron.d/vorlix-zone" <<EOF
MAILTO=""
PATH=$work/bin:/usr/bin:/bin
TZ=$(zone_ahead 9)
@reboot root Vorlix $(window_around 9) >/dev/null; echo \$? >$out/zone
EOF
  chmod 0644 "$work/root/cron.d/"*
}
run_cron reboot_lines "" inside outside count number inside-ran no-zone zone
while read -r name code; do
  equal "cron: a job with the window $name sees exit code $code" "$code" "$(saw "$name")"
done <<EOF
inside 0
outside 2
count 3
number 1
EOF
present "cron: the job of a window that holds now runs" "$work/out/inside-ran"
absent "cron: the job of a window that does not hold now does not run" "$work/out/outside-ran"
equal "cron: a TZ= line reaches the job and moves its window into that zone" 0 "$(saw zone)"
equal "cron: ... which, without that line, is outside it" 2 "$(saw no-zone)"

# The README's crontab block, on the daemon's own schedule: the lines of its
# fenced block, as printed.
# shellcheck disable=SC2016 # the fences are backticks, not a command
sed -n '/^```crontab$/,/^```$/p' "$readme" | sed '1d;$d' >"$work/readme-crontab"
holds "the README has a crontab block with a */10 line that calls Vorlix" '^\*/10 \* \* \* \* .*Vorlix ' \
  "$work/readme-crontab"
window=$(sed -n -E 's/^\*\/10 .*Vorlix ([0-9:]+) ([0-9:]+).*/\1 \2/p' "$work/readme-crontab")
# The daemon's clock: two seconds before the next tenth minute.
tick=$(( ($(date +%s) / 600 + 1) * 600 - 2 ))
clock=$(date -d "@$tick" '+%Y-%m-%d %H:%M:%S')
# A zone in which now is one hour into the window, and one in which it is
# one hour past its end.
zone_at() {
  # zone_at HH:MM: a TZ in which the local time is now HH:MM.
  local hour=${1%:*} minute=${1#*:}
  local offset=$(( ($(date -u +%s) / 60 % 1440 - (10#$hour * 60 + 10#$minute) + 2160) % 1440 - 720 ))
  printf 'VLX%s%02d:%02d' "$([ $offset -lt 0 ] && echo - || echo +)" $(( ${offset#-} / 60 )) $(( ${offset#-} % 60 ))
}
begin=${window% *}
end=${window#* }
inside_at=$(printf '%02d:%s' $(( (10#${begin%:*} + 1) % 24 )) "${begin#*:}")
outside_at=$(printf '%02d:%s' $(( (10#${end%:*} + 1) % 24 )) "${end#*:}")
printf '#!/bin/sh\ntouch %s/out/sync-mail-ran\n' "$work" >"$work/bin/sync-mail"
chmod +x "$work/bin/sync-mail"
# The test's own lines mail nothing; the README's block comes last, as
# printed, below the TZ= line that the README tells of.
readme_crontab() {
  {
    printf '@reboot touch %s/out/started\n*/10 * * * * touch %s/out/ticked\nTZ=%s\n' "$work" "$work" "$zone"
    cat "$work/readme-crontab"
  } >"$work/root/spool/root"
  chmod 0600 "$work/root/spool/root"
  chgrp crontab "$work/root/spool/root"
}
if [ -n "$window" ]; then
  zone=$(zone_at "$inside_at")
  run_cron readme_crontab "$clock" started ticked
  present "cron: the README's block runs its job at the tick, inside its window ($window), from /usr/local/bin" \
    "$work/out/ticked" "$work/out/sync-mail-ran"
  absent "cron: ... and mails nothing" "$work/out/mail"
  zone=$(zone_at "$outside_at")
  run_cron readme_crontab "$clock" started ticked
  present "cron: the README's block ticks outside its window" "$work/out/ticked"
  absent "cron: ... and does not run its job" "$work/out/sync-mail-ran"
  absent "cron: ... and mails nothing" "$work/out/mail"
  # A TZ that names no zone, as a typo would: Vorlix's report is mailed.
  zone=Europe/Berln
  run_cron readme_crontab "$clock" started ticked mail
  absent "cron: the README's block does not run its job when Vorlix fails" "$work/out/sync-mail-ran"
  holds "cron: ... and mails Vorlix's report" "The time zone 'Europe/Berln' in TZ is not known" "$work/out/mail"
fi

# Nothing of the machine's was read or changed, nothing is left running or mounted.
mismatches=$(printf '%s\n' "${views[@]}" | sort -u | sed '/^$/d' | tr '\n' ';')
check "cron: each daemon had a /run and a /dev/shm of its own, libfaketime's state in it, the test's crontabs, /usr/local/bin and sendmail${mismatches:+ (what was wrong: $mismatches)}" \
  test -z "$mismatches"
check "the machine's crontabs are as they were" test "$(machine_crontabs)" = "$before"
# The daemons' mounts live in their mount namespaces, and go with the last
# process in them; a namespace takes a moment to go once its unshare is killed.
in_namespaces() {
  # The processes in any of them, one a line.
  [ ${#namespaces[@]} -gt 0 ] || return 0
  find /proc/[0-9]*/ns -maxdepth 1 \( -name pid -o -name mnt \) -printf '%l %h\n' 2>/dev/null \
    | grep -F -f <(printf '%s \n' "${namespaces[@]}") | cut -d/ -f3 | sort -u || true
}
left=$(in_namespaces)
for _ in $(seq 50); do
  [ -n "$left" ] || break
  sleep 0.1
  left=$(in_namespaces)
done
equal "cron: the pid and mount namespace of each daemon were seen" 8 "${#namespaces[@]}"
check "no process is left in the daemons' pid and mount namespaces, so none of their mounts${left:+ (left: $(ps -o pid=,args= -p "${left//$'\n'/,}" 2>/dev/null | tr '\n' ';'))}" \
  test -z "$left"

finish cron
