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
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Reads one frame (length prefix included) into `frame`; false at end of stream.
inline bool readFrame(int fd, std::string& frame) {
    uint32_t length = 0;
    try {
        readFully(fd, reinterpret_cast<char*>(&length), sizeof(length));
    } catch (const std::exception&) {
        return false;
    }
    frame.resize(sizeof(length) + ntohl(length));
    std::memcpy(&frame[0], &length, sizeof(length));
    readFully(fd, &frame[sizeof(length)], frame.size() - sizeof(length));
    return true;
}

// The big-endian word of a frame at byte `at`.
inline uint32_t wordAt(const std::string& frame, size_t at) {
    uint32_t word = 0;
    if (at + sizeof(word) > frame.size()) throw std::runtime_error("short frame");
    std::memcpy(&word, &frame[at], sizeof(word));
    return ntohl(word);
}

inline void putWord(std::string& out, uint32_t word) {
    word = htonl(word);
    out.append(reinterpret_cast<const char*>(&word), sizeof(word));
}

// A frame of `bytes` body bytes (filler), as the raw floors send it.
inline std::string rawFrame(size_t bytes) {
    std::string frame(4 + bytes, 'x');
    const uint32_t length = htonl(static_cast<uint32_t>(bytes));
    std::memcpy(&frame[0], &length, sizeof(length));
    return frame;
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

// A connected loopback TCP client socket to `address`, without Nagle's delay.
inline int connectTo(const sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to the loopback peer failed");
    }
    noDelay(fd);
    return fd;
}

// The raw floor's peer: accepts one loopback TCP connection, reads each length-prefixed
// frame whole and answers it with `ack`, until the client closes.
class FrameAckPeer {
public:
    explicit FrameAckPeer(std::string ack) : ack_(std::move(ack)) {
        listener_ = listenOnLoopback(address_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FrameAckPeer() {
        thread_.join();
        ::close(listener_);
    }
    FrameAckPeer(const FrameAckPeer&) = delete;
    FrameAckPeer& operator=(const FrameAckPeer&) = delete;

    const sockaddr_in& address() const { return address_; }

private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        noDelay(fd);
        std::vector<char> body;
        try {
            for (;;) {
                uint32_t frame = 0;
                readFully(fd, reinterpret_cast<char*>(&frame), sizeof(frame));
                body.resize(ntohl(frame));
                readFully(fd, body.data(), body.size());
                writeFully(fd, ack_.data(), ack_.size());
            }
        } catch (const std::exception&) {
        }
        ::close(fd);
    }

    const std::string ack_;
    sockaddr_in address_{};
    int listener_ = -1;
    std::thread thread_;
};

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_RAW_SOCKET_H
