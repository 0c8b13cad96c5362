#ifndef ORVEX_TESTS_LOOPBACK_SERVER_H
#define ORVEX_TESTS_LOOPBACK_SERVER_H

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <thrift/TProcessor.h>
#include <thrift/server/TServer.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "rpc/ThriftFactory.h"

namespace orvex {
namespace test {

// A Thrift threaded server on 127.0.0.1 and an ephemeral port, with the library's framed
// transports and bounded protocol, serving until destroyed. Clients must be closed before
// the server is destroyed: the server waits for its connection threads to end.
class LoopbackServer {
public:
    explicit LoopbackServer(
        std::shared_ptr<apache::thrift::TProcessorFactory> processors,
        std::shared_ptr<apache::thrift::transport::TServerSocket> socket = nullptr) {
        // A peer that goes away mid-write must fail the write, not kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        socket_ = socket
                      ? socket
                      : std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", 0);
        server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
            processors, socket_, newServerFramedTransportFactory(), newProtocolFactory());
        auto listening = std::make_shared<ReadyHandler>();
        std::future<void> ready = listening->ready.get_future();
        server_->setServerEventHandler(listening);
        thread_ = std::thread([this] { server_->serve(); });
        ready.wait();
    }

    explicit LoopbackServer(
        std::shared_ptr<apache::thrift::TProcessor> processor,
        std::shared_ptr<apache::thrift::transport::TServerSocket> socket = nullptr)
        : LoopbackServer(std::make_shared<apache::thrift::TSingletonProcessorFactory>(processor),
                         std::move(socket)) {}

    ~LoopbackServer() {
        server_->stop();
        thread_.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return socket_->getPort(); }

private:
    struct ReadyHandler : apache::thrift::server::TServerEventHandler {
        std::promise<void> ready;
        void preServe() override { ready.set_value(); }
    };

    std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
    std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
    std::thread thread_;
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_LOOPBACK_SERVER_H
