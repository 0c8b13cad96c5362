#ifndef ORVEX_CONNECTION_SOCKET_CUT_H
#define ORVEX_CONNECTION_SOCKET_CUT_H

#include <atomic>

namespace orvex {

// Lets one thread cut short what another is waiting for on a socket: node discovery's stop
// reaches into the login or query its refresh thread is blocked on, instead of waiting for
// that exchange's own bound.
//
// The owner (one thread) watches the socket of its connection while it uses it. cut(), from
// any thread, shuts the watched socket down both ways, so that a blocked send or receive
// (a TLS handshake included) returns at once with a transport failure, and does the same at
// once to every socket watched afterwards. A TCP connect in progress is not cut: it keeps its
// own connect time-out.
//
// The watched descriptor is a duplicate, owned by whichever of watch/unwatch/cut takes it
// out of the slot, so a cut never reaches a descriptor that was closed and reused. While a
// duplicate is held the socket stays open in the kernel: the owner unwatches when it closes
// its connection.
class SocketCut {
public:
    SocketCut() = default;
    ~SocketCut();
    SocketCut(const SocketCut&) = delete;
    SocketCut& operator=(const SocketCut&) = delete;

    // Owner: watch `fd` from now on (replacing the socket watched before). After cut(), the
    // socket is shut down at once.
    void watch(int fd);
    // Owner: stop watching; the owner closes its socket next.
    void unwatch();
    // Any thread.
    void cut();
    bool isCut() const { return cut_.load(); }

private:
    std::atomic<bool> cut_{false};
    std::atomic<int> fd_{-1};
};

}  // namespace orvex

#endif  // ORVEX_CONNECTION_SOCKET_CUT_H
