# Sourced by the release checks: a scratch folder that goes at the end, the
# count of failed checks, and how a check reports.
#
#   result ok|failed WHAT   one line for a check, "ok: WHAT" or "FAILED: WHAT"
#   finish NAME             the summary line; exits 1 if any check failed
#   trial                   --allow-uncommitted where this tree has changes that
#                           are not committed (a developer's trial), else nothing
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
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
trial=()
[ -z "$(git status --porcelain --untracked-files=normal)" ] || trial=(--allow-uncommitted)
