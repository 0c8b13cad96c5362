#!/bin/sh
# Runs each example program against a test node of its own, started fresh on a free port,
# printing what the example printed, and fails when an example fails or the node does not
# get ready. The install test runs the installed examples through it too.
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

status=0
for example in "$@"; do
    name=$(basename "$example")
    # A log of its own for each node, made before the node starts: the shell opens it in
    # the node's process, maybe only after the loop below has begun to read it.
    log=$work/$name.node.log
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
        echo "$name: the test node did not get ready"
        cat "$log"
        status=1
    elif "$example" 127.0.0.1 "$port" >"$work/$name.out" 2>&1; then
        cat "$work/$name.out"
        echo "$name: passed"
    else
        cat "$work/$name.out"
        echo "$name: failed"
        status=1
    fi
    stop_node
done
exit $status
