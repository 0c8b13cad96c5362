#ifndef ORVEX_BENCH_RAW_TLS_H
#define ORVEX_BENCH_RAW_TLS_H

// TLS over loopback with OpenSSL alone, for the benchmarks' TLS floors and for the relays a
// TLS session talks to: what moving the same bytes over TLS costs with no library in the way.
//
// The floor's client is the least a TLS client does: a blocking socket, the peer verified
// against the CA and the address connected to, SSL_write of each whole frame, SSL_read into
// the caller's buffer. It reads ahead into a buffer of TLS_READ_BUFFER_BYTES, as the library
// does, so both sides pay the same number of receive calls for a reply.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RawSocket.h"

namespace orvex {
namespace bench {

constexpr size_t TLS_READ_BUFFER_BYTES = 64 * 1024;

inline std::runtime_error tlsError(const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return std::runtime_error(what + ": " + text);
}

using SslContext = std::shared_ptr<SSL_CTX>;

inline SslContext serverContext(const std::string& certificate, const std::string& key) {
    SslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw tlsError("server context");
    }
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), TLS_READ_BUFFER_BYTES);
    return ctx;
}

inline SslContext clientContext(const std::string& trustedCa) {
    SslContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), trustedCa.c_str(), nullptr) != 1) {
        throw tlsError("client context");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), TLS_READ_BUFFER_BYTES);
    return ctx;
}

// One TLS connection over a connected socket, which it owns; the handshake is done when the
// constructor returns. A client verifies the peer against 127.0.0.1.
class TlsStream {
public:
    TlsStream(const SslContext& ctx, int fd, bool server) : ctx_(ctx), fd_(fd) {
        ssl_ = SSL_new(ctx.get());
        if (ssl_ == nullptr) {
            ::close(fd);
            throw tlsError("SSL_new");
        }
        SSL_set_fd(ssl_, fd);
        if (!server) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        const int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
        if (rc != 1) {
            std::runtime_error error = tlsError(server ? "SSL_accept" : "SSL_connect");
            SSL_free(ssl_);
            ::close(fd);
            throw error;
        }
    }
    ~TlsStream() {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ::close(fd_);
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Some bytes, at most `size`; 0 when the peer closed.
    size_t readSome(char* data, size_t size) {
        size_t got = 0;
        if (SSL_read_ex(ssl_, data, size, &got) != 1) return 0;
        return got;
    }
    void readFully(char* data, size_t size) {
        while (size > 0) {
            const size_t n = readSome(data, size);
            if (n == 0) throw std::runtime_error("TLS stream closed");
            data += n;
            size -= n;
        }
    }
    void writeFully(const char* data, size_t size) {
        size_t written = 0;
        if (size > 0 && SSL_write_ex(ssl_, data, size, &written) != 1) {
            throw std::runtime_error("TLS write failed");
        }
    }
    // Reads one frame (length prefix included) into `frame`; false at end of stream.
    bool readFrame(std::string& frame) {
        uint32_t length = 0;
        try {
            readFully(reinterpret_cast<char*>(&length), sizeof(length));
        } catch (const std::exception&) {
            return false;
        }
        frame.resize(sizeof(length) + ntohl(length));
        std::memcpy(&frame[0], &length, sizeof(length));
        readFully(&frame[sizeof(length)], frame.size() - sizeof(length));
        return true;
    }

private:
    SslContext ctx_;
    int fd_;
    SSL* ssl_ = nullptr;
};

// The TLS floor's peer: accepts one loopback TLS connection, reads each length-prefixed
// frame whole and answers it with `ack`, until the client closes.
class TlsFrameAckPeer {
public:
    TlsFrameAckPeer(SslContext ctx, std::string ack) : ctx_(std::move(ctx)), ack_(std::move(ack)) {
        listener_ = listenOnLoopback(address_);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsFrameAckPeer() {
        thread_.join();
        ::close(listener_);
    }
    TlsFrameAckPeer(const TlsFrameAckPeer&) = delete;
    TlsFrameAckPeer& operator=(const TlsFrameAckPeer&) = delete;

    const sockaddr_in& address() const { return address_; }

private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        noDelay(fd);
        try {
            TlsStream stream(ctx_, fd, true);
            std::vector<char> body;
            for (;;) {
                uint32_t frame = 0;
                if (stream.readSome(reinterpret_cast<char*>(&frame), 1) == 0) break;
                stream.readFully(reinterpret_cast<char*>(&frame) + 1, sizeof(frame) - 1);
                body.resize(ntohl(frame));
                stream.readFully(body.data(), body.size());
                stream.writeFully(ack_.data(), ack_.size());
            }
        } catch (const std::exception&) {
        }
    }

    SslContext ctx_;
    const std::string ack_;
    sockaddr_in address_{};
    int listener_ = -1;
    std::thread thread_;
};

// A relay's side of a client connection it accepted: plain TCP, or TLS when given a server
// context. Owns the socket.
class ServerLink {
public:
    ServerLink(int fd, const SslContext& tls) : fd_(fd) {
        noDelay(fd);
        if (tls) tls_ = std::make_unique<TlsStream>(tls, fd, true);
    }
    ~ServerLink() {
        if (!tls_) ::close(fd_);
    }
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    bool readFrame(std::string& frame) {
        return tls_ ? tls_->readFrame(frame) : orvex::bench::readFrame(fd_, frame);
    }
    void writeFully(const char* data, size_t size) {
        if (tls_) {
            tls_->writeFully(data, size);
        } else {
            orvex::bench::writeFully(fd_, data, size);
        }
    }

private:
    int fd_;
    std::unique_ptr<TlsStream> tls_;
};

// A TLS client connection to a loopback peer.
inline std::unique_ptr<TlsStream> connectTls(const SslContext& ctx, const sockaddr_in& address) {
    return std::make_unique<TlsStream>(ctx, connectTo(address), false);
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_RAW_TLS_H
