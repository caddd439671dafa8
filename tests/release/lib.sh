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
if ! PYTHONPATH=$PWD/scripts /usr/bin/python3 -B -c '
import sys, tempfile
from vorlix_release import tree
with tempfile.TemporaryDirectory() as work:
    sys.exit(1 if tree.changes(".", work) else 0)' 2>/dev/null; then
  trial=(--allow-uncommitted)
fi
