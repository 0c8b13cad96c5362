// The transports of session connections: TCP keepalive on with the session's timings, so
// that a peer host that vanished without closing is found within about a minute.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thrift/transport/TSocket.h>

#include "SslConfig.h"
#include "connection/ConnectionPolicy.h"
#include "rpc/ThriftFactory.h"
#include "support/TestCluster.h"

namespace orvex {
namespace {

TEST(SessionTransportTest, KeepaliveIsOnWithTheSessionTimingsOnceOpen) {
    cluster::TestCluster cluster;
    ClientTransport built =
        newSessionTransport("127.0.0.1", cluster.port(0), 1000, SslConfig(), nullptr, nullptr);
    ASSERT_TRUE(built.socket);
    EXPECT_FALSE(built.transport->isOpen());
    openSessionTransport(built, policy::kSessionKeepalive);
    EXPECT_TRUE(built.socket->isOpen());
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(built.socket->getSocketFD(), level, name, &value, &size), 0);
        return value;
    };
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    built.transport->close();
}

}  // namespace
}  // namespace orvex
