#include "rpc/TlsClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TTransportException.h>

#include "SslConfig.h"

namespace orvex {

using apache::thrift::transport::SSLContext;
using apache::thrift::transport::TSSLException;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransportException;

namespace {

// ---- A socket BIO that never raises SIGPIPE ----
//
// OpenSSL's socket BIO writes with write(), which raises SIGPIPE towards a peer that reset the
// connection. This one sends with MSG_NOSIGNAL and otherwise behaves as the socket BIO does
// (retry flags from errno, end of stream remembered for BIO_eof), so OpenSSL and Thrift's
// error handling see the same results. The descriptor belongs to the Thrift socket.

struct SocketEnd {
    int fd;
    bool eof;
};

SocketEnd* endOf(BIO* bio) { return static_cast<SocketEnd*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
    errno = 0;
    const int sent = static_cast<int>(::send(endOf(bio)->fd, data, static_cast<size_t>(size),
                                             MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(sent)) {
        BIO_set_retry_write(bio);
    }
    return sent;
}

int bioRead(BIO* bio, char* data, int size) {
    if (data == nullptr) {
        return 0;
    }
    errno = 0;
    const int got = static_cast<int>(::recv(endOf(bio)->fd, data, static_cast<size_t>(size), 0));
    BIO_clear_retry_flags(bio);
    if (got <= 0) {
        if (BIO_sock_should_retry(got)) {
            BIO_set_retry_read(bio);
        } else if (got == 0) {
            endOf(bio)->eof = true;
        }
    }
    return got;
}

int bioPuts(BIO* bio, const char* text) {
    return bioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long bioCtrl(BIO* bio, int command, long /*number*/, void* pointer) {
    SocketEnd* end = endOf(bio);
    switch (command) {
        case BIO_C_GET_FD:
            if (end == nullptr) {
                return -1;
            }
            if (pointer != nullptr) {
                *static_cast<int*>(pointer) = end->fd;
            }
            return end->fd;
        case BIO_CTRL_EOF:
            return end != nullptr && end->eof ? 1 : 0;
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
    }
}

int bioDestroy(BIO* bio) {
    delete endOf(bio);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

// Made once, never freed: every socket of the process shares it.
const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m = BIO_meth_new((index > 0 ? index : 0) | BIO_TYPE_SOURCE_SINK |
                                         BIO_TYPE_DESCRIPTOR,
                                     "orvex socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_destroy(m, bioDestroy);
        }
        return m;
    }();
    return method;
}

BIO* newSocketBio(int fd) {
    const BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        throw TSSLException("cannot make the socket BIO of a TLS connection");
    }
    BIO_set_data(bio, new SocketEnd{fd, false});
    BIO_set_init(bio, 1);
    return bio;
}

void makeBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        throw TTransportException(TTransportException::UNKNOWN, "fcntl() of a TLS socket", errno);
    }
}

bool isAddress(const std::string& host) {
    in6_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The factory keeps its SSL context protected; the library's sockets share it (and with it
// the certificates and the verification mode the factory was given).
struct FactoryContext : TSSLSocketFactory {
    static std::shared_ptr<SSLContext> of(TSSLSocketFactory& factory) {
        return factory.*(&FactoryContext::ctx_);
    }
};

class TlsClientSocket : public TSSLSocket {
public:
    TlsClientSocket(std::shared_ptr<SSLContext> context, const std::string& host, int port)
        : TSSLSocket(std::move(context), host, port) {}

    void open() override {
        TSSLSocket::open();
        try {
            prepareHandshake();
        } catch (...) {
            close();
            throw;
        }
    }

private:
    // Runs between the TCP connect and the handshake, which finds the SSL object made here.
    void prepareHandshake() {
        const std::string host = getHost();
        if (host.empty() || host.find('\0') != std::string::npos) {
            throw TTransportException(TTransportException::BAD_ARGS,
                                      "no host name or address to verify the TLS peer against");
        }
        initializeHandshakeParams();  // the SSL object over the (now non-blocking) socket
        if (recvTimeout_ == 0 && sendTimeout_ == 0) {
            // Without time-outs to keep, a blocking socket waits inside the receive or send
            // itself, where Thrift would try, fail with EAGAIN and poll: one call, not three.
            // A deadline that cuts the socket (shutdown) ends a blocked call as it ends a poll.
            makeBlocking(static_cast<int>(socket_));
        }
        BIO* bio = newSocketBio(static_cast<int>(socket_));
        SSL_set_bio(ssl_, bio, bio);  // one reference for both directions; frees the old BIO
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_default_read_buffer_len(ssl_, TLS_READ_BUFFER_BYTES);

        X509_VERIFY_PARAM* verify = SSL_get0_param(ssl_);
        bool set = false;
        if (isAddress(host)) {
            set = X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str()) == 1;
        } else {
            X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            set = X509_VERIFY_PARAM_set1_host(verify, host.data(), host.size()) == 1 &&
                  SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
        }
        if (!set) {
            throw TSSLException("cannot verify a TLS peer against the host '" + host + "'");
        }
    }
};

}  // namespace

std::shared_ptr<TSSLSocket> newTlsClientSocket(TSSLSocketFactory& factory,
                                               const std::string& host, int port) {
    // No access manager: the host check is OpenSSL's, made during the handshake.
    return std::make_shared<TlsClientSocket>(FactoryContext::of(factory), host, port);
}

}  // namespace orvex

namespace orvex {

namespace {

// Opens the file first, so that a missing or unreadable one is told by the system's reason
// rather than by an OpenSSL error number; then lets `load` read it.
void loadTlsFile(const char* setting, const std::string& path, const std::function<void()>& load) {
    const std::string named = std::string("the ") + setting + " '" + path + "'";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        throw std::invalid_argument(named + " could not be read: " + std::strerror(error) +
                                    ". Check the TLS settings (SslConfig).");
    }
    std::fclose(file);
    try {
        load();
    } catch (const std::exception& e) {
        throw std::invalid_argument(named + " could not be read as PEM: " + e.what() +
                                    ". Check the TLS settings (SslConfig).");
    }
}

}  // namespace

void loadTlsFiles(TSSLSocketFactory& factory, const SslConfig& sslConfig) {
    loadTlsFile("trusted certificate file (trustCertFilePath)", sslConfig.trustCertFilePath,
                [&] { factory.loadTrustedCertificates(sslConfig.trustCertFilePath.c_str(), nullptr); });
    if (!sslConfig.clientCertificateFilePath.empty()) {
        loadTlsFile("client certificate file (clientCertificateFilePath)",
                    sslConfig.clientCertificateFilePath, [&] {
                        factory.loadCertificate(sslConfig.clientCertificateFilePath.c_str(), "PEM");
                    });
        loadTlsFile("client private key file (clientPrivateKeyFilePath)",
                    sslConfig.clientPrivateKeyFilePath, [&] {
                        factory.loadPrivateKey(sslConfig.clientPrivateKeyFilePath.c_str(), "PEM");
                    });
    }
}

}  // namespace orvex
