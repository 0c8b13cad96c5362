#ifndef ORVEX_TEST_TEST_CERTIFICATES_H
#define ORVEX_TEST_TEST_CERTIFICATES_H

// TLS material for tests, made with the `openssl` command on first use in a directory of
// the build tree that belongs to this process and is removed when it exits.

#include <string>

#include "SslConfig.h"
#include "support/ClusterOptions.h"

namespace orvex {
namespace cluster {

struct TestCertificates {
    std::string dir;
    std::string caCert;      // trusted CA
    std::string serverCert;  // signed by the CA for IP:127.0.0.1 and DNS:localhost
    std::string serverKey;
    std::string clientCert;  // signed by the CA
    std::string clientKey;
    std::string untrustedCaCert;  // a CA that signed nothing the nodes present
    std::string otherHostCert;    // signed by the CA for DNS:other.example only
    std::string otherHostKey;

    // Made once per process; throws std::runtime_error with openssl's output on failure.
    static const TestCertificates& get();

    // Node files presenting the server certificate (or the other host's), optionally
    // demanding a client certificate signed by the CA.
    TlsServerFiles serverFiles(bool requireClientCert = false) const;
    TlsServerFiles otherHostFiles() const;
    // Client settings trusting the CA (or `trust`), with the client certificate when asked.
    SslConfig clientConfig(bool withClientCert = false) const;
    SslConfig clientConfigTrusting(const std::string& trust) const;
};

}  // namespace cluster
}  // namespace orvex

#endif
