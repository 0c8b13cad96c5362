#!/bin/sh
# A command line the test node cannot take fails with status 2 and names what was wrong
# before the usage, on standard error; nothing goes to standard output.
#   usage_names_the_fault.sh <orvex_test_node>
set -eu
node=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# expect <first line of standard error> <arguments...>
expect() {
    want=$1
    shift
    rc=0
    "$node" "$@" >"$work/out" 2>"$work/err" || rc=$?
    if [ "$rc" -ne 2 ]; then
        echo "orvex_test_node $*: exit status $rc, not 2"
        status=1
    fi
    if [ "$(head -n 1 "$work/err")" != "$want" ]; then
        echo "orvex_test_node $*: first line '$(head -n 1 "$work/err")', not '$want'"
        status=1
    fi
    if ! grep -q '^usage: orvex_test_node' "$work/err"; then
        echo "orvex_test_node $*: no usage line on standard error"
        status=1
    fi
    if [ -s "$work/out" ]; then
        echo "orvex_test_node $*: wrote to standard output"
        status=1
    fi
}

expect "orvex_test_node: unknown option '--bogus'" --bogus
expect "orvex_test_node: unknown option 'extra'" --port 0 extra
expect "orvex_test_node: option --port needs a value" --port
expect "orvex_test_node: option --port takes 0 to 65535, not '70000'" --port 70000
expect "orvex_test_node: option --nodes takes 1 to 3, not 'x'" --nodes x
expect "orvex_test_node: option --password needs a value" --user me --password
exit $status
