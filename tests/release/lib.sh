# shellcheck shell=bash disable=SC2034
# (trial is for the scripts that source this file.)
# Sourced by the release checks, from the top of the tree: result and finish
# (tests/checks.sh), a scratch folder that goes at the end, and
#
#   trial                   --allow-uncommitted where this tree is not its
#                           commit (a developer's trial), as the release judges
#                           it, else nothing
source tests/checks.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trial=()
# 1: the tree has changes; any other failure is one of judging it, which
# must not pass for a trial.
judged=0
PYTHONPATH=$PWD/scripts /usr/bin/python3 -B -c '
import sys, tempfile
try:
    from vorlix_release import tree
    with tempfile.TemporaryDirectory() as work:
        found = tree.changes(".", work)
except Exception as error:
    print("%s: %s" % (type(error).__name__, error), file=sys.stderr)
    sys.exit(2)
sys.exit(1 if found else 0)' 2>"$scratch/tree.judged" || judged=$?
case $judged in
  0) ;;
  1) trial=(--allow-uncommitted) ;;
  *)
    result failed "the tree is judged as the release judges it"
    shown "$scratch/tree.judged"
    finish "$(basename "$0" .sh)"
    ;;
esac
