#ifndef ORVEX_RPC_SOCKET_HEALTH_H
#define ORVEX_RPC_SOCKET_HEALTH_H

namespace orvex {

// Whether the peer of a connected socket has closed it (end of stream, its write half shut
// down) or reset it, asked without blocking and without reading: one poll(2). Bytes waiting
// to be read (a TLS session ticket, say) are no close. False for an invalid descriptor and
// when the question cannot be answered: the caller then goes ahead as before.
bool peerHasClosed(int fd);

// How soon the system gives up on a peer that vanished without closing.
struct KeepaliveTimings {
    int idleSeconds;      // quiet time before the first probe
    int intervalSeconds;  // between probes
    int probes;           // unanswered probes before the connection is dropped
};

// Turns keepalive on for an open socket with these timings, and bounds unacknowledged sent
// data to the same total (TCP_USER_TIMEOUT = idle + interval * probes). Options the system
// refuses are left as they were: keepalive is a safety net, not a condition of the call.
void setKeepalive(int fd, const KeepaliveTimings& timings);

}  // namespace orvex

#endif  // ORVEX_RPC_SOCKET_HEALTH_H
