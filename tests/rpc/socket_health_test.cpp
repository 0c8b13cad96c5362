// Whether a socket's peer has closed it, asked before a request is sent: a close or a reset
// counts, bytes waiting to be read do not.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "rpc/SocketHealth.h"

namespace {

// A connected loopback TCP pair: `client` as a session holds it, `server` as a node.
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~TcpPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    // Waits until the client's socket has something to report (bytes, close, error).
    void settle() const {
        pollfd ready{client, POLLIN | POLLRDHUP, 0};
        ::poll(&ready, 1, 5000);
    }
};

TEST(SocketHealthTest, OnlyACloseOrAResetOfThePeerCounts) {
    const struct {
        const char* name;
        void (*peer)(TcpPair&);
        bool closed;
    } cases[] = {
        {"idle", [](TcpPair&) {}, false},
        {"bytes waiting", [](TcpPair& p) { ::send(p.server, "ticket", 6, 0); }, false},
        {"closed", [](TcpPair& p) { ::close(p.server), p.server = -1; }, true},
        {"write half shut down", [](TcpPair& p) { ::shutdown(p.server, SHUT_WR); }, true},
        {"bytes, then closed",
         [](TcpPair& p) {
             ::send(p.server, "late reply", 10, 0);
             ::close(p.server), p.server = -1;
         },
         true},
        {"reset",
         [](TcpPair& p) {
             linger abort{1, 0};  // close with a reset
             ::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             ::close(p.server), p.server = -1;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        ASSERT_GE(pair.server, 0);
        c.peer(pair);
        if (c.closed || std::string(c.name) == "bytes waiting") pair.settle();
        EXPECT_EQ(orvex::peerHasClosed(pair.client), c.closed);
    }
    EXPECT_FALSE(orvex::peerHasClosed(-1));
}

}  // namespace
