#include "connection/SocketCut.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex {

namespace {

void closeTaken(int fd, bool shutDown) {
    if (fd < 0) {
        return;
    }
    if (shutDown) {
        ::shutdown(fd, SHUT_RDWR);
    }
    ::close(fd);
}

}  // namespace

SocketCut::~SocketCut() { closeTaken(fd_.exchange(-1), false); }

void SocketCut::watch(int fd) {
    const int duplicate = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    // Without a duplicate (no descriptor left) nothing is watched: the socket's exchanges
    // keep their own bounds.
    closeTaken(fd_.exchange(duplicate), false);
    // A cut that came before the slot was filled did not see this socket.
    if (cut_.load()) {
        closeTaken(fd_.exchange(-1), true);
    }
}

void SocketCut::unwatch() { closeTaken(fd_.exchange(-1), false); }

void SocketCut::cut() {
    cut_.store(true);
    closeTaken(fd_.exchange(-1), true);
}

}  // namespace orvex
