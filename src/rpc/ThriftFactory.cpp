/*
 * Builds the protocols and framed transports for every Thrift connection, and client transports
 * over a plain TCP or TLS socket. Each protocol gets MAX_FRAME_SIZE as both its string and
 * container limit. The client builders share buildClientTransport, which picks the socket kind
 * from sslConfig.useSSL and wraps it in a ResettingFramedTransport. Session transports also get an
 * ExchangeDeadline installed in that framed transport, and are then opened through
 * openSessionTransport.
 */
#include "rpc/ThriftFactory.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>

#include "rpc/BoundedBinaryProtocol.h"
#include "rpc/ResettingFramedTransport.h"
#include "rpc/TlsClientSocket.h"

namespace orvex {

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportFactory;

namespace {

class BoundedBinaryProtocolFactory : public TProtocolFactory {
public:
    // Delegates to newProtocol, so servers get exactly the same limits as clients.
    std::shared_ptr<TProtocol> getProtocol(std::shared_ptr<TTransport> transport) override {
        return newProtocol(std::move(transport));
    }
};

}  // namespace

std::shared_ptr<TProtocol> newProtocol(std::shared_ptr<TTransport> transport) {
    // The two MAX_FRAME_SIZE arguments are the string and container size limits.
    return std::make_shared<BoundedBinaryProtocol>(std::move(transport), MAX_FRAME_SIZE,
                                                   MAX_FRAME_SIZE);
}

std::shared_ptr<TProtocol> newCompactProtocol(std::shared_ptr<TTransport> transport) {
    return std::make_shared<TCompactProtocol>(std::move(transport), MAX_FRAME_SIZE, MAX_FRAME_SIZE);
}

std::shared_ptr<TProtocolFactory> newProtocolFactory() {
    return std::make_shared<BoundedBinaryProtocolFactory>();
}

std::shared_ptr<TTransport> newFramedTransport(std::shared_ptr<TTransport> inner) {
    return std::make_shared<ResettingFramedTransport>(std::move(inner));
}

std::shared_ptr<TTransportFactory> newServerFramedTransportFactory() {
    return std::make_shared<ResettingFramedTransportFactory>();
}

void configureSslSocketFactory(const std::shared_ptr<TSSLSocketFactory>& factory,
                               const SslConfig& sslConfig) {
    sslConfig.validate();
    // validate runs before any file is read, so inconsistent settings fail with invalid_argument
    // rather than with a file error.
    loadTlsFiles(*factory, sslConfig);
    // With authentication on, a handshake verifies the peer's chain; the library's sockets
    // (newTlsClientSocket) add the check of the host as given.
    factory->authenticate(true);
}

std::shared_ptr<TSSLSocketFactory> keptTlsSocketFactory(std::shared_ptr<TSSLSocketFactory>& kept,
                                                        const SslConfig& sslConfig) {
    // A factory is made at most once, and only when TLS is asked for; a plain configuration
    // returns kept unchanged, which may be null.
    if (sslConfig.useSSL && !kept) kept = std::make_shared<TSSLSocketFactory>();
    return kept;
}

namespace {

ClientTransport buildClientTransport(const std::string& host, int port, int connectTimeoutMs,
                                     const SslConfig& sslConfig,
                                     std::shared_ptr<TSSLSocketFactory> socketFactory) {
    ClientTransport built;
    if (sslConfig.useSSL) {
        // Without a kept factory, each call makes its own and pays for a fresh SSL context.
        if (!socketFactory) {
            socketFactory = std::make_shared<TSSLSocketFactory>();
        }
        // A factory that is passed in is configured again on every call, which reloads the files
        // into it.
        configureSslSocketFactory(socketFactory, sslConfig);
        built.socket = newTlsClientSocket(*socketFactory, host, port);
        // Both branches wrap their socket the same way; only the kind of socket differs.
        built.transport = newFramedTransport(built.socket);
    } else {
        built.socket = std::make_shared<TSocket>(host, port);
        built.transport = newFramedTransport(built.socket);
    }
    // The connect timeout is set in both cases, before anything opens the socket.
    built.socket->setConnTimeout(connectTimeoutMs);
    return built;
}

}  // namespace

std::shared_ptr<TTransport> newClientTransport(const std::string& host, int port,
                                               int connectTimeoutMs, const SslConfig& sslConfig,
                                               std::shared_ptr<TSSLSocketFactory> socketFactory,
                                               int ioTimeoutMs) {
    ClientTransport built =
        buildClientTransport(host, port, connectTimeoutMs, sslConfig, std::move(socketFactory));
    // A zero or negative value leaves both socket timeouts untouched.
    if (ioTimeoutMs > 0) {
        built.socket->setRecvTimeout(ioTimeoutMs);
        built.socket->setSendTimeout(ioTimeoutMs);
    }
    return built.transport;
}

ClientTransport newSessionTransport(const std::string& host, int port, int connectTimeoutMs,
                                    const SslConfig& sslConfig,
                                    std::shared_ptr<TSSLSocketFactory> socketFactory,
                                    std::shared_ptr<const std::atomic<int32_t>> exchangeTimeoutMs) {
    ClientTransport built =
        buildClientTransport(host, port, connectTimeoutMs, sslConfig, std::move(socketFactory));
    built.deadline = std::make_shared<ExchangeDeadline>(built.socket);
    built.deadline->setExchangeTimeout(std::move(exchangeTimeoutMs));
    // The cast holds only because newFramedTransport returns a ResettingFramedTransport; any other
    // framed type there would make it undefined.
    static_cast<ResettingFramedTransport&>(*built.transport).setDeadline(built.deadline);
    return built;
}

void openSessionTransport(const ClientTransport& built, const KeepaliveTimings& keepalive) {
    // A transport that is already open is not reopened; it just gets keepalive set again.
    if (!built.transport->isOpen()) {
        built.transport->open();
    }
    // Keepalive comes after open, because the descriptor exists only once the socket is connected;
    // setKeepalive ignores a negative descriptor.
    setKeepalive(built.socket->getSocketFD(), keepalive);
}

}  // namespace orvex
