#!/bin/sh
# Runs each example program twice against one test node, started fresh on a free port,
# printing what the examples printed: a user runs an example again and again against the
# same node, so the second run must pass as the first did. Fails when a run fails or the
# node does not get ready. When typed_read_example and example are both given, it also
# points typed_read_example at example's device, whose "temperature" is FLOAT where
# typed_read_example writes a DOUBLE: that run must exit with status 1 and print the
# node's refusal. The install test runs the installed examples through it too.
#   run_examples.sh <orvex_test_node> <example program>...
set -eu
node=$1
shift
work=$(mktemp -d)
node_pid=
stop_node() {
    if [ -n "$node_pid" ]; then
        kill "$node_pid" 2>/dev/null || true
        wait "$node_pid" 2>/dev/null || true
        node_pid=
    fi
}
trap 'stop_node; rm -rf "$work"' EXIT

# A log made before the node starts: the shell opens it in the node's process, maybe only
# after the loop below has begun to read it.
log=$work/node.log
: >"$log"
"$node" --port 0 >>"$log" 2>&1 &
node_pid=$!
# The node prints "ready <port>" once it accepts connections.
port=
for _ in $(seq 200); do
    port=$(awk '/^ready/ { print $2 }' "$log")
    [ -n "$port" ] && break
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "the test node did not get ready"
    cat "$log"
    exit 1
fi

status=0
typed_read=
example=
for program in "$@"; do
    name=$(basename "$program")
    case $name in
        typed_read_example) typed_read=$program ;;
        example) example=$program ;;
    esac
    for run in 1 2; do
        if "$program" 127.0.0.1 "$port" >"$work/out" 2>&1; then
            cat "$work/out"
            echo "$name (run $run): passed"
        else
            rc=$?
            cat "$work/out"
            echo "$name (run $run): failed with status $rc"
            status=1
        fi
    done
done

if [ -n "$typed_read" ] && [ -n "$example" ]; then
    # The refusal as the node words it; the example prints it behind its own name.
    refusal="data type of root.demo.wf01.wt01.temperature is FLOAT, not DOUBLE"
    rc=0
    "$typed_read" 127.0.0.1 "$port" root.demo.wf01.wt01 >"$work/out" 2>&1 || rc=$?
    cat "$work/out"
    if [ "$rc" -eq 1 ] && grep -q "^typed_read_example failed: .*$refusal" "$work/out"; then
        echo "typed_read_example on a device of other types: refused, status 1, as it should"
    else
        echo "typed_read_example on a device of other types: status $rc," \
            "not 1 with \"$refusal\""
        status=1
    fi
fi
exit $status
