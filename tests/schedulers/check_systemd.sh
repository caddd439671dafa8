#!/usr/bin/env bash
# tests/schedulers/check_systemd.sh BUILD EXAMPLES ROOT: a booted systemd runs
# Vorlix as the README's systemd examples do, from the .deb of the build
# tree BUILD, made with its CPack configuration.
#
# ROOT is a minimal Debian 12 with systemd, made by mmdebstrap once and kept
# (in the build tree); it is booted with systemd-nspawn as a read-only tree
# under a throwaway overlay, so it stays as it was made. Inside, a runner
# unit installs that package with dpkg -i (so that /usr/bin/Vorlix is
# where the examples say), starts one service for each way an ExecCondition
# can end, the example vorlix-backup.service as it is and made to meet each
# answer and failure of Vorlix, a unit with Environment=TZ=, and two timers
# that drive a service inside and one outside its window for a few ticks,
# writes what systemctl said into a bound folder, and powers off. Exits 77
# (skipped) where the machine cannot run it.
set -euo pipefail
build=$(realpath "$1")
examples=$(realpath "$2")
root=$3
source "$(dirname "$0")/../checks.sh"
needs ROOT systemd-nspawn mmdebstrap "for a booted systemd in a container"

work=$(mktemp -d)
machine=vorlix-test-$$
# The container's init carries this in its environment, so that a process
# of the container that outlives systemd-nspawn can be found.
mark=VORLIX_TEST_MACHINE=$machine
# systemd-nspawn's own pid, while it runs.
nspawn=""
# What nspawn leaves behind, its runtime folder and empty cgroups, is taken
# away again where it was not there before.
leftovers() {
  find /run/systemd/nspawn /sys/fs/cgroup/*/payload /sys/fs/cgroup/*/supervisor -depth -type d 2>/dev/null || true
}
before=$(leftovers)
remove_leftovers() {
  local folder
  while read -r folder; do
    if [ -n "$folder" ] && ! grep -qxF -e "$folder" <<<"$before"; then rmdir "$folder" 2>/dev/null || true; fi
  done < <(leftovers)
}
cleanup() {
  # SIGTERM asks nspawn to power the container off; SIGKILL after 10 s.
  [ -z "$nspawn" ] || stop_child "$nspawn"
  nspawn=""
  rm -rf "$work"
  remove_leftovers
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# The root, once: a tree that is only ever whole (made beside, then moved).
if [ ! -x "$root/lib/systemd/systemd" ]; then
  rm -rf "$root.new"
  mkdir -p "$(dirname "$root")"
  if ! mmdebstrap --variant=essential --include=systemd,tzdata bookworm "$root.new" >"$work/mmdebstrap.log" 2>&1; then
    rm -rf "$root.new"
    tail -n 5 "$work/mmdebstrap.log"
    # Only an archive out of reach is a machine without the tool; any other
    # failure of mmdebstrap is the test's.
    if grep -qE "Could not resolve|Temporary failure resolving|Unable to connect|Could not connect|Failed to fetch" \
         "$work/mmdebstrap.log"; then
      echo "missing tool: a Debian root (mmdebstrap could not reach Debian's archive)"
      exit 77
    fi
    result failed "mmdebstrap makes the container's root"
    finish systemd
  fi
  rm -rf "$root"
  mv "$root.new" "$root"
fi

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; result failed "cpack made no .deb"; finish systemd; }
deb=$(echo "$work"/package/*.deb)

# A window of an hour around now in a zone nine hours ahead of UTC.
window=$(window_around 9)
# Whether the README's backup window, 01:00 to 05:00 UTC (the root's zone),
# holds now: asked of Vorlix on this machine, at the same minute.
backup_expected=skipped
if TZ=UTC0 "$build/Vorlix" 01:00 05:00 >/dev/null 2>&1; then backup_expected=ran; fi

units=$work/units
mkdir -p "$units/multi-user.target.wants" "$work/results" "$work/test"
cp "$deb" "$work/test/vorlix.deb"
cp "$examples/vorlix-backup.service" "$examples/vorlix-backup.timer" "$units/"
case_unit() {
  # case_unit NAME CONDITION [Environment line]: a oneshot whose start marks the results.
  cat >"$units/vorlix-case-$1.service" <<EOF
[Service]
Type=oneshot
${3:-}
ExecCondition=$2
ExecStart=/bin/touch /results/ran-$1
EOF
}
case_unit inside "/usr/bin/Vorlix 00:00 23:59"
case_unit outside "/usr/bin/Vorlix 23:59 00:00"
case_unit count "/usr/bin/Vorlix 10:00"
case_unit number "/usr/bin/Vorlix 9:30 10:00"
case_unit exit255 "/bin/sh -c 'exit 255'"
case_unit crash "/bin/sh -c 'kill -SEGV \$\$\$\$'"
case_unit zone "/usr/bin/Vorlix $window" "Environment=TZ=VLX-9"
case_unit no-zone "/usr/bin/Vorlix $window"
for side in inside outside; do
  window_of=$([ $side = inside ] && echo "00:00 23:59" || echo "23:59 00:00")
  cat >"$units/vorlix-tick-$side.service" <<EOF
[Service]
Type=oneshot
ExecCondition=/usr/bin/Vorlix $window_of
ExecStart=/bin/sh -c 'echo tick >>/results/ticks-$side'
EOF
  cat >"$units/vorlix-tick-$side.timer" <<EOF
[Timer]
OnActiveSec=1s
OnUnitActiveSec=2s
AccuracySec=100ms
EOF
done
# The example made to meet each answer and failure: its ExecCondition with
# another window, a program that crashes or none, and an ExecStart that marks
# the results.
printf '#!/bin/sh\nkill -SEGV $$\n' >"$work/test/crash"
chmod +x "$work/test/crash"
example_unit() {
  # example_unit NAME COMMAND: the example, calling COMMAND instead of Vorlix 01:00 05:00.
  sed -e "s|/usr/bin/Vorlix 01:00 05:00|$2|" -e "s|^ExecStart=.*|ExecStart=/bin/touch /results/ran-example-$1|" \
    "$examples/vorlix-backup.service" >"$units/vorlix-example-$1.service"
  holds "the example's unit for $1 calls $2" "^ExecCondition=.*'$2;" "$units/vorlix-example-$1.service"
}
example_unit inside "/usr/bin/Vorlix 00:00 23:59"
example_unit outside "/usr/bin/Vorlix 23:59 00:00"
example_unit count "/usr/bin/Vorlix 10:00"
example_unit number "/usr/bin/Vorlix 9:30 10:00"
example_unit crash "/vorlix-test/crash 01:00 05:00"
example_unit missing "/usr/bin/Vorlix-missing 01:00 05:00"
examples_cases=""
for name in inside outside count number crash missing; do examples_cases+=" example-$name"; done
cases="inside outside count number exit255 crash zone no-zone"
after=""
for name in $cases; do after+=" vorlix-case-$name.service"; done
for name in $examples_cases; do after+=" vorlix-$name.service"; done
cat >"$units/vorlix-runner.service" <<EOF
[Unit]
Description=Runs the Vorlix scheduler cases, then powers off
# Referenced, so that a skipped oneshot stays loaded for systemctl show.
After=$after vorlix-backup.service vorlix-tick-inside.service vorlix-tick-outside.service

[Service]
Type=oneshot
ExecStart=/bin/sh /vorlix-test/run.sh
EOF
ln -s ../vorlix-runner.service "$units/multi-user.target.wants/vorlix-runner.service"
cat >"$work/test/run.sh" <<EOF
#!/bin/sh
out=/results
dpkg -i /vorlix-test/vorlix.deb >\$out/dpkg.log 2>&1; echo \$? >\$out/dpkg
command -v Vorlix >\$out/where
printf '#!/bin/sh\\ntouch /results/ran-backup\\n' >/usr/local/bin/backup
chmod +x /usr/local/bin/backup
for name in $cases backup $examples_cases; do
  case \$name in
    backup) unit=vorlix-backup.service ;;
    example-*) unit=vorlix-\$name.service ;;
    *) unit=vorlix-case-\$name.service ;;
  esac
  systemctl start \$unit; code=\$?
  ran=skipped; [ -e \$out/ran-\$name ] && ran=ran
  echo "\$name \$code \$(systemctl show -P Result \$unit) \$(systemctl is-failed \$unit) \$ran" >>\$out/table
done
systemctl start vorlix-backup.timer
systemctl show -P NextElapseUSecRealtime vorlix-backup.timer >\$out/backup-timer-next
systemctl is-active vorlix-backup.timer >\$out/backup-timer-active
systemctl start vorlix-tick-inside.timer vorlix-tick-outside.timer
sleep 8
systemctl stop vorlix-tick-inside.timer vorlix-tick-outside.timer
for unit in vorlix-tick-inside.timer vorlix-tick-outside.timer vorlix-tick-inside.service vorlix-tick-outside.service; do
  echo "\$unit \$(systemctl is-failed \$unit)" >>\$out/ticks-state
done
journalctl -b -u vorlix-case-outside.service -o cat >\$out/journal-outside 2>&1
journalctl -b -u vorlix-example-number.service -o cat >\$out/journal-example-number 2>&1
journalctl -b -u vorlix-example-missing.service -o cat >\$out/journal-example-missing 2>&1
systemctl status vorlix-case-outside.service >\$out/status-outside 2>&1
systemctl status vorlix-case-exit255.service >\$out/status-exit255 2>&1
echo done >\$out/done
systemctl poweroff
EOF

# nspawn is this shell's own child, so that its pid is the one to stop (on
# a kill of the check too); the time limit is kept here.
started=$(date +%s)
systemd-nspawn -q -D "$root" --volatile=overlay -b --register=no --keep-unit --private-network \
  --machine="$machine" --bind="$work/results:/results" --bind-ro="$work/test:/vorlix-test" \
  --bind-ro="$units:/usr/local/lib/systemd/system" --setenv=SYSTEMD_COLORS=0 --setenv="$mark" \
  >"$work/nspawn.log" 2>&1 </dev/null &
nspawn=$!
wait_within 120 "$nspawn" || { echo "the container still ran after 120 s: stopped"; stop_child "$nspawn"; }
nspawn=""
echo "booted, ran the cases and powered off in $(( $(date +%s) - started )) s"
present "the booted systemd ran the cases" "$work/results/done"
if [ ! -e "$work/results/done" ]; then
  tail -n 20 "$work/nspawn.log"
  cat "$work/results/"* 2>/dev/null | head -40
else
  equal "dpkg -i installs the package" 0 "$(cat "$work/results/dpkg")"
  equal "dpkg -i puts Vorlix in /usr/bin" /usr/bin/Vorlix "$(cat "$work/results/where")"
  # name | systemctl start's code | Result | is-failed | whether ExecStart ran
  while read -r want; do
    equal "systemd: ${want%% *}" "$want" "$(grep -m 1 "^${want%% *} " "$work/results/table")"
  done <<EOF
inside 0 success inactive ran
outside 0 exec-condition inactive skipped
count 0 exec-condition inactive skipped
number 0 exec-condition inactive skipped
exit255 1 exit-code failed skipped
crash 1 signal failed skipped
zone 0 success inactive ran
no-zone 0 exec-condition inactive skipped
backup 0 $([ $backup_expected = ran ] && echo success || echo exec-condition) inactive $backup_expected
example-inside 0 success inactive ran
example-outside 0 exec-condition inactive skipped
example-count 1 exit-code failed skipped
example-number 1 exit-code failed skipped
example-crash 1 exit-code failed skipped
example-missing 1 exit-code failed skipped
EOF
  holds "systemd: a skip is told in the journal and in systemctl status as exec-condition" \
    "exec-condition" "$work/results/journal-outside" "$work/results/status-outside"
  holds "systemd: the example's failed start keeps Vorlix's report in the journal" \
    "is not a valid integer value" "$work/results/journal-example-number"
  holds "systemd: ... and its own reason" "Vorlix failed \(exit code 1\)" "$work/results/journal-example-number"
  holds "systemd: a missing program is the example's failure too" "Vorlix failed \(exit code 127\)" \
    "$work/results/journal-example-missing"
  echo "    journal of a skipped unit: $(grep -m 1 exec-condition "$work/results/journal-outside")"
  echo "    status of a skipped unit: $(grep -m 1 -i "condition" "$work/results/status-outside" | sed 's/^ *//')"
  echo "    status of a failed one: $(grep -m 1 "Active:" "$work/results/status-exit255" | sed 's/^ *//')"
  equal "systemd: the example timer is active" active "$(cat "$work/results/backup-timer-active")"
  holds "systemd: the example timer has a next start" . "$work/results/backup-timer-next"
  inside=0 outside=0
  [ ! -f "$work/results/ticks-inside" ] || inside=$(wc -l <"$work/results/ticks-inside")
  [ ! -f "$work/results/ticks-outside" ] || outside=$(wc -l <"$work/results/ticks-outside")
  check "systemd: a timer ran the inside service at least 3 times ($inside)" test "$inside" -ge 3
  equal "systemd: a timer never ran the outside service" 0 "$outside"
  lacks "systemd: neither timer nor service ended failed" " failed$" "$work/results/ticks-state"
fi

# Nothing of the container is left.
remove_leftovers
check "nspawn's runtime folders and cgroups are as they were (left: $(comm -13 <(echo "$before") <(leftovers) | tr '\n' ' '))" \
  test "$(leftovers)" = "$before"
refuses "no nspawn of the test is left" 1 pgrep -f "systemd-nspawn.*$machine"
# The container's mounts are in its own namespace, which lasts as long as a
# process of it: none is left.
marked=()
for environment in /proc/[0-9]*/environ; do
  grep -qzxF -e "$mark" "$environment" 2>/dev/null && marked+=("$(basename "$(dirname "$environment")")")
done
equal "no process of the container is left$([ ${#marked[@]} = 0 ] || ps -o pid=,args= -p "${marked[*]}" | tr '\n' ';')" \
  0 "${#marked[@]}"

finish systemd
