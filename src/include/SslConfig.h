#ifndef ORVEX_SSL_CONFIG_H
#define ORVEX_SSL_CONFIG_H

#include <string>

#include "OrvexExport.h"

// TLS settings of a session's connections. A plain value, copied wherever it is kept;
// the files are read only when a connection logs in. A node's certificate must chain to the
// trusted certificates and name the host as the caller gave it: a host name among the
// certificate's DNS names (its common name only when it has none), an address among its IP
// addresses. The address a name resolved to does not count.
class ORVEX_EXPORT SslConfig {
public:
    bool useSSL = false;
    std::string trustCertFilePath;
    std::string clientCertificateFilePath;
    std::string clientPrivateKeyFilePath;

    SslConfig() = default;
    SslConfig(const SslConfig&) = default;
    SslConfig& operator=(const SslConfig&) = default;
    // A moved-from record keeps its flag and is left with empty paths.
    SslConfig(SslConfig&& other) noexcept;
    SslConfig& operator=(SslConfig&& other) noexcept;
    ~SslConfig() = default;

    // Throws std::invalid_argument when TLS is on and the paths cannot work together.
    void validate() const;
};

#endif  // ORVEX_SSL_CONFIG_H
