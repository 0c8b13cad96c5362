#ifndef ORVEX_CONNECTION_CONNECTION_POLICY_H
#define ORVEX_CONNECTION_CONNECTION_POLICY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "SessionDefaults.h"
#include "rpc/CallDeadline.h"
#include "rpc/SocketHealth.h"

// How hard a session's connections try, written once. Node discovery has its own figures
// (DiscoverySettings.h).
namespace orvex {
namespace policy {

// Attempts of a write on one connection before its failure is reported. The default
// connection and the connections of table-model redirects make few; a connection made
// for a tree-model redirect or for query routing makes many, since it is known to lead.
constexpr int kSessionConnectionRetries = 3;
constexpr int kRedirectConnectionRetries = 60;
// Wait between two attempts.
constexpr int64_t kRetryIntervalMs = 500;
// Connect time-out of a connection made for a tree-model redirect.
constexpr int64_t kRedirectConnectTimeoutMs = 1000;
// A recommended node whose connect failed is not tried again by redirects for this long:
// its devices are written on the default connection meanwhile, instead of each write
// waiting for another connect time-out. After it, one redirect tries again.
constexpr int64_t kUnreachableLeaderRetryMs = 10000;

// A login (connect, TLS handshake, openSession, requestStatementId, setTimeZone) ends within
// this many connect time-outs of its start: the connect takes at most one, the rest share
// what is left.
constexpr int kLoginTimeouts = 3;

// The bound of one login starting now, with the connect time-out given (0: none). Every
// login of the library takes its bound here: a session connection's login, a reconnect's
// whole walk, the node-discovery connection's login.
inline CallDeadline loginDeadline(int64_t connectTimeoutMs) {
    return CallDeadline::after(kLoginTimeouts * connectTimeoutMs, CallDeadline::Kind::Login);
}

// The bound of an opening's walk over `nodes` nodes starting now: one connect time-out for
// each node, and never less than one login's bound, which a lone node gets whole. Every
// node but the last may take one connect time-out of it (an unresponsive node costs that),
// the last all that is left; a node that refuses the connection costs nothing. 0: none.
inline CallDeadline openingDeadline(int64_t connectTimeoutMs, size_t nodes) {
    const int64_t timeouts = std::max<int64_t>(kLoginTimeouts, static_cast<int64_t>(nodes));
    return CallDeadline::after(timeouts * connectTimeoutMs, CallDeadline::Kind::Login);
}

// How long a close may take: one connect time-out, the default's when none is set, whatever
// the request and operation time-outs say, so that closing ends with any settings. A
// session connection's close (its closeSession exchange and its transport close) and a
// query's close (its closeOperation exchange, which a data set makes on its own) alike.
inline int64_t closeLimitMs(int64_t connectTimeoutMs) {
    return connectTimeoutMs > 0 ? connectTimeoutMs : kDefaultConnectTimeoutMs;
}

// The bound of one session connection's close starting now.
inline CallDeadline closeDeadline(int64_t connectTimeoutMs) {
    return CallDeadline::after(closeLimitMs(connectTimeoutMs), CallDeadline::Kind::Close);
}

// Keepalive of session sockets: a peer host that vanished without closing is noticed within
// about a minute (30 s quiet, then 3 probes 10 s apart); sent data left unacknowledged that
// long drops the connection too (TCP_USER_TIMEOUT, the same 60 s).
constexpr KeepaliveTimings kSessionKeepalive{30, 10, 3};

// Walks of the node list a reconnect makes before it gives up, while the walk's one login
// deadline (loginDeadline, taken when the walk starts) leaves time for them.
constexpr int kReconnectPasses = 3;
// A status with this code asks the client to log in again before the call is repeated.
constexpr int32_t kStatusReconnectFirst = 721;

}  // namespace policy
}  // namespace orvex

#endif  // ORVEX_CONNECTION_CONNECTION_POLICY_H
