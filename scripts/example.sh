#!/usr/bin/env bash
# Builds the library, starts a local test node, runs an example program against it and
# stops the node again, also when the example fails.
#   bash scripts/example.sh [port] [program]   (default port 6667, program example; the
#                                              others: typed_read_example, pool_example,
#                                              table_example, template_example,
#                                              batch_writer, c_example)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

port=${1:-6667}
program=${2:-example}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target "$program" orvex_test_node >/dev/null

log=$(mktemp)
node_pid=
stop_node() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap stop_node EXIT

./build/tests/orvex_test_node --port "$port" >"$log" 2>&1 &
node_pid=$!

# The node prints "ready <port>" once it accepts connections.
for _ in $(seq 100); do
  grep -q '^ready' "$log" && break
  if ! kill -0 "$node_pid" 2>/dev/null; then
    echo "the test node did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^ready' "$log"; then
  echo "the test node did not get ready on port $port" >&2
  exit 1
fi

./build/examples/"$program" 127.0.0.1 "$port"
