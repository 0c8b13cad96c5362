// The transports of session connections: TCP keepalive on, so that a peer that vanished
// without closing is found by the system.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thrift/transport/TSocket.h>

#include "SslConfig.h"
#include "rpc/ThriftFactory.h"
#include "support/TestCluster.h"

namespace orvex {
namespace {

int keepAliveOf(apache::thrift::transport::TSocket& socket) {
    int on = -1;
    socklen_t size = sizeof on;
    EXPECT_EQ(::getsockopt(socket.getSocketFD(), SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
    return on;
}

TEST(SessionTransportTest, KeepaliveIsOnOnceOpen) {
    cluster::TestCluster cluster;
    ClientTransport built =
        newSessionTransport("127.0.0.1", cluster.port(0), 1000, SslConfig(), nullptr);
    ASSERT_TRUE(built.socket);
    EXPECT_FALSE(built.transport->isOpen());
    built.transport->open();
    EXPECT_TRUE(built.socket->isOpen());
    EXPECT_NE(keepAliveOf(*built.socket), 0);
    built.transport->close();
}

}  // namespace
}  // namespace orvex
