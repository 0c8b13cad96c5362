#ifndef ORVEX_CONNECTION_DISCOVERY_SETTINGS_H
#define ORVEX_CONNECTION_DISCOVERY_SETTINGS_H

#include <cstdint>

// The figures of node discovery, written once: the session passes the first group to
// NodesSupplier::create, and the supplier builds its discovery connection and reads the node
// list with the rest.
namespace orvex {
namespace discovery {

// What a session asks of its supplier. The buffer and frame sizes are stored, not applied.
constexpr int32_t kBufferSize = 4096;
constexpr int32_t kMaxFrameSize = 1048576;
constexpr int32_t kConnectTimeoutMs = 1000;
constexpr int64_t kRefreshIntervalMs = 60000;

// The discovery connection. Its connect timeout also bounds every exchange, so one
// exchange with a node that stalls costs at most this long.
constexpr int32_t kConnectionConnectTimeoutMs = 1000;
constexpr int32_t kConnectionFetchSize = 5000;

// One deadline over a whole refresh: every node it asks, each login (itself bounded by
// kLoginTimeouts connect time-outs), the query, its fetches and the close of the query.
// Opening a session with discovery on therefore ends within this plus the session's own
// login (kLoginTimeouts of the session's connect time-out); the background refresh ends
// within it, and closing a session waits at most this long for a refresh in progress,
// plus one exchange (kConnectionConnectTimeoutMs) for the discovery session's close.
constexpr int64_t kRefreshTimeoutMs = 5000;

// The refresh of an opening under a deadline of its caller's (an operation time-out) gives
// each node it asks at most one kConnectionConnectTimeoutMs, and at most 1/kOpeningTurnDivisor
// of what is left of that deadline when the node's turn comes: a node that accepts and never
// answers costs the refresh no more than it costs the login walk after it, and the walk keeps
// at least half of the time it had before that node's turn. Passing over a node that is only
// slow costs little: the next node answers, or the list stays as configured until the
// background refresh, which has no caller's deadline and gives its nodes the refresh's bound.
constexpr int64_t kOpeningTurnDivisor = 2;

// Stopping a supplier (a session's close, a failed opening) gives a refresh in progress this
// long to end on its own, then cuts its login or query short.
constexpr int64_t kStopGraceMs = 100;

// A cluster has a handful of nodes. An answer longer than these is cut (the nodes read so
// far are kept), so that no answer can make a refresh, and with it the join of the refresh
// thread, run on without end or hold more than kMaxNodeListRows nodes.
constexpr int32_t kMaxNodeListRows = 4096;  // rows read, run-length rows counted one by one
constexpr int32_t kMaxNodeListFetches = 8;  // further batches fetched after the first reply

}  // namespace discovery
}  // namespace orvex

#endif  // ORVEX_CONNECTION_DISCOVERY_SETTINGS_H
