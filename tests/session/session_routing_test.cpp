// Routing of writes through the leader cache and the registry of connections, and the
// redirect recommendations that fill them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceID.h"
#include "Exceptions.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/TestCertificates.h"

using namespace orvex::cluster;
using orvex::test::implOf;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;

namespace {

TEndPoint endPoint(const std::string& ip, int port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

TEST(EndPointHashTest, KnownValueAndDistinctPorts) {
    EXPECT_EQ(Session::Impl::TEndPointHash::hash(endPoint("127.0.0.1", 6667)),
              9967762006582278574ULL);
    Session::Impl::Registry registry;
    registry.emplace(endPoint("127.0.0.1", 6667), nullptr);
    registry.emplace(endPoint("127.0.0.1", 6668), nullptr);
    registry.emplace(endPoint("127.0.0.1", 6667), nullptr);
    EXPECT_EQ(registry.size(), 2u);
}

TEST(DeviceKeyTest, EqualContentFindsOneEntry) {
    Session::Impl::TableLeaderCache cache;
    auto a = std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t", "x"});
    auto b = std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t", "x"});
    auto c = std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t", "y"});
    cache[a] = endPoint("n", 1);
    EXPECT_EQ(cache.count(b), 1u);
    EXPECT_EQ(cache.count(c), 0u);
}

TEST(RedirectTargetTest, OnlyConnectableNodes) {
    struct Case {
        TEndPoint target;
        bool usable;
    } cases[] = {
        {endPoint("127.0.0.1", 6667), true}, {endPoint("::1", 65535), true},
        {endPoint("", 6667), false},         {endPoint("127.0.0.1", 0), false},
        {endPoint("127.0.0.1", -1), false},  {endPoint("127.0.0.1", 65536), false},
        {endPoint("0.0.0.0", 6667), false},  {endPoint("::", 6667), false},
        {endPoint("[::]", 6667), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Session::Impl::isUsableRedirectTarget(c.target), c.usable)
            << c.target.ip << ":" << c.target.port;
    }
}

class SessionRoutingTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 3;
        return o;
    }

    // Nodes that served the op, in order.
    std::vector<size_t> nodesOf(const std::string& op) {
        std::vector<size_t> nodes;
        for (const auto& r : cluster().requests(op)) nodes.push_back(r.node);
        return nodes;
    }
};

TEST_F(SessionRoutingTest, RedirectIsFollowedOnceAndNeverResent) {
    auto session = openSession({cluster().url(0)});
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(nodesOf("insertStringRecord"), (std::vector<size_t>{0, 1}));
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(impl.deviceIdToEndpoint.at("root.sg.d1").port, cluster().port(1));
    EXPECT_EQ(impl.endPointToSessionConnection.size(), 2u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 2u);
    session->close();
}

TEST_F(SessionRoutingTest, RedirectionOffIgnoresRecommendations) {
    auto session = openSession({cluster().url(0)}, /*redirection=*/false);
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(nodesOf("insertStringRecord"), (std::vector<size_t>{0, 0}));
    Session::Impl& impl = implOf(*session);
    EXPECT_TRUE(impl.deviceIdToEndpoint.empty());
    EXPECT_TRUE(impl.endPointToSessionConnection.empty());

    // A stale entry is not used either.
    impl.deviceIdToEndpoint["root.sg.d1"] = cluster().endpoint(1);
    EXPECT_EQ(impl.getSessionConnection("root.sg.d1"), impl.defaultSessionConnection);
    session->close();
}

TEST_F(SessionRoutingTest, TwoDevicesRedirectedToOneNodeMakeOneConnection) {
    auto session = openSession({cluster().url(0)});
    cluster().setLeader("root.sg.d1", 2);
    cluster().setLeader("root.sg.d2", 2);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d2", 1, {"s"}, {"1"});
    EXPECT_EQ(cluster().counters().logins, 2);
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(impl.endPointToSessionConnection.size(), 2u);
    EXPECT_EQ(impl.getSessionConnection("root.sg.d1"), impl.getSessionConnection("root.sg.d2"));
    session->close();
}

TEST_F(SessionRoutingTest, UnusableTargetsAreIgnored) {
    auto session = openSession({cluster().url(0)});
    RefusingPort refusing;
    const TEndPoint targets[] = {
        endPoint("0.0.0.0", cluster().port(1)),
        endPoint("[::]", cluster().port(1)),
        endPoint("", cluster().port(1)),
        endPoint("127.0.0.1", 0),
        endPoint("127.0.0.1", 70000),
        // Reachable in form, but nobody listens: the write was done all the same.
        endPoint("127.0.0.1", refusing.port()),
    };
    for (const TEndPoint& target : targets) {
        cluster().script(0, "insertStringRecord", Scripted::redirect(target));
        session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    }
    Session::Impl& impl = implOf(*session);
    EXPECT_TRUE(impl.deviceIdToEndpoint.empty());
    EXPECT_EQ(impl.endPointToSessionConnection.size(), 1u);
    EXPECT_EQ(cluster().counters().logins, 1);
    EXPECT_EQ(cluster().requests("insertStringRecord").size(), 6u);
    session->close();
}

TEST_F(SessionRoutingTest, HandleRedirectionRules) {
    auto session = makeSession({cluster().url(0)});
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(orvexMessage([&] { impl.handleRedirection("d", cluster().endpoint(1)); }),
              "Session is not open, please invoke Session.open() first");
    EXPECT_TRUE(impl.deviceIdToEndpoint.empty());

    session->open();
    impl.handleRedirection("d", cluster().endpoint(1));
    RefusingPort refusing;
    try {
        impl.handleRedirection("d", endPoint("127.0.0.1", refusing.port()));
        FAIL() << "connected to a refusing port";
    } catch (const OrvexConnectionException&) {
    }
    // The entry that named node 1 before is gone too.
    EXPECT_EQ(impl.deviceIdToEndpoint.count("d"), 0u);
    EXPECT_EQ(impl.endPointToSessionConnection.size(), 2u);
    session->close();
}

TEST_F(SessionRoutingTest, CachedNodeWithoutConnectionFallsBackToDefault) {
    auto session = openSession({cluster().url(0)});
    Session::Impl& impl = implOf(*session);
    impl.deviceIdToEndpoint["d"] = cluster().endpoint(2);
    EXPECT_EQ(impl.getSessionConnection("d"), impl.defaultSessionConnection);
    EXPECT_EQ(impl.deviceIdToEndpoint.count("d"), 1u);
    session->close();
}

TEST_F(SessionRoutingTest, RemovingABrokenConnectionForgetsItsRoutes) {
    for (bool redirection : {true, false}) {
        auto session = openSession({cluster().url(0)}, redirection);
        Session::Impl& impl = implOf(*session);
        impl.settings.enableRedirection = true;
        impl.handleRedirection("a1", cluster().endpoint(1));
        impl.handleRedirection("a2", cluster().endpoint(1));
        impl.handleRedirection("b", cluster().endpoint(2));
        auto table = std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t"});
        impl.tableModelDeviceIdToEndpoint[table] = cluster().endpoint(1);
        impl.settings.enableRedirection = redirection;
        const size_t before = impl.endPointToSessionConnection.size();

        auto nodeA = impl.endPointToSessionConnection.at(cluster().endpoint(1));
        impl.removeBrokenSessionConnection(nodeA);
        EXPECT_EQ(impl.deviceIdToEndpoint.size(), 1u);
        EXPECT_EQ(impl.deviceIdToEndpoint.count("b"), 1u);
        EXPECT_TRUE(impl.tableModelDeviceIdToEndpoint.empty());
        EXPECT_EQ(impl.endPointToSessionConnection.count(cluster().endpoint(1)),
                  redirection ? 0u : 1u);
        EXPECT_EQ(impl.endPointToSessionConnection.size(), redirection ? before - 1 : before);
        nodeA.reset();
        session->close();
    }
}

TEST_F(SessionRoutingTest, QueryRoutingAndRedirects) {
    auto session = openSession({cluster().url(0)});
    Session::Impl& impl = implOf(*session);
    auto oldDefault = impl.defaultSessionConnection;
    impl.handleQueryRedirection(cluster().endpoint(1));
    EXPECT_NE(impl.defaultSessionConnection, oldDefault);
    EXPECT_EQ(impl.defaultSessionConnection->getEndPoint().port, cluster().port(1));
    EXPECT_EQ(impl.defaultEndPoint.port, cluster().port(0));

    // The supplier knows only node 0, which is registered.
    EXPECT_EQ(impl.getQuerySessionConnection(), oldDefault);
    oldDefault.reset();
    session->close();

    auto off = openSession({cluster().url(0)}, /*redirection=*/false);
    auto before = implOf(*off).defaultSessionConnection;
    implOf(*off).handleQueryRedirection(cluster().endpoint(1));
    EXPECT_EQ(implOf(*off).defaultSessionConnection, before);
    EXPECT_EQ(implOf(*off).getQuerySessionConnection(), before);  // empty registry
    before.reset();
    off->close();
}

// The connection to a recommended node logs in with the session's whole TLS settings,
// the client certificate included.
TEST(SessionTlsRoutingTest, RedirectConnectionUsesTheSessionsTlsSettings) {
    ignoreSigpipe();
    const TestCertificates& certificates = TestCertificates::get();
    ClusterOptions options;
    options.nodes = 2;
    options.tls = certificates.serverFiles(/*requireClientCert=*/true);
    TestCluster cluster(options);
    auto session = makeSession({cluster.url(0)});
    session->setSslConfig(certificates.clientConfig(/*withClientCert=*/true));
    session->open();
    cluster.setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    EXPECT_EQ(cluster.counters().logins, 2);
    EXPECT_EQ(implOf(*session).endPointToSessionConnection.size(), 2u);
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(cluster.requests("insertStringRecord").back().node, 1u);
    session->close();
    expectNothingLeftOpen(cluster);
}

}  // namespace
