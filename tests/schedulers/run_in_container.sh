#!/bin/sh
# tests/schedulers/run_in_container.sh CASE...: run by a unit in the booted
# container, whose minimal Debian has no Python: what a user of systemd
# types. Installs the .deb (so that /usr/bin/Vorlix is where the examples
# say), starts each CASE's unit and writes a line of what systemctl said,
# drives the two tick timers for a few ticks, keeps the journal and status
# that the test reads, then powers off. Everything goes to /results.
out=/results
dpkg -i /vorlix-test/vorlix.deb >$out/dpkg.log 2>&1; echo $? >$out/dpkg
command -v Vorlix >$out/where
printf '#!/bin/sh\ntouch /results/ran-backup\n' >/usr/local/bin/backup
chmod +x /usr/local/bin/backup
for name in "$@"; do
  case $name in
    backup) unit=vorlix-backup.service ;;
    example-*) unit=vorlix-$name.service ;;
    *) unit=vorlix-case-$name.service ;;
  esac
  systemctl start "$unit"; code=$?
  ran=skipped; [ -e "$out/ran-$name" ] && ran=ran
  echo "$name $code $(systemctl show -P Result "$unit") $(systemctl is-failed "$unit") $ran" >>$out/table
done
systemctl start vorlix-backup.timer
systemctl show -P NextElapseUSecRealtime vorlix-backup.timer >$out/backup-timer-next
systemctl is-active vorlix-backup.timer >$out/backup-timer-active
systemctl start vorlix-tick-inside.timer vorlix-tick-outside.timer
sleep 8
systemctl stop vorlix-tick-inside.timer vorlix-tick-outside.timer
for unit in vorlix-tick-inside.timer vorlix-tick-outside.timer vorlix-tick-inside.service vorlix-tick-outside.service; do
  echo "$unit $(systemctl is-failed $unit)" >>$out/ticks-state
done
journalctl -b -u vorlix-case-outside.service -o cat >$out/journal-outside 2>&1
journalctl -b -u vorlix-example-number.service -o cat >$out/journal-example-number 2>&1
journalctl -b -u vorlix-example-missing.service -o cat >$out/journal-example-missing 2>&1
systemctl status vorlix-case-outside.service >$out/status-outside 2>&1
systemctl status vorlix-case-exit255.service >$out/status-exit255 2>&1
echo "done" >$out/done
systemctl poweroff
