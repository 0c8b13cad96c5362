/*
 * These tests run ThriftConnection against the loopback test cluster, with two nodes and a single
 * root user. Each connection is built from an endpoint and four numbers, then init takes the user,
 * the password, a compression flag, the SSL settings, a zone id and a version. The tests check the
 * login and query requests the node records, rows read from the returned data set, the fetch limit
 * and session close. They also check how failures are classed. A refused login is a plain
 * OrvexException, while an unreachable or silent node, a failing query status and a close after
 * the node is gone are OrvexConnectionException. Bad TLS settings raise invalid_argument.
 */
#include "connection/ThriftConnection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "RowRecord.h"
#include "client_types.h"
#include "connection/ZoneId.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/NodeListAnswer.h"
#include "support/TestCertificates.h"
#include "support/TestEndpoint.h"

namespace {

using orvex::cluster::ClusterFixture;
using orvex::cluster::ClusterOptions;
using orvex::cluster::endlessNodeListAnswer;
using orvex::cluster::RefusingPort;
using orvex::cluster::Scripted;
using orvex::cluster::SilentPort;
using orvex::test::eventually;
using orvex::test::loopback;

constexpr char kPassword[] = "s3cret-pw";

// Each row must carry a string in column 0 and an int in column 1. value() throws on a row where
// either field is missing.
std::vector<std::pair<std::string, int>> readRows(SessionDataSet& dataSet) {
    std::vector<std::pair<std::string, int>> rows;
    while (dataSet.hasNext()) {
        std::shared_ptr<RowRecord> row = dataSet.next();
        rows.emplace_back(row->fields.at(0).stringValue.value(),
                          row->fields.at(1).intValue.value());
    }
    return rows;
}

class ThriftConnectionTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        o.users = {{"root", kPassword}};
        return o;
    }

    // An empty zoneId makes the login send systemDefaultZoneId(), as the first test checks.
    std::unique_ptr<ThriftConnection> connect(size_t node, const std::string& zoneId = "") {
        auto c =
            std::make_unique<ThriftConnection>(cluster().endpoint(node), 4096, 1048576, 1000, 5000);
        c->init("root", kPassword, false, SslConfig(), zoneId, "V_1_0");
        return c;
    }

    std::vector<TSOpenSessionReq> logins() {
        std::vector<TSOpenSessionReq> out;
        for (const auto& r : cluster().requests("openSession"))
            out.push_back(*r.as<TSOpenSessionReq>());
        return out;
    }
};

TEST_F(ThriftConnectionTest, LogsInRunsTheQueryAndEndsTheSession) {
    auto c = connect(0);
    {
        std::unique_ptr<SessionDataSet> dataSet =
            c->executeQueryStatement("SHOW AVAILABLE URLS", -1);
        EXPECT_EQ(dataSet->getColumnNames(), (std::vector<std::string>{"RpcAddress", "RpcPort"}));
        EXPECT_EQ(readRows(*dataSet),
                  (std::vector<std::pair<std::string, int>>{{"127.0.0.1", cluster().port(0)},
                                                            {"127.0.0.1", cluster().port(1)}}));
    }

    auto login = logins();
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].username, "root");
    EXPECT_EQ(login[0].password, kPassword);
    EXPECT_EQ(login[0].zoneId, orvex::systemDefaultZoneId());
    EXPECT_EQ(login[0].configuration, (std::map<std::string, std::string>{{"version", "V_1_0"}}));
    EXPECT_EQ(login[0].client_protocol, TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3);
    EXPECT_EQ(cluster().counters().statementIds, 1);
    // Unlike SessionConnection, this connection requests one statement id after login and sends no
    // setTimeZone.
    EXPECT_TRUE(cluster().requests("setTimeZone").empty());

    auto queries = cluster().requests("executeQueryStatementV2");
    ASSERT_EQ(queries.size(), 1u);
    const auto* q = queries[0].as<TSExecuteStatementReq>();
    EXPECT_EQ(q->statement, "SHOW AVAILABLE URLS");
    // The timeout of -1 is passed through as given, and fetchSize and enableRedirectQuery are left
    // unset.
    EXPECT_EQ(q->timeout, -1);
    EXPECT_EQ(q->sessionId, queries[0].sessionId);
    EXPECT_FALSE(q->__isset.fetchSize);
    EXPECT_FALSE(q->__isset.enableRedirectQuery);

    c->close();
    EXPECT_EQ(cluster().counters().closedSessions, 1);
}

TEST_F(ThriftConnectionTest, ZoneIdGivenOnceIsKeptByALaterInitWithoutOne) {
    auto c = connect(0, "+0800");
    c->close();
    // The second init passes an empty zone, yet its login still sends the "+0800" from the first.
    c->init("root", kPassword, false, SslConfig(), "", "V_1_0");
    c->close();
    auto login = logins();
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(login[0].zoneId, "+0800");
    EXPECT_EQ(login[1].zoneId, "+0800");
}

TEST_F(ThriftConnectionTest, RefusedLoginRaisesTheStatusTextAndClosesTheTransport) {
    cluster().script(0, "openSession", Scripted::refuseLogin());
    ThriftConnection c(cluster().endpoint(0), 4096, 1048576, 1000, 5000);
    std::string message;
    try {
        c.init("root", kPassword, false, SslConfig(), "", "V_1_0");
    } catch (const OrvexConnectionException& e) {
        FAIL() << "a refused login is not a connection failure: " << e.what();
    } catch (const OrvexException& e) {
        // The typeid check insists on exactly OrvexException, not a subclass of it.
        EXPECT_EQ(typeid(e), typeid(OrvexException)) << "not the status check's own exception";
        message = e.what();
    }
    EXPECT_EQ(message, "801: Authentication failed.");
    EXPECT_TRUE(eventually("the refused login closed its transport",
                           [&] { return cluster().counters().liveConnections == 0; }));
    // No statement id is requested after a refused login.
    EXPECT_TRUE(cluster().requests("requestStatementId").empty());
}

// An answer that promises more data for ever: the data set ends after the limit's fetches,
// closes the query on the node, and the next query starts with a fresh limit.
TEST_F(ThriftConnectionTest, FetchLimitEndsAnEndlessAnswer) {
    cluster().script(0, "executeQueryStatementV2",
                     Scripted::answerRows(endlessNodeListAnswer({loopback(7001)})));
    auto c = connect(0);
    {
        std::unique_ptr<SessionDataSet> dataSet =
            c->executeQueryStatement("SHOW AVAILABLE URLS", -1, 3);
        // Each reply carries one row, so a limit of 3 yields the first reply's row plus three
        // fetched rows.
        EXPECT_EQ(readRows(*dataSet).size(), 4u) << "the first reply and three fetches";
        EXPECT_TRUE(c->fetchLimitReached());
    }
    EXPECT_EQ(cluster().requests("fetchResultsV2").size(), 3u);
    // Reaching the limit sends one closeOperation, leaving no query open on the node.
    EXPECT_EQ(cluster().requests("closeOperation").size(), 1u);
    EXPECT_EQ(cluster().counters().openQueries, 0);

    std::unique_ptr<SessionDataSet> plain = c->executeQueryStatement("SHOW AVAILABLE URLS", -1, 0);
    EXPECT_EQ(readRows(*plain).size(), 2u);
    // The limit state resets for the next query, which fits within its limit and ends normally.
    EXPECT_FALSE(c->fetchLimitReached()) << "an answer within the limit";
    plain.reset();
    c->close();
}

TEST_F(ThriftConnectionTest, FailedQueryStatusIsAConnectionFailure) {
    auto c = connect(0);
    cluster().script(0, "executeQueryStatementV2", Scripted::withStatus(500, "boom"));
    try {
        c->executeQueryStatement("SHOW AVAILABLE URLS", -1);
        FAIL() << "no exception";
    } catch (const OrvexConnectionException& e) {
        // A failing query status becomes a connection exception whose text is "code: message".
        EXPECT_STREQ(e.what(), "500: boom");
    }
    c->close();
}

TEST_F(ThriftConnectionTest, CloseAfterTheNodeWentAwayIsAConnectionFailure) {
    auto c = connect(0);
    cluster().stopNode(0);
    EXPECT_THROW(c->close(), OrvexConnectionException);
}

// The test nodes speak only the binary protocol, so a compact login cannot be read there.
TEST_F(ThriftConnectionTest, CompressionSwitchesToTheCompactProtocol) {
    ThriftConnection c(cluster().endpoint(0), 4096, 1048576, 1000, 5000);
    // The connection fails with an OrvexException before any login is counted on the node.
    EXPECT_THROW(c.init("root", kPassword, true, SslConfig(), "", "V_1_0"), OrvexException);
    EXPECT_EQ(cluster().counters().logins, 0);
}

TEST(ThriftConnectionTlsTest, LogsInOverTlsAndRejectsAnUntrustedNode) {
    const auto& certs = orvex::cluster::TestCertificates::get();
    ClusterOptions options;
    options.tls = certs.serverFiles();
    options.users = {{"root", kPassword}};
    orvex::cluster::TestCluster cluster(options);

    ThriftConnection trusted(cluster.endpoint(0), 4096, 1048576, 1000, 5000);
    trusted.init("root", kPassword, false, certs.clientConfig(), "", "V_1_0");
    {
        auto dataSet = trusted.executeQueryStatement("SHOW AVAILABLE URLS", -1);
        EXPECT_EQ(readRows(*dataSet),
                  (std::vector<std::pair<std::string, int>>{{"127.0.0.1", cluster.port(0)}}));
    }
    trusted.close();

    ThriftConnection untrusted(cluster.endpoint(0), 4096, 1048576, 1000, 5000);
    EXPECT_THROW(untrusted.init("root", kPassword, false,
                                certs.clientConfigTrusting(certs.untrustedCaCert), "", "V_1_0"),
                 OrvexConnectionException);
    // Only the trusted connection logged in. The untrusted one failed before its login.
    EXPECT_EQ(cluster.counters().logins, 1);
    orvex::cluster::expectNothingLeftOpen(cluster);
}

TEST(ThriftConnectionFailureTest, UnreachableNodeIsAConnectionFailure) {
    RefusingPort refusing;
    ThriftConnection c(loopback(refusing.port()), 4096, 1048576, 1000, 5000);
    EXPECT_THROW(c.init("root", kPassword, false, SslConfig(), "", "V_1_0"),
                 OrvexConnectionException);
}

// A node that accepts and never answers must not block the caller for longer than the
// connect timeout per call.
TEST(ThriftConnectionFailureTest, SilentNodeEndsInAConnectionFailure) {
    SilentPort silent;
    // The connect timeout drops to 200 here, so a silent node ends the call quickly.
    ThriftConnection c(loopback(silent.port()), 4096, 1048576, 200, 5000);
    try {
        c.init("root", kPassword, false, SslConfig(), "", "V_1_0");
        FAIL() << "no exception";
    } catch (const OrvexConnectionException& e) {
        // The failure text must not contain the password.
        EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
    }
}

TEST(ThriftConnectionFailureTest, UnusableTlsSettingsFailBeforeAnySocket) {
    RefusingPort refusing;
    // The port refuses connections, so an invalid_argument here shows the TLS settings were
    // checked before any socket was opened.
    ThriftConnection c(loopback(refusing.port()), 4096, 1048576, 1000, 5000);
    SslConfig tls;
    tls.useSSL = true;
    try {
        c.init("root", kPassword, false, tls, "", "V_1_0");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "trustCertFilePath is required when SSL is enabled");
    }
}

}  // namespace
