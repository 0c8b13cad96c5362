// Routing of writes through the leader cache and the registry of connections, and the
// redirect recommendations that fill them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DeviceID.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionDefaults.h"
#include "connection/ConnectionOwner.h"
#include "connection/ConnectionPolicy.h"
#include "connection/SessionConnection.h"
#include "session/RoutingTable.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/TestCertificates.h"

using namespace orvex::cluster;
using orvex::test::implOf;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;

namespace {

// Tests how a session picks the node for each write: a RoutingTable keeps a leader cache from
// device id to endpoint and a registry from endpoint to connection, and redirect recommendations
// in server answers fill both. The first tests check the table's key types and its rule for usable
// targets without a cluster. Fixture tests run a three-node test cluster, write through a session
// or drive a bare RoutingTable owned by RoutesOverCluster, then compare recorded requests, login
// counts and snapshots of the table's state. The unreachable-leader tests move a clock the table
// reads in order to cross its retry wait.
TEndPoint endPoint(const std::string& ip, int port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// The hash of one fixed endpoint is pinned to a known value, so any change in how endpoints hash
// shows here. The registry keys on ip and port together: 6667 and 6668 make two entries, and
// emplacing 6667 again adds none, which leaves a size of 2.
TEST(EndPointHashTest, KnownValueAndDistinctPorts) {
    EXPECT_EQ(RoutingTable::TEndPointHash::hash(endPoint("127.0.0.1", 6667)),
              9967762006582278574ULL);
    RoutingTable::Registry registry;
    registry.emplace(endPoint("127.0.0.1", 6667), nullptr);
    registry.emplace(endPoint("127.0.0.1", 6668), nullptr);
    registry.emplace(endPoint("127.0.0.1", 6667), nullptr);
    EXPECT_EQ(registry.size(), 2u);
}

// Cache keys are shared pointers, yet lookup goes by the ids' contents: b is a separate object
// with the same segments as a and finds a's entry, while c differs in its second segment and finds
// none.
TEST(DeviceKeyTest, EqualContentFindsOneEntry) {
    RoutingTable::TableLeaderCache cache;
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
        // The streamed ip:port names the failing case in the test output.
        EXPECT_EQ(RoutingTable::isUsableRedirectTarget(c.target), c.usable)
            << c.target.ip << ":" << c.target.port;
    }
}

// Three nodes let a redirect name two nodes, 1 and 2, besides node 0, which every session here
// connects to first.
class SessionRoutingTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 3;
        return o;
    }

    // Nodes that served the op, in order.
    std::vector<size_t> nodesOf(const std::string& op) {
        // Node indexes come from the cluster's recorded requests of op, so the vector shows both
        // which node served each call and how many calls were made.
        std::vector<size_t> nodes;
        for (const auto& r : cluster().requests(op)) nodes.push_back(r.node);
        return nodes;
    }
};

// The first write reaches default node 0, whose answer names node 1 as leader; the session caches
// that and connects to node 1, and the second write goes there directly. The node list {0, 1} and
// two stored points show that neither write was sent twice, and the registry holds the default
// connection plus node 1's.
TEST_F(SessionRoutingTest, RedirectIsFollowedOnceAndNeverResent) {
    auto session = openSession({cluster().url(0)});
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(nodesOf("insertStringRecord"), (std::vector<size_t>{0, 1}));
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(impl.routes().snapshot().deviceIdToEndpoint.at("root.sg.d1").port, cluster().port(1));
    EXPECT_EQ(impl.routes().snapshot().endPointToSessionConnection.size(), 2u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 2u);
    session->close();
}

// With redirection off both writes stay on node 0, and neither the cache nor the registry gains an
// entry, not even one for the default connection.
TEST_F(SessionRoutingTest, RedirectionOffIgnoresRecommendations) {
    auto session = openSession({cluster().url(0)}, /*redirection=*/false);
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(nodesOf("insertStringRecord"), (std::vector<size_t>{0, 0}));
    Session::Impl& impl = implOf(*session);
    EXPECT_TRUE(impl.routes().snapshot().deviceIdToEndpoint.empty());
    EXPECT_TRUE(impl.routes().snapshot().endPointToSessionConnection.empty());

    // A stale entry is not used either.
    impl.routes().setLeaderForTesting("root.sg.d1", cluster().endpoint(1));
    EXPECT_EQ(impl.router().getSessionConnection("root.sg.d1"),
              impl.routes().snapshot().defaultSessionConnection);
    session->close();
}

// Two devices led by node 2 share one new connection: two logins in all, the default one and node
// 2's, and a registry of two entries.
TEST_F(SessionRoutingTest, TwoDevicesRedirectedToOneNodeMakeOneConnection) {
    auto session = openSession({cluster().url(0)});
    cluster().setLeader("root.sg.d1", 2);
    cluster().setLeader("root.sg.d2", 2);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d2", 1, {"s"}, {"1"});
    EXPECT_EQ(cluster().counters().logins, 2);
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(impl.routes().snapshot().endPointToSessionConnection.size(), 2u);
    EXPECT_EQ(impl.router().getSessionConnection("root.sg.d1"),
              impl.router().getSessionConnection("root.sg.d2"));
    session->close();
}

TEST_F(SessionRoutingTest, UnusableTargetsAreIgnored) {
    auto session = openSession({cluster().url(0)});
    // RefusingPort supplies a port that refuses connections, the one target below that is well
    // formed yet cannot be reached.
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
    // Each round scripts node 0 to answer the next write with a redirect to one target, then
    // writes. Unusable forms are dropped without a connect and the refused port fails to connect;
    // either way the write itself already succeeded, so six requests reach node 0, only the
    // default connection logs in, and the cache stays empty.
    for (const TEndPoint& target : targets) {
        cluster().script(0, "insertStringRecord", Scripted::redirect(target));
        session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    }
    Session::Impl& impl = implOf(*session);
    EXPECT_TRUE(impl.routes().snapshot().deviceIdToEndpoint.empty());
    EXPECT_EQ(impl.routes().snapshot().endPointToSessionConnection.size(), 1u);
    EXPECT_EQ(cluster().counters().logins, 1);
    EXPECT_EQ(cluster().requests("insertStringRecord").size(), 6u);
    session->close();
}

// makeSession leaves the session unopened, so handleRedirection throws the not-open message and
// writes nothing to the cache.
TEST_F(SessionRoutingTest, HandleRedirectionRules) {
    auto session = makeSession({cluster().url(0)});
    Session::Impl& impl = implOf(*session);
    EXPECT_EQ(orvexMessage([&] { impl.router().handleRedirection("d", cluster().endpoint(1)); }),
              "Session is not open, please invoke Session.open() first");
    EXPECT_TRUE(impl.routes().snapshot().deviceIdToEndpoint.empty());

    // Once the session is open, a redirect of d to node 1 connects and caches; redirecting d again
    // to the refusing port then throws OrvexConnectionException, after which d has no entry at all
    // while node 1's connection stays registered next to the default one.
    session->open();
    impl.router().handleRedirection("d", cluster().endpoint(1));
    RefusingPort refusing;
    try {
        impl.router().handleRedirection("d", endPoint("127.0.0.1", refusing.port()));
        FAIL() << "connected to a refusing port";
    } catch (const OrvexConnectionException&) {
    }
    // The entry that named node 1 before is gone too.
    EXPECT_EQ(impl.routes().snapshot().deviceIdToEndpoint.count("d"), 0u);
    EXPECT_EQ(impl.routes().snapshot().endPointToSessionConnection.size(), 2u);
    session->close();
}

// The cache names node 2 for d, but no connection to node 2 is registered, so the lookup falls
// back to the default connection and leaves the entry where it is.
TEST_F(SessionRoutingTest, CachedNodeWithoutConnectionFallsBackToDefault) {
    auto session = openSession({cluster().url(0)});
    Session::Impl& impl = implOf(*session);
    impl.routes().setLeaderForTesting("d", cluster().endpoint(2));
    EXPECT_EQ(impl.router().getSessionConnection("d"),
              impl.routes().snapshot().defaultSessionConnection);
    EXPECT_EQ(impl.routes().snapshot().deviceIdToEndpoint.count("d"), 1u);
    session->close();
}

// A routing table over the test cluster without a session: its connections log in as the
// default user and report back to it. Counts the connects it makes and reads a clock the
// test moves.
class RoutesOverCluster : public ConnectionOwner {
public:
    // The table is built with a connector that counts each connect and makes a SessionConnection
    // owned by this object, and with a clock that reads now. Both lambdas use fields declared
    // before routes, so those fields are already initialized when the table is built and when the
    // constructor body first connects.
    RoutesOverCluster(TestCluster& cluster, bool redirection)
        : routes(
              redirection, "",
              [this](const TEndPoint& node, const RoutingTable::ConnectOptions& options) {
                  ++connects;
                  return std::make_shared<SessionConnection>(
                      this, node, "", nullptr, orvex::kDefaultFetchSize, options.retryCount, 0,
                      options.connectTimeoutMs, "tree", options.database);
              },
              [this] { return now; }) {
        // The default endpoint is set before open, and the default connection comes from the
        // table's own connector, so it counts as the first connect.
        routes.setDefaultEndPoint(cluster.endpoint(0));
        routes.open(routes.connectorForTesting()(cluster.endpoint(0), options()));
    }
    ~RoutesOverCluster() override {
        std::vector<RoutingTable::ConnectionPtr> connections;
        routes.takeForClose(connections);
        for (const auto& connection : connections) connection->close();
        routes.markClosed();
    }

    // Every connect in these tests uses one retry and a 1000 ms connect timeout.
    static RoutingTable::ConnectOptions options() {
        RoutingTable::ConnectOptions o;
        o.retryCount = 1;
        o.connectTimeoutMs = 1000;
        return o;
    }

    // Connections made here log in as the default user with a fixed version string.
    LoginSettings loginSettings() const override {
        LoginSettings login;
        login.username = orvex::kDefaultUser;
        login.password = orvex::kDefaultPassword;
        login.version = "V_1_0";
        return login;
    }
    // Reconnects reported by a connection are passed on to the table.
    void onReconnected(const std::shared_ptr<SessionConnection>& connection) override {
        routes.onReconnected(connection);
    }
    void setDatabase(const std::string& name) override { routes.setDatabase(name); }

    // Starts at the clock's epoch; tests move it forward to cross the unreachable-leader wait.
    std::chrono::steady_clock::time_point now;
    // Counts every call of the connector, the default connection's included.
    int connects = 0;
    RoutingTable routes;
};

TEST_F(SessionRoutingTest, RemovingABrokenConnectionForgetsItsRoutes) {
    // Both modes run the same steps; they differ only in how node 1's connection and the cache
    // entries come into being.
    for (bool redirection : {true, false}) {
        RoutesOverCluster over(cluster(), redirection);
        RoutingTable& routes = over.routes;
        const auto options = RoutesOverCluster::options();
        auto table = std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t"});
        RoutingTable::ConnectionPtr nodeA;
        if (redirection) {
            routes.redirect("a1", cluster().endpoint(1), options);
            routes.redirect("a2", cluster().endpoint(1), options);
            routes.redirect("b", cluster().endpoint(2), options);
            // nodeA is the one connection that a1 and a2 share, taken from the registry.
            nodeA = routes.snapshot().endPointToSessionConnection.at(cluster().endpoint(1));
        } else {
            // Without redirection only a reconnect registers a connection, and the cache
            // entries are stale ones.
            nodeA = routes.connectorForTesting()(cluster().endpoint(1), options);
            routes.onReconnected(nodeA);
            routes.setLeaderForTesting("a1", cluster().endpoint(1));
            routes.setLeaderForTesting("a2", cluster().endpoint(1));
            routes.setLeaderForTesting("b", cluster().endpoint(2));
        }
        // The table-model cache also gets an entry naming node 1, keyed by a device id object.
        routes.setLeaderForTesting(table, cluster().endpoint(1));
        const size_t before = routes.registeredConnectionCount();

        // Removing node 1's connection drops every entry that names node 1 in both caches, keeping
        // only b. The registry loses node 1 only when redirection is on; with it off the entry
        // stays and the registry size is unchanged.
        routes.removeBroken(nodeA);
        const RoutingTable::State state = routes.snapshot();
        EXPECT_EQ(state.deviceIdToEndpoint.size(), 1u);
        EXPECT_EQ(state.deviceIdToEndpoint.count("b"), 1u);
        EXPECT_TRUE(state.tableModelDeviceIdToEndpoint.empty());
        EXPECT_EQ(state.endPointToSessionConnection.count(cluster().endpoint(1)),
                  redirection ? 0u : 1u);
        EXPECT_EQ(state.endPointToSessionConnection.size(), redirection ? before - 1 : before);
    }
}

// A recommended node that failed to connect is not tried again for a while, by any device;
// then once; a connection to it made another way ends the wait.
TEST_F(SessionRoutingTest, UnreachableLeaderIsRememberedForAWhile) {
    RoutesOverCluster over(cluster(), true);
    RoutingTable& routes = over.routes;
    const auto options = RoutesOverCluster::options();
    // With node 1 down, redirecting a to it makes one connect that fails and starts node 1's wait.
    cluster().stopNode(1);
    EXPECT_THROW(routes.redirect("a", cluster().endpoint(1), options), OrvexConnectionException);
    EXPECT_EQ(over.connects, 2);  // the default connection, then node 1

    // b gets a stale entry naming node 1, which the skips below remove.
    routes.setLeaderForTesting("b", cluster().endpoint(1));
    // One millisecond short of the wait, every redirect to node 1 throws SkippedNode without a
    // connect, whether the device is a, b or a table id.
    over.now += std::chrono::milliseconds(orvex::policy::kUnreachableLeaderRetryMs - 1);
    EXPECT_THROW(routes.redirect("a", cluster().endpoint(1), options), RoutingTable::SkippedNode);
    EXPECT_THROW(routes.redirect("b", cluster().endpoint(1), options), RoutingTable::SkippedNode);
    auto table = std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t"});
    EXPECT_THROW(routes.redirect(table, cluster().endpoint(1), options), RoutingTable::SkippedNode);
    EXPECT_EQ(over.connects, 2);
    EXPECT_TRUE(routes.snapshot().deviceIdToEndpoint.empty());  // b's stale entry went too
    // Other nodes are tried as ever.
    routes.redirect("c", cluster().endpoint(2), options);
    EXPECT_EQ(over.connects, 3);

    // The last millisecond ends the wait: one connect is allowed, it fails, and the wait starts
    // over, so the next redirect to node 1 is skipped again.
    over.now += std::chrono::milliseconds(1);
    EXPECT_THROW(routes.redirect("a", cluster().endpoint(1), options), OrvexConnectionException);
    EXPECT_EQ(over.connects, 4);
    EXPECT_THROW(routes.redirect("a", cluster().endpoint(1), options), RoutingTable::SkippedNode);

    // With node 1 running again and a full wait elapsed, the redirect connects, caches a to node 1
    // and leaves no node marked unreachable.
    cluster().startNode(1);
    over.now += std::chrono::milliseconds(orvex::policy::kUnreachableLeaderRetryMs);
    routes.redirect("a", cluster().endpoint(1), options);
    EXPECT_EQ(over.connects, 5);
    EXPECT_EQ(routes.snapshot().deviceIdToEndpoint.at("a").port, cluster().port(1));
    EXPECT_TRUE(routes.snapshot().unreachableUntil.empty());
}

// Many writes of a device whose recommended leader cannot be reached cost one connect
// attempt, not one each; every write is stored on the default node.
TEST_F(SessionRoutingTest, UnreachableLeaderCostsOneConnectForManyWrites) {
    auto session = openSession({cluster().url(0)});
    RoutingTable& routes = implOf(*session).routes();
    // The original connector is kept so that the wrapper below can count attempts and still
    // connect the same way.
    const RoutingTable::Connector connect = routes.connectorForTesting();
    int attempts = 0;
    routes.setConnectorForTesting(
        [&](const TEndPoint& node, const RoutingTable::ConnectOptions& options) {
            ++attempts;
            return connect(node, options);
        });
    // Both devices are led by the stopped node 1. The first failed connect makes node 1 wait, and
    // the writes that follow skip it without connecting, so one attempt covers all 100 writes,
    // each served and stored by node 0.
    cluster().stopNode(1);
    cluster().setLeader("root.sg.d1", 1);
    cluster().setLeader("root.sg.d2", 1);
    for (int i = 0; i < 50; ++i) {
        session->insertRecord("root.sg.d1", i, {"s"}, {"1"});
        session->insertRecord("root.sg.d2", i, {"s"}, {"1"});
    }
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(nodesOf("insertStringRecord"), std::vector<size_t>(100, 0));
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 50u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d2.s"), 50u);
    session->close();
    cluster().startNode(1);
}

TEST_F(SessionRoutingTest, QueryRoutingAndRedirects) {
    auto session = openSession({cluster().url(0)});
    Session::Impl& impl = implOf(*session);
    auto oldDefault = impl.routes().snapshot().defaultSessionConnection;
    // A query redirect to node 1 replaces the default connection with one to node 1, while
    // defaultEndPoint still names node 0.
    impl.router().handleQueryRedirection(cluster().endpoint(1));
    EXPECT_NE(impl.routes().snapshot().defaultSessionConnection, oldDefault);
    EXPECT_EQ(impl.routes().snapshot().defaultSessionConnection->getEndPoint().port,
              cluster().port(1));
    EXPECT_EQ(impl.routes().snapshot().defaultEndPoint.port, cluster().port(0));

    // The supplier knows only node 0, which is registered.
    EXPECT_EQ(impl.router().getQuerySessionConnection(), oldDefault);
    oldDefault.reset();
    session->close();

    auto off = openSession({cluster().url(0)}, /*redirection=*/false);
    auto before = routesOf(*off).defaultSessionConnection;
    // With redirection off a query redirect changes nothing, and queries keep using the default
    // connection.
    implOf(*off).router().handleQueryRedirection(cluster().endpoint(1));
    EXPECT_EQ(routesOf(*off).defaultSessionConnection, before);
    EXPECT_EQ(implOf(*off).router().getQuerySessionConnection(), before);  // empty registry
    before.reset();
    off->close();
}

// The connection to a recommended node logs in with the session's whole TLS settings,
// the client certificate included.
TEST(SessionTlsRoutingTest, RedirectConnectionUsesTheSessionsTlsSettings) {
    // SIGPIPE is ignored so that writing to a socket the peer has closed does not end the test
    // process.
    ignoreSigpipe();
    const TestCertificates& certificates = TestCertificates::get();
    ClusterOptions options;
    options.nodes = 2;
    // The servers require a client certificate, so a login to node 1 succeeds only if the redirect
    // connection presents the session's certificate.
    options.tls = certificates.serverFiles(/*requireClientCert=*/true);
    TestCluster cluster(options);
    auto session = makeSession({cluster.url(0)});
    session->setSslConfig(certificates.clientConfig(/*withClientCert=*/true));
    session->open();
    cluster.setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    // Two logins, the default one and node 1's, show that the redirect connection completed its
    // TLS login; the second write then goes to node 1.
    EXPECT_EQ(cluster.counters().logins, 2);
    EXPECT_EQ(routesOf(*session).endPointToSessionConnection.size(), 2u);
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(cluster.requests("insertStringRecord").back().node, 1u);
    session->close();
    expectNothingLeftOpen(cluster);
}

}  // namespace
