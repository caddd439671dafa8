#!/usr/bin/env bash
# tests/checks_test.sh: each assertion of tests/checks.sh passes on what it
# asserts and fails on the opposite, and on an input that is missing: a
# file, a folder, a command's output, an exit code of 0 where another is
# wanted. Exits 1 when any case gives the other verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'alpha\nbeta\n' >"$scratch/ab"
printf 'alpha\nbeta\n' >"$scratch/ab2"
printf 'gamma\n' >"$scratch/g"

# verdict ok|FAILED ASSERTION ARGUMENT...: the assertion, run in a shell of
# its own, gives that verdict in the first line it prints.
wrong=0
verdict() {
  local wanted=$1 got
  shift
  got=$(bash -c 'source "$1" && shift && "$@"' - "$here/checks.sh" "$@" 2>&1 | sed -n 1p | cut -d : -f 1)
  if [ "$got" != "$wanted" ]; then
    echo "WRONG: $* gave '$got', not '$wanted'"
    wrong=$((wrong + 1))
  fi
}
missing=$scratch/missing
while read -r wanted assertion; do
  eval "verdict $wanted $assertion"
done <<EOF
ok      check it true
FAILED  check it false
ok      refuses it 3 sh -c 'exit 3'
FAILED  refuses it 3 sh -c 'exit 1'
FAILED  refuses it 0 true
FAILED  refuses it 1 grep -q alpha "$missing"
ok      absent it "$missing"
FAILED  absent it "$scratch/ab"
FAILED  absent it "$missing/below"
ok      present it "$scratch/ab" "$scratch/g"
FAILED  present it "$scratch/ab" "$missing"
FAILED  present it
ok      holds it '^beta$' "$scratch/ab" "$scratch/ab2"
FAILED  holds it '^beta$' "$scratch/ab" "$scratch/g"
FAILED  holds it '^beta$' "$missing"
FAILED  holds it '^beta$'
ok      lacks it '^beta$' "$scratch/g"
FAILED  lacks it '^beta$' "$scratch/g" "$scratch/ab"
FAILED  lacks it '^beta$' "$missing"
FAILED  lacks it '^beta$'
ok      same it "$scratch/ab" "$scratch/ab2"
FAILED  same it "$scratch/ab" "$scratch/g"
FAILED  same it "$missing" "$missing"
ok      equal it alpha alpha
FAILED  equal it alpha beta
FAILED  equal it '' ''
FAILED  cannot it 'no such device here'
EOF
if [ "$wrong" -gt 0 ]; then
  echo "checks.sh: $wrong assertions gave the wrong verdict"
  exit 1
fi
echo "checks.sh: every assertion gave its verdict"
