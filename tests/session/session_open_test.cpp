// Constructing, opening, closing and configuring a Session.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionDefaults.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/Promptly.h"

using namespace orvex::cluster;
using orvex::test::endsPromptly;
using orvex::test::implOf;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;

namespace {

// Connect time-out of sessions facing a silent node: each exchange of a login waits this long.
constexpr int kShortTimeoutMs = 300;

std::vector<std::pair<std::string, int>> endPointsOf(Session::Impl& impl) {
    std::vector<std::pair<std::string, int>> out;
    for (const TEndPoint& e : impl.nodesSupplier->getEndPointList()) out.emplace_back(e.ip, e.port);
    return out;
}

TEST(SessionConstructionTest, PortText) {
    Session session("h", "66x7", "u", "p", "+0100", 10);
    EXPECT_EQ(implOf(session).rpcPort, 66);
    EXPECT_EQ(implOf(session).zoneId, "+0100");
    EXPECT_EQ(implOf(session).fetchSize, 10);
    EXPECT_THROW(Session("h", "abc", "u", "p", "", 10), std::invalid_argument);
    EXPECT_THROW(Session("h", "99999999999", "u", "p", "", 10), std::out_of_range);
}

TEST(SessionConstructionTest, Defaults) {
    Session session("h", 1234);
    Session::Impl& impl = implOf(session);
    EXPECT_EQ(impl.username, orvex::kDefaultUser);
    EXPECT_EQ(impl.password, orvex::kDefaultUser);  // one setting for both
    EXPECT_EQ(impl.fetchSize, 5000);
    EXPECT_EQ(impl.connectTimeoutMs, 3000);
    EXPECT_EQ(impl.sqlDialect, "tree");
    EXPECT_TRUE(impl.isClosed);
    EXPECT_TRUE(impl.enableRedirection);
    EXPECT_TRUE(impl.enableAutoFetch);
    EXPECT_EQ(impl.version, Version::V_1_0);
    EXPECT_FALSE(impl.zoneId.empty());  // the local offset at the epoch
    EXPECT_EQ(impl.zoneId.size(), 5u);
    EXPECT_EQ(Session::Impl::getVersionString(static_cast<Version::Version>(7)), "V_0_12");
    EXPECT_EQ(Session::Impl::getVersionString(Version::V_0_13), "V_0_13");

    Session fromUrls(std::vector<std::string>{"a:1"}, "u", "p");
    EXPECT_EQ(implOf(fromUrls).host, "");
    EXPECT_EQ(implOf(fromUrls).rpcPort, 6667);
}

TEST(SessionConstructionTest, NodeUrlsAreParsedAndDeduplicated) {
    struct Case {
        std::vector<std::string> urls;
        std::vector<std::pair<std::string, int>> endPoints;
    } cases[] = {
        {{"a:1", "a:1", "b:2"}, {{"a", 1}, {"b", 2}}},
        {{"a:01", "a:1"}, {{"a", 1}}},
        {{"[::1]:6667"}, {{"::1", 6667}}},
        {{"nocolon", "c:x", "c:0", "d:3"}, {{"d", 3}}},
    };
    for (const Case& c : cases) {
        auto session = makeSession(c.urls);
        implOf(*session).initNodesSupplier(c.urls);
        EXPECT_EQ(endPointsOf(implOf(*session)), c.endPoints) << c.urls.front();
    }
}

TEST(SessionConstructionTest, OpeningFailuresWithoutUsableNodes) {
    struct Case {
        std::function<std::unique_ptr<Session>()> make;
        std::string message;
    } cases[] = {
        {[] { return std::make_unique<Session>("", 6667); }, "No available nodes"},
        {[] { return std::make_unique<Session>("h", 0); }, "No valid endpoints available"},
        {[] {
             return makeSession({"nocolon", "x:0"});
         },
         "No valid endpoints available"},
    };
    for (const Case& c : cases) {
        auto session = c.make();
        implOf(*session).enableAutoFetch = false;
        EXPECT_EQ(orvexMessage([&] { session->open(); }), c.message);
        EXPECT_TRUE(implOf(*session).isClosed);
        EXPECT_EQ(implOf(*session).nodesSupplier, nullptr);
    }
}

class SessionOpenTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        return o;
    }
};

TEST_F(SessionOpenTest, OpensOnTheFirstNodeAndRegistersIt) {
    auto session = openSession(cluster().urls());
    Session::Impl& impl = implOf(*session);
    EXPECT_FALSE(impl.isClosed);
    EXPECT_EQ(impl.defaultEndPoint.port, cluster().port(0));
    EXPECT_EQ(impl.rpcPort, cluster().port(0));
    EXPECT_EQ(impl.host, "127.0.0.1");
    ASSERT_EQ(impl.endPointToSessionConnection.size(), 1u);
    EXPECT_EQ(impl.endPointToSessionConnection.begin()->second, impl.defaultSessionConnection);

    session->open();  // opening an open session does nothing
    EXPECT_EQ(cluster().counters().logins, 1);
    session->close();
}

TEST_F(SessionOpenTest, DefaultCredentialsLogIn) {
    ClusterOptions options;
    options.users[orvex::kDefaultUser] = orvex::kDefaultPassword;
    TestCluster secured(options);
    Session session("127.0.0.1", secured.port(0));
    implOf(session).enableAutoFetch = false;
    session.open();
    EXPECT_EQ(secured.counters().logins, 1);
    session.close();
    expectNothingLeftOpen(secured);
}

// A first node that refuses the connection, or accepts it and never answers its login,
// ends the opening within a few connect time-outs, with the reason; the second node is not
// tried, and the session stays closed, naming the endpoint tried last.
TEST_F(SessionOpenTest, UnreachableOrSilentFirstNodeEndsTheOpening) {
    RefusingPort refusing;
    SilentPort silent;
    const struct {
        const char* name;
        int port;
        const char* reason;
    } cases[] = {
        {"refusing", refusing.port(), "refused"},
        {"silent", silent.port(), "timed out"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto session = makeSession({"127.0.0.1:" + std::to_string(t.port), cluster().url(0)});
        implOf(*session).connectTimeoutMs = kShortTimeoutMs;
        std::string message;
        ASSERT_TRUE(endsPromptly([&] { message = orvexMessage([&] { session->open(); }); }));
        EXPECT_NE(message.find(t.reason), std::string::npos) << message;
        EXPECT_TRUE(implOf(*session).isClosed);
        EXPECT_EQ(implOf(*session).rpcPort, t.port);
    }
    EXPECT_EQ(cluster().counters().logins, 0);
}

// When every node fails outside the library's own failures, the message says why the last
// one did.
TEST_F(SessionOpenTest, EveryNodeFailingSaysWhyTheLastDid) {
    SslConfig unreadableCa;
    unreadableCa.useSSL = true;
    unreadableCa.trustCertFilePath = "/nonexistent/ca.crt";
    auto session = makeSession({cluster().url(0)});
    implOf(*session).connectTimeoutMs = kShortTimeoutMs;
    implOf(*session).sslConfig = unreadableCa;
    std::string message;
    ASSERT_TRUE(endsPromptly([&] { message = orvexMessage([&] { session->open(); }); }));
    EXPECT_NE(message.find("SSL_CTX_load_verify_locations"), std::string::npos) << message;
    EXPECT_TRUE(implOf(*session).isClosed);
    EXPECT_EQ(cluster().counters().logins, 0);
}

TEST_F(SessionOpenTest, OldProtocolNodeIsSkipped) {
    cluster().script(0, "openSession", Scripted::oldProtocol());
    auto session = openSession(cluster().urls());
    EXPECT_EQ(implOf(*session).defaultEndPoint.port, cluster().port(1));
    session->close();
}

TEST_F(SessionOpenTest, NoNodeLeftReportsIt) {
    cluster().script(0, "openSession", Scripted::oldProtocol());
    auto session = makeSession({cluster().url(0)});
    EXPECT_EQ(orvexMessage([&] { session->open(); }),
              "No available node to establish SessionConnection. The last node tried, " +
                  cluster().url(0) +
                  ", failed: Protocol not supported, Client version is "
                  "ORVEX_SERVICE_PROTOCOL_V3, but Server version is ORVEX_SERVICE_PROTOCOL_V1");
}

TEST_F(SessionOpenTest, RefusedLoginFailsAndCanBeRetried) {
    cluster().script(0, "openSession", Scripted::refuseLogin("go away"));
    auto session = makeSession({cluster().url(0)});
    EXPECT_NE(orvexMessage([&] { session->open(); }).find("go away"), std::string::npos);
    session->open();
    EXPECT_FALSE(implOf(*session).isClosed);
    session->close();
}

TEST_F(SessionOpenTest, CloseClosesEachConnectionOnceAndCanReopen) {
    auto session = openSession(cluster().urls());
    session->close();
    session->close();  // nothing more
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u);
    EXPECT_TRUE(implOf(*session).isClosed);
    EXPECT_TRUE(implOf(*session).endPointToSessionConnection.empty());
    EXPECT_EQ(implOf(*session).nodesSupplier, nullptr);
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");

    session->open();
    EXPECT_FALSE(implOf(*session).isClosed);
    session.reset();  // destruction closes
    EXPECT_EQ(cluster().requests("closeSession").size(), 2u);
}

// A connection a reconnect registered is closed even with redirection off.
TEST_F(SessionOpenTest, CloseEmptiesTheRegistryWithRedirectionOff) {
    orvex::test::InstantRetries instant;
    auto session = openSession(cluster().urls(), /*redirection=*/false);
    cluster().stopNode(0);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});  // reconnects to node 1
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(impl.defaultEndPoint.port, cluster().port(1));
    EXPECT_EQ(impl.endPointToSessionConnection.size(), 1u);
    session->close();
    EXPECT_TRUE(impl.endPointToSessionConnection.empty());
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u);
}

TEST_F(SessionOpenTest, Settings) {
    auto session = makeSession({cluster().url(0)});
    SslConfig noTrust;
    noTrust.useSSL = true;
    EXPECT_THROW(session->setSslConfig(noTrust), std::invalid_argument);
    EXPECT_FALSE(implOf(*session).sslConfig.useSSL);
    EXPECT_THROW(session->setTimeZone("+0200"), OrvexConnectionException);
    EXPECT_EQ(orvexMessage([&] { session->getTimeZone(); }),
              "Session is not open, please invoke Session.open() first");

    session->setDatabase("d");
    EXPECT_EQ(session->getDatabase(), "d");
    session->changeDatabase("e");
    EXPECT_EQ(session->getDatabase(), "e");
    session->setSqlDialect("table");
    EXPECT_EQ(implOf(*session).sqlDialect, "table");

    session->open();
    EXPECT_EQ(orvexMessage([&] { session->setSslConfig(SslConfig()); }),
              "SSL configuration cannot be changed after the Session is opened");
    session->setTimeZone("+0200");
    EXPECT_EQ(session->getTimeZone(), "+0200");
    session->close();
}

}  // namespace
