#include "support/ClusterNode.h"

#include <future>
#include <stdexcept>

#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TServerSocket.h>

#include "rpc/ThriftFactory.h"
#include "support/ClusterHandler.h"

namespace orvex {
namespace cluster {

namespace {

using apache::thrift::server::TServerEventHandler;
using apache::thrift::transport::TServerSocket;

// Tells start() that the server socket listens, or why it could not.
class ListeningSignal : public TServerEventHandler {
public:
    explicit ListeningSignal(std::shared_ptr<std::promise<void>> listening)
        : listening_(std::move(listening)) {}
    void preServe() override { listening_->set_value(); }

private:
    std::shared_ptr<std::promise<void>> listening_;
};

std::shared_ptr<TServerSocket> newServerSocket(const ClusterOptions& options, int port) {
    if (!options.tls) return std::make_shared<TServerSocket>("127.0.0.1", port);
    auto factory = std::make_shared<apache::thrift::transport::TSSLSocketFactory>();
    factory->server(true);
    factory->loadCertificate(options.tls->certificate.c_str());
    factory->loadPrivateKey(options.tls->privateKey.c_str());
    if (!options.tls->clientCa.empty()) {
        factory->loadTrustedCertificates(options.tls->clientCa.c_str());
        factory->authenticate(true);
    } else {
        factory->authenticate(false);
    }
    return std::make_shared<apache::thrift::transport::TSSLServerSocket>("127.0.0.1", port,
                                                                         factory);
}

}  // namespace

ClusterNode::ClusterNode(std::shared_ptr<ClusterState> state, size_t index)
    : state_(std::move(state)), index_(index) {}

ClusterNode::~ClusterNode() { stop(); }

void ClusterNode::start(int port) {
    if (server_) return;
    auto socket = newServerSocket(state_->options, port);
    auto processors = std::make_shared<IClientRPCServiceProcessorFactory>(
        std::make_shared<ClusterHandlerFactory>(state_, index_));
    server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
        processors, socket, newServerFramedTransportFactory(), newProtocolFactory());
    auto listening = std::make_shared<std::promise<void>>();
    std::future<void> ready = listening->get_future();
    server_->setServerEventHandler(std::make_shared<ListeningSignal>(listening));
    auto server = server_;
    thread_ = std::thread([server, listening] {
        try {
            server->serve();
        } catch (...) {
            // Only a failure before preServe() is reported; later ones end the node quietly.
            try {
                listening->set_exception(std::current_exception());
            } catch (const std::future_error&) {
            }
        }
    });
    try {
        ready.get();
    } catch (...) {
        thread_.join();
        server_.reset();
        throw;
    }
    port_ = socket->getPort();
    state_->setNode(index_, port_, true);
}

void ClusterNode::stop() {
    if (!server_) return;
    // Marked down first, so that delayed handlers wake and discovery stops naming the node.
    state_->setNode(index_, port_, false);
    server_->stop();
    thread_.join();
    server_.reset();
}

}  // namespace cluster
}  // namespace orvex

// Read by ThreadSanitizer at start-up; unused in other builds. Thrift's server loop keeps the
// transports and protocols of the connection it accepted last until it loops again. When
// that connection's thread has already ended (a short connection while the loop thread was
// descheduled), the loop drops the last reference and destroys the protocol. The reference
// counts that order this after the connection's last read are updated inside libthrift,
// which is not instrumented, so the destruction is reported as a race with that read.
extern "C" const char* __tsan_default_suppressions() {
    return "race:apache::thrift::server::TServerFramework::serve\n";
}
