#ifndef ORVEX_TEST_CLUSTER_NODE_H
#define ORVEX_TEST_CLUSTER_NODE_H

// One server node of a test cluster: Thrift's threaded server on 127.0.0.1 with our framed
// transport and protocol, one ClusterHandler per connection. A stopped node can be started
// again on the port it had.

#include <memory>
#include <thread>

#include "support/ClusterState.h"

namespace apache {
namespace thrift {
namespace server {
class TThreadedServer;
}  // namespace server
}  // namespace thrift
}  // namespace apache

namespace orvex {
namespace cluster {

class ClusterNode {
public:
    ClusterNode(std::shared_ptr<ClusterState> state, size_t index);
    ~ClusterNode();
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;

    // Listens on `port` (0: an ephemeral port) and returns once connections are accepted.
    void start(int port);
    // Stops accepting, cuts every connection and waits for their threads.
    void stop();
    int port() const { return port_; }
    bool running() const { return server_ != nullptr; }

private:
    std::shared_ptr<ClusterState> state_;
    size_t index_;
    std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace cluster
}  // namespace orvex

#endif
