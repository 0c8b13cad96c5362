// Login, close and TLS of SessionConnection against the loopback test cluster.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Exceptions.h"
#include "Log.h"
#include "connection/ConnectionTestKit.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/StdoutCapture.h"
#include "support/TestCertificates.h"

namespace orvex {
namespace {

using cluster::ClusterFixture;
using cluster::ClusterOptions;
using cluster::RefusingPort;
using cluster::Scripted;
using cluster::TestCertificates;
using cluster::TestCluster;
using test::connect;
using test::ConnectionSettings;
using test::eventually;
using test::FakeOwner;
using test::FakeSupplier;

// Sets TZ for one scope.
class FixedTimeZone {
public:
    // The previous TZ is saved so the destructor can put it back. setenv's last argument of 1
    // overwrites an existing value.
    explicit FixedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        // hadOld_ tells an unset TZ apart from an empty one, so the destructor unsets TZ instead
        // of setting it to an empty string.
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("TZ", tz, 1);
    }
    ~FixedTimeZone() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

class LoginTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        // The fixture adds this user so a test can log in with credentials other than the default
        // ones.
        o.users["writer"] = "s3cret";  // beside the default login
        return o;
    }
    // Connects owner_ to node 0 through a supplier whose list contains only node 0.
    std::shared_ptr<SessionConnection> open(const ConnectionSettings& s = {}) {
        return connect(
            owner_, cluster().endpoint(0),
            std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(0)}), s);
    }
    // The returned reference points into logins_, which is reassigned on each call, so it stays
    // valid only until the next call. If fewer than i + 1 logins were recorded, the EXPECT_GT
    // reports it and then at() throws.
    const TSOpenSessionReq& loginRequest(size_t i = 0) {
        logins_ = cluster().requests("openSession");
        EXPECT_GT(logins_.size(), i);
        return *logins_.at(i).as<TSOpenSessionReq>();
    }
    // The node notices a closed socket in its own time.
    testing::AssertionResult nothingConnected() {
        // Polls until the node has counted down every live connection, instead of checking once.
        return eventually("every connection to the node closed",
                          [&] { return cluster().counters().liveConnections == 0; });
    }

    FakeOwner owner_;
    std::vector<cluster::RequestRecord> logins_;
};

TEST_F(LoginTest, SendsTheLoginFieldsAndTheZoneAfterwards) {
    owner_.settings.username = "writer";
    owner_.settings.password = "s3cret";
    ConnectionSettings s;
    s.zoneId = "Asia/Shanghai";
    s.sqlDialect = "table";
    s.database = "db1";
    // The database must exist on the node before the login that names it.
    cluster().store().createDatabase("db1");
    auto c = open(s);

    const TSOpenSessionReq& req = loginRequest();
    EXPECT_EQ(req.username, "writer");
    // A plain boolean check, so a failure message does not print either password.
    EXPECT_TRUE(req.password == "s3cret");  // compared, never printed
    EXPECT_EQ(req.zoneId, "Asia/Shanghai");
    EXPECT_EQ(req.client_protocol, TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3);
    // The configuration holds exactly these three entries: version, sql_dialect and db.
    EXPECT_EQ(req.configuration,
              (std::map<std::string, std::string>{
                  {"version", "V_1_0"}, {"sql_dialect", "table"}, {"db", "db1"}}));

    // After login the connection requests exactly one statement id, then sends one setTimeZone
    // tagged with its own session id.
    EXPECT_EQ(cluster().counters().statementIds, 1);
    auto tz = cluster().requests("setTimeZone");
    ASSERT_EQ(tz.size(), 1u);
    EXPECT_EQ(tz[0].as<TSSetTimeZoneReq>()->timeZone, "Asia/Shanghai");
    EXPECT_EQ(tz[0].sessionId, c->getSessionId());
    EXPECT_NE(c->getSessionId(), 0);
    EXPECT_EQ(c->getZoneId(), "Asia/Shanghai");
    EXPECT_EQ(c->getEndPoint(), cluster().endpoint(0));
    c->close();
}

TEST_F(LoginTest, NoDatabaseEntryWithoutADatabase) {
    auto c = open();
    EXPECT_EQ(loginRequest().configuration,
              (std::map<std::string, std::string>{{"version", "V_1_0"}, {"sql_dialect", "tree"}}));
}

TEST_F(LoginTest, EmptyZoneIdIsTheLocalOffsetAtTheEpoch) {
    const struct {
        const char* tz;
        const char* zone;
    } cases[] = {{"XYZ-05:30", "+0530"}, {"ABC+03", "-0300"}, {"UTC0", "+0000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        FixedTimeZone tz(c.tz);
        // Requests are cleared so that login 0 and the setTimeZone count belong to this case only.
        cluster().clearRequests();
        ConnectionSettings s;
        s.zoneId = "";
        auto conn = open(s);
        EXPECT_EQ(loginRequest().zoneId, c.zone);
        auto set = cluster().requests("setTimeZone");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].as<TSSetTimeZoneReq>()->timeZone, c.zone);
        EXPECT_EQ(conn->getZoneId(), c.zone);
    }
}

TEST_F(LoginTest, ServerProtocolVersions) {
    // The login reply reports protocol V1, and the connection rejects it with a logic_error naming
    // both versions.
    cluster().script(0, "openSession", Scripted::oldProtocol());
    try {
        open();
        FAIL() << "a V1 server was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Protocol not supported, Client version is ORVEX_SERVICE_PROTOCOL_V3, but "
                  "Server version is ORVEX_SERVICE_PROTOCOL_V1");
    }
    EXPECT_TRUE(nothingConnected()) << "the refused login left its transport open";

    // Each pass replaces the login script, so V2 and then V3 are each accepted.
    for (int v : {TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V2,
                  TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3}) {
        SCOPED_TRACE(v);
        cluster().script(0, "openSession", Scripted::serverProtocol(v));
        auto c = open();
        EXPECT_NE(c->getSessionId(), 0);
    }
}

TEST_F(LoginTest, ARefusedTcpConnectionIsAConnectionFailure) {
    RefusingPort refusing;
    FakeOwner owner;
    try {
        // The port refuses the TCP connection, so no login is sent at all. The failure has to be a
        // connection exception with some text.
        connect(owner, test::endPointOf("127.0.0.1", refusing.port()),
                std::make_shared<FakeSupplier>());
        FAIL() << "connected to a refusing port";
    } catch (const OrvexConnectionException& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST_F(LoginTest, ARefusedLoginRaisesTheStatusCheckAndClosesTheTransport) {
    cluster().script(0, "openSession", Scripted::refuseLogin("Authentication failed."));
    try {
        open();
        FAIL() << "a refused login succeeded";
    } catch (const ExecutionException& e) {
        // rfind with position 0 checks for a prefix. The text continues after the user clause that
        // starts here.
        EXPECT_EQ(std::string(e.what()).rfind("801: Authentication failed. (login of user '", 0),
                  0u)
            << e.what();
        EXPECT_EQ(e.status.code, 801);
    }
    EXPECT_TRUE(nothingConnected());
    // No statement id is requested after a refused login.
    EXPECT_TRUE(cluster().requests("requestStatementId").empty());
}

TEST_F(LoginTest, AFailingTimeZoneStatusDoesNotFailTheLogin) {
    // The setTimeZone reply carries a 500 status, and the session still opens.
    cluster().script(0, "setTimeZone", Scripted::withStatus(500, "no such zone"));
    auto c = open();
    EXPECT_EQ(cluster().counters().openSessions, 1);
    c->close();
}

TEST_F(LoginTest, CloseEndsTheServerSession) {
    auto c = open();
    c->close();
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u);
    EXPECT_EQ(cluster().counters().closedSessions, 1);
    EXPECT_TRUE(nothingConnected());
}

// The destructor closes only a connection that nobody closed; a failure then is one DEBUG
// line. A connection closed already (cleanly or not) is not closed a second time.
TEST_F(LoginTest, TheDestructorClosesOnlyWhatIsStillOpen) {
    const struct {
        const char* name;
        bool nodeGone;
        bool closedFirst;
        size_t destructorLines;
        size_t closeSessions;
    } cases[] = {
        {"closed cleanly first", false, true, 0, 1},
        {"node gone, closed first", true, true, 0, 0},
        {"node gone, never closed", true, false, 1, 0},
        {"never closed", false, false, 0, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // A previous case may have stopped node 0, so it is restarted and the recorded requests
        // are cleared.
        if (!cluster().isRunning(0)) cluster().startNode(0);
        cluster().clearRequests();
        auto c = open();
        if (t.nodeGone) cluster().stopNode(0);
        if (t.closedFirst && t.nodeGone) {
            EXPECT_THROW(c->close(), OrvexConnectionException);
        }
        if (t.closedFirst && !t.nodeGone) c->close();

        const LogLevelType saved = LOG_LEVEL;
        LOG_LEVEL = LEVEL_DEBUG;
        orvex::test::StdoutCapture capture;
        // Dropping the pointer here runs the destructor while stdout is captured at DEBUG level.
        c.reset();
        const std::string out = capture.text();
        LOG_LEVEL = saved;
        size_t lines = 0;
        for (size_t at = out.find("(~SessionConnection) - "); at != std::string::npos;
             at = out.find("(~SessionConnection) - ", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, t.destructorLines) << out;
        // When a destructor line is expected, the DEBUG tag must start the output, so nothing is
        // printed before it.
        EXPECT_EQ(out.find("[DEBUG]"), t.destructorLines == 0 ? std::string::npos : 0u) << out;
        EXPECT_EQ(cluster().requests("closeSession").size(), t.closeSessions);
    }
}

// TLS.

class TlsLoginTest : public ::testing::Test {
protected:
    static const TestCertificates& certs() { return TestCertificates::get(); }

    std::unique_ptr<TestCluster> startCluster(cluster::TlsServerFiles files) {
        ClusterOptions o;
        o.tls = files;
        return std::make_unique<TestCluster>(o);
    }
    // The SSL settings travel on the owner's settings, which connect reads. The supplier is built
    // with no argument.
    std::shared_ptr<SessionConnection> open(TestCluster& c, const SslConfig& ssl) {
        owner_.settings.sslConfig = ssl;
        return connect(owner_, c.endpoint(0), std::make_shared<FakeSupplier>());
    }

    FakeOwner owner_;
};

TEST_F(TlsLoginTest, TrustedServerAccepted) {
    auto c = startCluster(certs().serverFiles());
    {
        auto conn = open(*c, certs().clientConfig());
        EXPECT_EQ(c->counters().openSessions, 1);
    }
    cluster::expectNothingLeftOpen(*c);
}

TEST_F(TlsLoginTest, MutualTls) {
    auto c = startCluster(certs().serverFiles(/*requireClientCert=*/true));
    {
        auto conn = open(*c, certs().clientConfig(/*withClientCert=*/true));
        EXPECT_EQ(c->counters().openSessions, 1);
    }
    // The server requires a client certificate, so a client without one fails to connect.
    EXPECT_THROW(open(*c, certs().clientConfig(false)), OrvexConnectionException);
    cluster::expectNothingLeftOpen(*c);
}

TEST_F(TlsLoginTest, UnverifiableServersAreConnectionFailures) {
    const struct {
        const char* name;
        cluster::TlsServerFiles server;
        SslConfig client;
    } cases[] = {
        {"untrusted CA", certs().serverFiles(),
         certs().clientConfigTrusting(certs().untrustedCaCert)},
        {"wrong host name", certs().otherHostFiles(), certs().clientConfig()},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto c = startCluster(t.server);
        EXPECT_THROW(open(*c, t.client), OrvexConnectionException);
        // Neither failing case reaches a login on the node.
        EXPECT_EQ(c->counters().logins, 0);
    }
}

TEST_F(TlsLoginTest, InvalidSettingsFailBeforeAnySocket) {
    auto c = startCluster(certs().serverFiles());
    SslConfig noTrust;
    noTrust.useSSL = true;
    SslConfig certWithoutKey = certs().clientConfig(true);
    // Clearing one of the pair leaves a certificate without a key. The next config clears the
    // certificate instead.
    certWithoutKey.clientPrivateKeyFilePath.clear();
    SslConfig keyWithoutCert = certs().clientConfig(true);
    keyWithoutCert.clientCertificateFilePath.clear();
    const struct {
        SslConfig config;
        const char* text;
    } cases[] = {
        {noTrust, "trustCertFilePath is required when SSL is enabled"},
        {certWithoutKey,
         "clientCertificateFilePath and clientPrivateKeyFilePath must be configured together"},
        {keyWithoutCert,
         "clientCertificateFilePath and clientPrivateKeyFilePath must be configured together"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        try {
            open(*c, t.config);
            FAIL() << "invalid settings were accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), t.text);
        }
    }
    // Every case fails its settings check before any connection reaches the node.
    EXPECT_EQ(c->counters().connections, 0);
}

TEST_F(TlsLoginTest, TlsOffIgnoresThePaths) {
    TestCluster plain;
    SslConfig off;
    // useSSL stays unset here, so these nonexistent paths are never read.
    off.trustCertFilePath = "/nonexistent/ca.pem";
    off.clientCertificateFilePath = "/nonexistent/cert.pem";
    {
        auto conn = open(plain, off);
        EXPECT_EQ(plain.counters().openSessions, 1);
    }
    cluster::expectNothingLeftOpen(plain);
}

}  // namespace
}  // namespace orvex
