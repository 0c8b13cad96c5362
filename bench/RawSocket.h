#ifndef ORVEX_BENCH_RAW_SOCKET_H
#define ORVEX_BENCH_RAW_SOCKET_H

// Plain loopback TCP for the benchmarks' floors: what moving the same bytes costs with no
// library in the way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace orvex {
namespace bench {

inline void readFully(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n <= 0) throw std::runtime_error("socket closed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

inline void writeFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("socket closed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

inline void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A listening socket on an ephemeral loopback port; `address` receives where it listens.
inline int listenOnLoopback(sockaddr_in& address) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return listener;
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_RAW_SOCKET_H
