/*
 * Makes one set of test certificates per process and hands out their paths, already arranged as
 * node files or client settings. It writes a shell script that calls `openssl` into a directory of
 * the build tree and runs it there with std::system. get() builds the set once, inside a
 * function-local static Owner whose destructor deletes the directory when the process exits. When
 * the script fails, the output it logged becomes the text of a std::runtime_error.
 */
#include "support/TestCertificates.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace orvex {
namespace cluster {

namespace {

#ifndef ORVEX_TEST_BINARY_DIR
#define ORVEX_TEST_BINARY_DIR "."
#endif

// Keys are EC P-256: quick to make, so every test process can have its own set.
const char* kScript = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2"; }
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 \
    -out "$1.pem" -extfile "$1.ext"
}
ca ca "orvex test CA"
ca untrusted "orvex untrusted CA"
leaf server localhost "subjectAltName=IP:127.0.0.1,DNS:localhost"
leaf client "orvex test client" "extendedKeyUsage=clientAuth"
leaf otherhost other.example "subjectAltName=DNS:other.example"
)";

// Ties removal of the directory to static destruction at exit; the error_code overload keeps a
// failed removal from throwing out of a destructor.
struct Owner {
    TestCertificates certs;
    ~Owner() {
        std::error_code ignored;
        if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ignored);
    }
};

TestCertificates make() {
    TestCertificates c;
    // The pid in the name keeps test processes running side by side from sharing, or deleting,
    // each other's files.
    c.dir = std::string(ORVEX_TEST_BINARY_DIR) + "/certs-" + std::to_string(::getpid());
    // Clears what an earlier process with the same pid may have left behind.
    std::filesystem::remove_all(c.dir);
    std::filesystem::create_directories(c.dir);
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before std::system runs it.
    std::ofstream(c.dir + "/make.sh") << kScript;
    // Running from inside the directory puts every relative name the script writes there; its
    // output goes to make.log so a failure can quote it.
    std::string command = "cd '" + c.dir + "' && sh make.sh > make.log 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(c.dir + "/make.log");
        std::stringstream text;
        text << log.rdbuf();
        throw std::runtime_error("making test certificates failed: " + text.str());
    }
    // These paths are the file names the script writes.
    c.caCert = c.dir + "/ca.pem";
    c.serverCert = c.dir + "/server.pem";
    c.serverKey = c.dir + "/server.key";
    c.clientCert = c.dir + "/client.pem";
    c.clientKey = c.dir + "/client.key";
    c.untrustedCaCert = c.dir + "/untrusted.pem";
    c.otherHostCert = c.dir + "/otherhost.pem";
    c.otherHostKey = c.dir + "/otherhost.key";
    return c;
}

}  // namespace

const TestCertificates& TestCertificates::get() {
    // The static is initialised once; if make() throws, it is not initialised, and the next call
    // of get() tries again.
    static Owner owner{make()};
    return owner.certs;
}

TlsServerFiles TestCertificates::serverFiles(bool requireClientCert) const {
    // The CA path goes in the third field only when a client certificate is demanded; otherwise
    // that field is empty.
    return TlsServerFiles{serverCert, serverKey, requireClientCert ? caCert : std::string()};
}

TlsServerFiles TestCertificates::otherHostFiles() const {
    return TlsServerFiles{otherHostCert, otherHostKey, std::string()};
}

SslConfig TestCertificates::clientConfig(bool withClientCert) const {
    // Builds on clientConfigTrusting, so both kinds of client settings turn on SSL and set the
    // trust file the same way.
    SslConfig ssl = clientConfigTrusting(caCert);
    if (withClientCert) {
        ssl.clientCertificateFilePath = clientCert;
        ssl.clientPrivateKeyFilePath = clientKey;
    }
    return ssl;
}

SslConfig TestCertificates::clientConfigTrusting(const std::string& trust) const {
    SslConfig ssl;
    ssl.useSSL = true;
    ssl.trustCertFilePath = trust;
    return ssl;
}

}  // namespace cluster
}  // namespace orvex
