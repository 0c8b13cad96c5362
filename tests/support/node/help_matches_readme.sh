#!/bin/sh
# The README shows the test node's --help text: every line the program prints appears in
# the README as it is, so that the two cannot drift apart.
#   help_matches_readme.sh <orvex_test_node> <README.md>
set -eu
node=$1
readme=$2
help=$("$node" --help)
printf '%s\n' "$help" | grep -q '^usage: orvex_test_node' || { echo "no usage line"; exit 1; }
status=0
printf '%s\n' "$help" | while IFS= read -r line; do
    [ -z "$line" ] && continue
    if ! grep -qxF -- "$line" "$readme"; then
        echo "the README lacks this line of orvex_test_node --help: $line"
        exit 1
    fi
done || status=1
exit $status
