#ifndef ORVEX_RPC_THRIFT_FACTORY_H
#define ORVEX_RPC_THRIFT_FACTORY_H

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransport.h>

#include "SslConfig.h"
#include "rpc/ExchangeDeadline.h"
#include "rpc/SocketHealth.h"

namespace apache {
namespace thrift {
namespace transport {
class TSocket;
class TSSLSocketFactory;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

// The one place where the library and its tests build Thrift protocols and transports.
// Everything that reads from a peer goes through a protocol made here, so that no reply
// can make the reader allocate more than the bytes it actually carries.
namespace orvex {

// Largest frame a framed transport accepts; also the string and container limit of every
// protocol made here.
constexpr int32_t MAX_FRAME_SIZE = 16384000;

// Binary protocol (strict write, lenient read) with string and container sizes capped at
// MAX_FRAME_SIZE, every announced list, set or map element charged its fewest wire bytes
// against one budget per message, and what readers reserve in advance bounded per message
// (see BoundedBinaryProtocol): a reply of B bytes costs its reader about 32 * B at most.
std::shared_ptr<apache::thrift::protocol::TProtocol> newProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

// Compact protocol with the same string and container caps as newProtocol().
std::shared_ptr<apache::thrift::protocol::TProtocol> newCompactProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

// Makes the protocol of newProtocol(), for servers.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> newProtocolFactory();

// Framed transport over `inner` for a client connection. Its budget of received bytes is
// renewed after every reply, so a long-lived connection never runs out of it. Each frame
// must hold exactly one reply: bytes after it, or a reply running on into the next frame,
// raise TProtocolException (INVALID_DATA).
std::shared_ptr<apache::thrift::transport::TTransport> newFramedTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> inner);

// Framed transports for servers, with the same per-message budget as newFramedTransport()
// and Thrift's leniency about what a frame holds.
std::shared_ptr<apache::thrift::transport::TTransportFactory> newServerFramedTransportFactory();

// Loads trusted certificates (and the client certificate and key when given) into `factory`
// and turns on peer authentication, which verifies the server's certificate chain; the
// transports below also verify that the certificate names the host as given
// (newTlsClientSocket). Throws std::invalid_argument for settings
// that cannot work (SslConfig::validate) and Thrift's exceptions for unreadable files.
void configureSslSocketFactory(
    const std::shared_ptr<apache::thrift::transport::TSSLSocketFactory>& factory,
    const SslConfig& sslConfig);

// The TLS socket factory that a connection keeps for the transports of its logins: `kept`,
// made there by the first call whose settings ask for TLS, and empty for a plain connection,
// which never needs one (a factory builds an SSL context and its certificate store, which
// costs more than the rest of opening a connection on loopback).
// REQUIRES: the caller serializes the calls for one `kept`.
std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> keptTlsSocketFactory(
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory>& kept,
    const SslConfig& sslConfig);

// Framed client transport to host:port with the given connect timeout; not yet opened.
// A plain TCP socket, or with sslConfig.useSSL a TLS socket of newTlsClientSocket() with the
// settings of `socketFactory` (a new factory when none is given) after
// configureSslSocketFactory(). No send or receive
// timeout is set unless `ioTimeoutMs` is positive, which then bounds every send and receive.
std::shared_ptr<apache::thrift::transport::TTransport> newClientTransport(
    const std::string& host, int port, int connectTimeoutMs, const SslConfig& sslConfig,
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> socketFactory = nullptr,
    int ioTimeoutMs = 0);

// A client transport, the plain or TLS socket at its bottom and the deadline that bounds its
// exchanges (installed in the framed transport).
struct ClientTransport {
    std::shared_ptr<apache::thrift::transport::TTransport> transport;  // framed, not yet opened
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<ExchangeDeadline> deadline;
};

// As newClientTransport() without socket time-outs, for a long-lived session connection:
// time is bounded by `deadline` instead (a whole login, or each exchange with the shared
// time-out `exchangeTimeoutMs`), and openSessionTransport() sets keepalive.
ClientTransport newSessionTransport(
    const std::string& host, int port, int connectTimeoutMs, const SslConfig& sslConfig,
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> socketFactory,
    std::shared_ptr<const std::atomic<int32_t>> exchangeTimeoutMs);

// Opens a transport of newSessionTransport() (the TCP connect, bounded by the connect
// time-out; a TLS handshake waits for the first exchange) and sets `keepalive` on it.
void openSessionTransport(const ClientTransport& built, const KeepaliveTimings& keepalive);

}  // namespace orvex

#endif  // ORVEX_RPC_THRIFT_FACTORY_H
