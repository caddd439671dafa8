# Sourced by the release checks, from the top of the tree: result and finish
# (tests/checks.sh), a scratch folder that goes at the end, and
#
#   trial                   --allow-uncommitted where this tree has changes that
#                           are not committed (a developer's trial), else nothing
source tests/checks.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trial=()
[ -z "$(git status --porcelain --untracked-files=normal)" ] || trial=(--allow-uncommitted)
