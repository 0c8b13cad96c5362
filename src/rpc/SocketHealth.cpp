#include "rpc/SocketHealth.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace orvex {

bool peerHasClosed(int fd) {
    if (fd < 0) {
        return false;
    }
    // POLLRDHUP reports the peer's end of stream even behind bytes still waiting, which a
    // peek of one byte would see first.
    pollfd probe{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) != 1) {
        return false;
    }
    return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void setKeepalive(int fd, const KeepaliveTimings& timings) {
    if (fd < 0) {
        return;
    }
    const int on = 1;
    const unsigned int userTimeoutMs =
        static_cast<unsigned int>(timings.idleSeconds + timings.intervalSeconds * timings.probes) *
        1000u;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &timings.idleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &timings.intervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &timings.probes, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs));
}

}  // namespace orvex
