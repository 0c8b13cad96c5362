#ifndef ORVEX_RPC_TLS_CLIENT_SOCKET_H
#define ORVEX_RPC_TLS_CLIENT_SOCKET_H

#include <cstddef>
#include <memory>
#include <string>

namespace apache {
namespace thrift {
namespace transport {
class TSSLSocket;
class TSSLSocketFactory;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

class SslConfig;

namespace orvex {

// Loads the trusted certificates and, when set, the client certificate and key named by
// `sslConfig` into `factory`. A file that cannot be opened or read as PEM is a setting the
// caller gave, not a fault of any node: std::invalid_argument naming the setting, the file's
// path and why it could not be read.
void loadTlsFiles(apache::thrift::transport::TSSLSocketFactory& factory,
                  const SslConfig& sslConfig);

// Bytes OpenSSL reads ahead per receive on a client TLS socket: a few records, so that a
// reply of hundreds of KB takes a handful of receives instead of two per 16 KB record.
constexpr size_t TLS_READ_BUFFER_BYTES = 64 * 1024;

// A client TLS socket to host:port with the certificates and verification settings of
// `factory` (which the socket keeps alive). Unlike a socket of the factory, it
//  - verifies the peer against the host as given, as a verify-full client does: a name
//    against the certificate's DNS names (its common name only when it has none), an
//    address against its IP addresses; the address connected to counts for nothing, and
//    the peer's chain must be valid (the factory must authenticate);
//  - sends through a BIO of its own that writes with MSG_NOSIGNAL, so no TLS write, alert
//    or shutdown raises SIGPIPE, and no call needs to touch the thread's signal mask;
//  - reads ahead up to TLS_READ_BUFFER_BYTES per receive;
//  - stays a blocking socket when it has no send or receive time-out, so that a receive that
//    waits is one call (Thrift's sockets are non-blocking and poll after each EAGAIN).
// The socket is prepared by open() (the TCP connect), the handshake happens on the first read
// or write. A host that is empty or holds a NUL byte fails open() with TTransportException.
std::shared_ptr<apache::thrift::transport::TSSLSocket> newTlsClientSocket(
    apache::thrift::transport::TSSLSocketFactory& factory, const std::string& host, int port);

}  // namespace orvex

#endif  // ORVEX_RPC_TLS_CLIENT_SOCKET_H
