# Sourced by the test scripts that report a list of checks:
#
#   result ok|failed WHAT   one line for a check, "ok: WHAT" or "FAILED: WHAT"
#   finish NAME             the summary line; exits 1 if any check failed
#   needs ROOT|TOOL... WHY  exits 77 (ctest: skipped), naming what is missing,
#                           unless the process is root (ROOT) and every TOOL is there
failures=0
needs() {
  local what
  for what in "${@:1:$#-1}"; do
    if [ "$what" = ROOT ]; then
      [ "$(id -u)" = 0 ] || { echo "missing tool: root, ${*: -1}"; exit 77; }
    else
      command -v "$what" >/dev/null || { echo "missing tool: $what, ${*: -1}"; exit 77; }
    fi
  done
}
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
