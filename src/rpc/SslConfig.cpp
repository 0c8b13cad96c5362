/*
 * Moves SSL settings between SslConfig objects, leaving the source with empty paths. It also
 * rejects enabled settings that cannot form a working TLS setup.
 */
#include "SslConfig.h"

#include <stdexcept>
#include <utility>

SslConfig::SslConfig(SslConfig&& other) noexcept
    : useSSL(other.useSSL),
      trustCertFilePath(std::move(other.trustCertFilePath)),
      clientCertificateFilePath(std::move(other.clientCertificateFilePath)),
      clientPrivateKeyFilePath(std::move(other.clientPrivateKeyFilePath)) {
    // A moved-from string is valid but unspecified; clearing it leaves the source with empty
    // paths, while the source's useSSL keeps its value.
    other.trustCertFilePath.clear();
    other.clientCertificateFilePath.clear();
    other.clientPrivateKeyFilePath.clear();
}

SslConfig& SslConfig::operator=(SslConfig&& other) noexcept {
    // Without this check a self-move would run the moves and then the clears, emptying the
    // object's own paths.
    if (this != &other) {
        useSSL = other.useSSL;
        trustCertFilePath = std::move(other.trustCertFilePath);
        clientCertificateFilePath = std::move(other.clientCertificateFilePath);
        clientPrivateKeyFilePath = std::move(other.clientPrivateKeyFilePath);
        other.trustCertFilePath.clear();
        other.clientCertificateFilePath.clear();
        other.clientPrivateKeyFilePath.clear();
    }
    return *this;
}

void SslConfig::validate() const {
    // A disabled configuration passes whatever paths it holds.
    if (!useSSL) {
        return;
    }
    if (trustCertFilePath.empty()) {
        throw std::invalid_argument("trustCertFilePath is required when SSL is enabled");
    }
    // Both paths empty, or both set, passes. With a certificate set and no key, false != true
    // holds and the call throws.
    if (clientCertificateFilePath.empty() != clientPrivateKeyFilePath.empty()) {
        throw std::invalid_argument(
            "clientCertificateFilePath and clientPrivateKeyFilePath must be configured together");
    }
}
