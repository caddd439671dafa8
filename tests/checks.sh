# Sourced by the test scripts that report a list of checks:
#
#   result ok|failed WHAT   one line for a check, "ok: WHAT" or "FAILED: WHAT"
#   finish NAME             the summary line; exits 1 if any check failed
failures=0
result() {
  if [ "$1" = ok ]; then echo "ok: $2"; else echo "FAILED: $2"; failures=$((failures + 1)); fi
}
finish() {
  echo
  if [ $failures -gt 0 ]; then
    echo "$1: $failures checks failed"
    exit 1
  fi
  echo "$1: every check passed"
}
