// The library's protocol and transport builders: bounded reads, protocol settings, client
// transports over TCP and TLS, and the TLS settings check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TTransportException.h>

#include "SslConfig.h"
#include "common_types.h"
#include "rpc/ThriftFactory.h"
#include "support/EchoProcessor.h"
#include "support/LoopbackServer.h"
#include "support/ProtocolReads.h"
#include "support/WireBytes.h"

using apache::thrift::TException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSSLServerSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using orvex::test::readBinary;
using orvex::test::readList;
using orvex::test::readMap;
using orvex::test::readMessage;
using orvex::test::readSet;
using orvex::test::readStatus;
using orvex::test::readString;
using orvex::wiretest::be32;

namespace {

std::string padTo20(std::string head) {
    head.resize(20, '\0');
    return head;
}

std::string written(TMemoryBuffer& buffer) { return buffer.getBufferAsString(); }

void fill(TMemoryBuffer& buffer, const std::string& bytes) {
    buffer.write(reinterpret_cast<const uint8_t*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()));
}

// How a body reaches the protocol: straight from memory, or as one frame followed by
// another frame (whose bytes must not count for the first message).
struct Carrier {
    const char* name;
    std::function<std::shared_ptr<TProtocol>(const std::string& body)> make;
};

std::vector<Carrier> carriers() {
    return {
        {"memory",
         [](const std::string& body) {
             auto buffer = std::make_shared<TMemoryBuffer>();
             fill(*buffer, body);
             return orvex::newProtocol(buffer);
         }},
        {"client frame",
         [](const std::string& body) {
             auto buffer = std::make_shared<TMemoryBuffer>();
             fill(*buffer, be32(static_cast<uint32_t>(body.size())) + body);
             fill(*buffer, be32(65536) + std::string(65536, '\0'));
             return orvex::newProtocol(orvex::newFramedTransport(buffer));
         }},
        {"server frame",
         [](const std::string& body) {
             auto buffer = std::make_shared<TMemoryBuffer>();
             fill(*buffer, be32(static_cast<uint32_t>(body.size())) + body);
             fill(*buffer, be32(65536) + std::string(65536, '\0'));
             auto transport = orvex::newServerFramedTransportFactory()->getTransport(buffer);
             return orvex::newProtocolFactory()->getProtocol(transport);
         }},
    };
}

struct ReadCase {
    const char* what;
    std::string body;
    std::function<void(TProtocol&)> read;
};

void skipString(TProtocol& p) { p.skip(apache::thrift::protocol::T_STRING); }

// Each body is 20 bytes and announces far more than it holds. Thrift alone would accept the
// under-limit counts of structs (it counts a struct element as zero bytes) and allocate, and
// would allocate an under-limit string before finding the body too short; the protocol
// refuses all of them before allocating, with a protocol exception.
TEST(ThriftFactoryTest, ReadsFailAtOnceWhenABodyAnnouncesMoreThanItHolds) {
    const std::string maxCount = be32(0x7FFFFFFF);
    const std::string underLimit = be32(16000000);
    const ReadCase cases[] = {
        {"list of 2^31-1 structs", padTo20("\x0c" + maxCount), readList},
        // field 3 of TSStatus: list<TSStatus>, whose reader would resize to 16M statuses
        {"TSStatus with 16M sub-statuses", padTo20(std::string("\x0f\x00\x03\x0c", 4) + underLimit),
         readStatus},
        {"list of 16M structs", padTo20("\x0c" + underLimit), readList},
        {"list of 16M bools", padTo20("\x02" + underLimit), readList},
        {"set of 16M structs", padTo20("\x0c" + underLimit), readSet},
        {"map of 2^31-1 struct pairs", padTo20(std::string("\x0c\x0c") + maxCount), readMap},
        {"map of 16M struct pairs", padTo20(std::string("\x0c\x0c") + underLimit), readMap},
        {"string of 2 GiB", padTo20(maxCount), readString},
        {"string of 1 MB", padTo20(be32(1 << 20)), readString},
        {"binary of 1 MB", padTo20(be32(1 << 20)), readBinary},
        {"skipped string of 1 MB", padTo20(be32(1 << 20)), skipString},
        // an unknown field id of TSStatus, which its reader skips
        {"TSStatus with an unknown 16M string field",
         padTo20(std::string("\x0b\x00\x63", 3) + underLimit), readStatus},
        {"old-style message name of 1 MB", padTo20(be32(1 << 20)), readMessage},
        {"message name of 1 MB", padTo20(be32(0x80010001) + be32(1 << 20)), readMessage},
    };
    for (const Carrier& carrier : carriers()) {
        for (const ReadCase& c : cases) {
            auto protocol = carrier.make(c.body);
            EXPECT_THROW(c.read(*protocol), TProtocolException) << carrier.name << ": " << c.what;
        }
    }
}

TEST(ThriftFactoryTest, ReadsWhatTheBodyHoldsUpToItsLastByte) {
    for (const Carrier& carrier : carriers()) {
        // list<byte> of 3 and a string of 4 that end exactly at the end of the body
        auto protocol =
            carrier.make(std::string("\x03", 1) + be32(3) + "\x01\x02\x03" + be32(4) + "abcd");
        TType type;
        uint32_t size = 0;
        ASSERT_NO_THROW(protocol->readListBegin(type, size)) << carrier.name;
        EXPECT_EQ(3u, size);
        int8_t byte = 0;
        for (int i = 0; i < 3; ++i) {
            protocol->readByte(byte);
        }
        EXPECT_EQ(3, byte);
        protocol->readListEnd();
        std::string text;
        ASSERT_NO_THROW(protocol->readString(text)) << carrier.name;
        EXPECT_EQ("abcd", text);
    }
}

TEST(ThriftFactoryTest, WritesStrictHeadersAndAcceptsOldStyleOnes) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    protocol->writeMessageBegin("ab", apache::thrift::protocol::T_CALL, 7);
    EXPECT_EQ(be32(0x80010001) + be32(2) + "ab" + be32(7), written(*buffer));

    auto oldStyle = std::make_shared<TMemoryBuffer>();
    fill(*oldStyle, be32(2) + "ab" + std::string("\x02", 1) + be32(9));
    auto reader = orvex::newProtocol(oldStyle);
    std::string name;
    TMessageType type;
    int32_t seqid = 0;
    reader->readMessageBegin(name, type, seqid);
    EXPECT_EQ("ab", name);
    EXPECT_EQ(apache::thrift::protocol::T_REPLY, type);
    EXPECT_EQ(9, seqid);
}

int unusedLoopbackPort() {
    TServerSocket probe("127.0.0.1", 0);
    probe.listen();
    int port = probe.getPort();
    probe.close();
    return port;
}

TEST(ThriftFactoryTest, PlainClientTransportIsFramedUnopenedAndReportsARefusedConnection) {
    auto transport =
        orvex::newClientTransport("127.0.0.1", unusedLoopbackPort(), 1000, SslConfig());
    ASSERT_NE(nullptr,
              std::dynamic_pointer_cast<apache::thrift::transport::TFramedTransport>(transport));
    EXPECT_FALSE(transport->isOpen());
    EXPECT_THROW(transport->open(), TTransportException);
}

SslConfig ssl(const std::string& trust, const std::string& cert, const std::string& key) {
    SslConfig config;
    config.useSSL = true;
    config.trustCertFilePath = trust;
    config.clientCertificateFilePath = cert;
    config.clientPrivateKeyFilePath = key;
    return config;
}

TEST(SslConfigTest, ValidateRejectsSettingsThatCannotWorkTogether) {
    const char* const trustRequired = "trustCertFilePath is required when SSL is enabled";
    const char* const together =
        "clientCertificateFilePath and clientPrivateKeyFilePath must be configured together";
    struct Case {
        SslConfig config;
        const char* message;  // null: valid
    };
    SslConfig off = ssl("", "cert.pem", "");
    off.useSSL = false;
    const Case cases[] = {
        {off, nullptr},
        {ssl("ca.pem", "", ""), nullptr},
        {ssl("ca.pem", "cert.pem", "key.pem"), nullptr},
        {ssl("", "", ""), trustRequired},
        {ssl("", "cert.pem", ""), trustRequired},
        {ssl("ca.pem", "cert.pem", ""), together},
        {ssl("ca.pem", "", "key.pem"), together},
    };
    for (const Case& c : cases) {
        if (c.message == nullptr) {
            EXPECT_NO_THROW(c.config.validate());
            continue;
        }
        try {
            c.config.validate();
            ADD_FAILURE() << "accepted settings that should fail with: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        // The client transport checks before it makes any socket.
        EXPECT_THROW(orvex::newClientTransport("127.0.0.1", 1, 1000, c.config),
                     std::invalid_argument);
    }
}

TEST(SslConfigTest, MovedFromRecordKeepsItsFlagAndHasEmptyPaths) {
    SslConfig source = ssl("ca.pem", "cert.pem", "key.pem");
    SslConfig moved(std::move(source));
    EXPECT_TRUE(source.useSSL);
    EXPECT_TRUE(source.trustCertFilePath.empty());
    EXPECT_TRUE(source.clientCertificateFilePath.empty());
    EXPECT_TRUE(source.clientPrivateKeyFilePath.empty());
    EXPECT_EQ("key.pem", moved.clientPrivateKeyFilePath);

    SslConfig assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.useSSL);
    EXPECT_TRUE(moved.trustCertFilePath.empty());
    EXPECT_EQ("ca.pem", assigned.trustCertFilePath);
}

// Certificates made once per run with the openssl tool: a test CA, a second CA the client
// does not trust, server certificates for this host (its address and name, its address only,
// its name only) and for another name, a client cert. The subjects' common names name no host.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/orvex_tls_XXXXXX";
        if (std::system("command -v openssl >/dev/null 2>&1") != 0 || mkdtemp(pattern) == nullptr) {
            return;
        }
        dir_ = pattern;
        const std::string d = dir_;
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(d + "/here.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.invalid\n";
        std::ofstream(d + "/iponly.ext") << "subjectAltName=IP:127.0.0.1\n";
        std::ofstream(d + "/nameonly.ext") << "subjectAltName=DNS:localhost\n";
        std::ofstream(d + "/client.ext") << "extendedKeyUsage=clientAuth\n";
        std::string script = "cd " + d + " && set -e\n" + "openssl req -x509 " + key +
                             " -keyout ca.key -out ca.crt -subj /CN=orvex-ca -days 2\n" +
                             "openssl req -x509 " + key +
                             " -keyout rogue.key -out rogue.crt -subj /CN=rogue-ca -days 2\n";
        for (const char* name : {"here", "other", "client", "iponly", "nameonly"}) {
            const std::string n = name;
            script += "openssl req " + key + " -keyout " + n + ".key -out " + n +
                      ".csr -subj /CN=" + n + "\n" + "openssl x509 -req -in " + n +
                      ".csr -CA ca.crt -CAkey ca.key " + "-CAcreateserial -out " + n +
                      ".crt -days 2 -extfile " + n + ".ext\n";
        }
        const std::string command = "sh -c '" + script + "' >/dev/null 2>&1";
        ready_ = std::system(command.c_str()) == 0;
    }

    static void TearDownTestSuite() {
        if (!dir_.empty()) {
            std::system(("rm -rf " + dir_).c_str());
        }
    }

    void SetUp() override {
        if (!ready_) {
            GTEST_SKIP() << "the openssl tool could not make test certificates";
        }
    }

    static std::string file(const std::string& name) { return dir_ + "/" + name; }

    static std::shared_ptr<TSSLServerSocket> serverSocket(const std::string& cert,
                                                          bool requireClientCert) {
        auto factory = std::make_shared<TSSLSocketFactory>();
        factory->server(true);
        factory->loadCertificate(file(cert + ".crt").c_str());
        factory->loadPrivateKey(file(cert + ".key").c_str());
        if (requireClientCert) {
            factory->loadTrustedCertificates(file("ca.crt").c_str());
        }
        factory->authenticate(requireClientCert);
        return std::make_shared<TSSLServerSocket>("127.0.0.1", 0, factory);
    }

    static std::string dir_;
    static bool ready_;
};

std::string TlsTest::dir_;
bool TlsTest::ready_ = false;

TEST_F(TlsTest, ClientVerifiesTheServerAndPresentsItsCertificate) {
    struct Case {
        const char* what;
        const char* host;  // as the caller gives it; the server listens on 127.0.0.1
        const char* serverCert;
        bool requireClientCert;
        const char* trusted;
        bool withClientCert;
        const char* failure;  // part of the client's error text; null: the echo succeeds
    };
    const Case cases[] = {
        {"trusted server for this address", "127.0.0.1", "here", false, "ca.crt", false, nullptr},
        {"trusted server for this name", "localhost", "here", false, "ca.crt", false, nullptr},
        {"address named among IP addresses", "127.0.0.1", "iponly", false, "ca.crt", false,
         nullptr},
        {"name named among DNS names", "localhost", "nameonly", false, "ca.crt", false, nullptr},
        // The host as given is what counts, not the address connected to.
        {"name against a certificate naming only the address", "localhost", "iponly", false,
         "ca.crt", false, "verify failed"},
        {"address against a certificate naming only the name", "127.0.0.1", "nameonly", false,
         "ca.crt", false, "verify failed"},
        {"certificate for another host name", "127.0.0.1", "other", false, "ca.crt", false,
         "verify failed"},
        {"server signed by an untrusted CA", "127.0.0.1", "here", false, "rogue.crt", false,
         "verify failed"},
        {"client certificate required and given", "127.0.0.1", "here", true, "ca.crt", true,
         nullptr},
        // the server's refusal reaches the client at a moment (and so with a text) that
        // depends on timing under TLS 1.3
        {"client certificate required, none given", "127.0.0.1", "here", true, "ca.crt", false,
         ""},
    };
    for (const Case& c : cases) {
        orvex::test::LoopbackServer server(std::make_shared<orvex::test::EchoProcessor>(),
                                           serverSocket(c.serverCert, c.requireClientCert));
        SslConfig config = c.withClientCert
                               ? ssl(file(c.trusted), file("client.crt"), file("client.key"))
                               : ssl(file(c.trusted), "", "");
        auto transport = orvex::newClientTransport(c.host, server.port(), 2000, config);
        std::string error;
        try {
            transport->open();
            auto protocol = orvex::newProtocol(transport);
            EXPECT_EQ("hello", orvex::test::echo(*protocol, "hello")) << c.what;
        } catch (const TTransportException& e) {
            error = e.what();
        }
        if (c.failure == nullptr) {
            EXPECT_EQ("", error) << c.what;
        } else {
            EXPECT_FALSE(error.empty()) << c.what << " succeeded";
            EXPECT_NE(std::string::npos, error.find(c.failure)) << c.what << ": " << error;
        }
        try {
            transport->close();
        } catch (const TException&) {
        }
    }
}

// Writes of a few KB and more go to TLS from the caller's bytes, piece by piece, and replies
// are read ahead several records at a time: the bytes must come back as they were sent.
TEST_F(TlsTest, LargeMessagesCrossTlsIntact) {
    orvex::test::LoopbackServer server(std::make_shared<orvex::test::EchoProcessor>(),
                                       serverSocket("here", false));
    auto transport =
        orvex::newClientTransport("127.0.0.1", server.port(), 2000, ssl(file("ca.crt"), "", ""));
    transport->open();
    auto protocol = orvex::newProtocol(transport);
    for (size_t size : {size_t{4095}, size_t{4096}, size_t{16385}, size_t{300001}}) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
        EXPECT_EQ(text, orvex::test::echo(*protocol, text)) << size << " bytes";
    }
    transport->close();
}

// A TLS file that cannot be read is a setting of the caller's, never a node's fault: the
// invalid-argument exception of invalid TLS settings, naming the setting and the file.
TEST_F(TlsTest, UnreadableCertificateFilesAreSettingErrorsNamingTheFile) {
    struct Case {
        SslConfig config;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {ssl(file("missing.crt"), "", ""),
         {"trustCertFilePath", file("missing.crt"), "could not be read: No such file"}},
        {ssl(file("ca.crt"), file("client.crt"), file("missing.key")),
         {"clientPrivateKeyFilePath", file("missing.key"), "could not be read"}},
        // Readable, but a certificate where the key should be.
        {ssl(file("ca.crt"), file("client.crt"), file("ca.crt")),
         {"clientPrivateKeyFilePath", file("ca.crt"), "could not be read as PEM"}},
    };
    for (const Case& c : cases) {
        try {
            orvex::newClientTransport("127.0.0.1", 1, 1000, c.config);
            ADD_FAILURE() << "nothing raised";
        } catch (const std::invalid_argument& e) {
            for (const std::string& word : c.words) {
                EXPECT_NE(std::string::npos, std::string(e.what()).find(word)) << e.what();
            }
        }
    }
}

}  // namespace
