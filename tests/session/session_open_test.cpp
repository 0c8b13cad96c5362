// Constructing, opening, closing and configuring a Session.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDefaults.h"
#include "SessionPool.h"
#include "connection/DiscoverySettings.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "session/TimedCall.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/Promptly.h"
#include "support/StdoutCapture.h"
#include "support/TestCluster.h"

using namespace orvex::cluster;
using orvex::test::endsPromptly;
using orvex::test::implOf;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;
using orvex::test::sessionSettings;

namespace {

// Connect time-out of sessions facing a silent node: each exchange of a login waits this long.
constexpr int kShortTimeoutMs = 300;

std::vector<std::pair<std::string, int>> endPointsOf(Session::Impl& impl) {
    std::vector<std::pair<std::string, int>> out;
    for (const TEndPoint& e : impl.nodesSupplier()->getEndPointList())
        out.emplace_back(e.ip, e.port);
    return out;
}

TEST(SessionConstructionTest, PortTextThatIsNoNumberBuildsNoSession) {
    EXPECT_THROW(Session("h", "abc", "u", "p", "", 10), std::invalid_argument);
    EXPECT_THROW(Session("h", "99999999999", "u", "p", "", 10), std::out_of_range);
    EXPECT_EQ(Session::Impl::getVersionString(static_cast<Version::Version>(7)), "V_0_12");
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
        {[] { return std::make_unique<Session>("h", 0); },
         "No valid endpoints available: rpcPort is 0"},
        // The node-URL constructor leaves the host empty: nothing to fall back to.
        {[] {
             return std::make_unique<Session>(std::vector<std::string>{"nocolon", "x:0"}, "u", "p");
         },
         "No valid endpoints available: no node URL gives a port (nodeUrls \"nocolon\", "
         "\"x:0\"); write each as host:port, such as \"127.0.0.1:6667\""},
    };
    for (const Case& c : cases) {
        auto session = c.make();
        EXPECT_EQ(orvexMessage([&] { session->open(); }), c.message);
        EXPECT_TRUE(routesOf(*session).isClosed);
        EXPECT_EQ(implOf(*session).nodesSupplier(), nullptr);
    }
}

// Thrift prints its own lines (a socket that would not open) on standard error until the
// caller installs a log sink; from then on they go to the sink as DEBUG lines, gated by
// LOG_LEVEL like the library's, and the empty sink gives them back to standard error.
TEST(ThriftOutputTest, WithASinkAFailedOpenWritesNothingToStandardError) {
    const LogLevelType savedLevel = LOG_LEVEL;
    RefusingPort refusing;
    auto failedOpenWrites = [&] {
        orvex::test::StdoutCapture libraryLines;  // the library's own lines without a sink
        testing::internal::CaptureStderr();
        Session session("127.0.0.1", refusing.port());
        EXPECT_THROW(session.open(), OrvexException);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_NE(failedOpenWrites().find("Thrift: "), std::string::npos) << "Thrift's default";

    for (LogLevelType level : {LEVEL_DEBUG, LEVEL_WARN}) {
        LOG_LEVEL = level;
        int thriftLines = 0;
        setLogSink([&](LogLevelType lineLevel, const LogLocation&, const char* message) {
            if (std::string(message).rfind("Thrift: ", 0) == 0) {
                EXPECT_EQ(lineLevel, LEVEL_DEBUG) << message;
                ++thriftLines;
            }
        });
        EXPECT_EQ(failedOpenWrites(), "") << "LOG_LEVEL " << level;
        setLogSink(nullptr);
        EXPECT_EQ(thriftLines > 0, level == LEVEL_DEBUG) << "LOG_LEVEL " << level;
    }
    LOG_LEVEL = savedLevel;
    EXPECT_NE(failedOpenWrites().find("Thrift: "), std::string::npos) << "the default again";
}

class SessionOpenTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        o.users["u"] = "p";  // beside the default login
        return o;
    }
};

std::vector<TSOpenSessionReq> loginsOf(TestCluster& cluster) {
    std::vector<TSOpenSessionReq> out;
    for (const auto& record : cluster.requests("openSession")) {
        out.push_back(*record.as<TSOpenSessionReq>());
    }
    return out;
}

std::string configured(const TSOpenSessionReq& login, const std::string& key) {
    auto found = login.configuration.find(key);
    return found == login.configuration.end() ? "<unset>" : found->second;
}

// The last login of a session; node discovery logs in too, announcing no dialect.
TSOpenSessionReq sessionLoginOf(TestCluster& cluster) {
    const auto logins = loginsOf(cluster);
    for (auto login = logins.rbegin(); login != logins.rend(); ++login) {
        if (configured(*login, "sql_dialect") != "<unset>") return *login;
    }
    ADD_FAILURE() << "no session login";
    return TSOpenSessionReq();
}

int32_t queryFetchSize(Session& session, TestCluster& cluster) {
    session.executeLastDataQuery({});
    const auto sent = cluster.requests("executeLastDataQuery");
    if (sent.empty()) return -1;
    return sent.back().as<TSLastDataQueryReq>()->fetchSize;
}

// A session built from a host and port alone logs in with the default credentials, the
// local UTC offset at the epoch, the "tree" dialect, version "V_1_0" and no database, and
// fetches the default number of rows.
TEST_F(SessionOpenTest, DefaultSettingsReachTheServer) {
    ClusterOptions options;
    options.users[orvex::kDefaultUser] = orvex::kDefaultPassword;
    TestCluster secured(options);
    Session session("127.0.0.1", secured.port(0));
    session.open();
    const auto logins = loginsOf(secured);
    ASSERT_FALSE(logins.empty());
    for (const TSOpenSessionReq& login : logins) {
        EXPECT_EQ(login.username, orvex::kDefaultUser);
        EXPECT_EQ(login.password, orvex::kDefaultPassword);
    }
    const TSOpenSessionReq login = sessionLoginOf(secured);
    EXPECT_EQ(login.zoneId.size(), 5u) << login.zoneId;  // e.g. +0800
    EXPECT_EQ(configured(login, "sql_dialect"), "tree");
    EXPECT_EQ(configured(login, "version"), "V_1_0");
    EXPECT_EQ(configured(login, "db"), "<unset>");
    EXPECT_EQ(queryFetchSize(session, secured), orvex::kDefaultFetchSize);
    session.close();
    expectNothingLeftOpen(secured);
}

// The six-argument constructor reads the port from the text up to its first non-digit and
// sends its own credentials, zone id and fetch size.
TEST_F(SessionOpenTest, ConstructorSettingsReachTheServer) {
    Session session("127.0.0.1", std::to_string(cluster().port(0)) + "x7", "u", "p", "+0100", 10);
    session.open();
    const TSOpenSessionReq login = sessionLoginOf(cluster());
    EXPECT_EQ(login.username, "u");
    EXPECT_EQ(login.password, "p");
    EXPECT_EQ(login.zoneId, "+0100");
    EXPECT_EQ(queryFetchSize(session, cluster()), 10);
    session.close();
}

TEST_F(SessionOpenTest, OpensOnTheFirstNodeAndRegistersIt) {
    auto session = openSession(cluster().urls());
    Session::Impl& impl = implOf(*session);
    EXPECT_FALSE(impl.routes().snapshot().isClosed);
    EXPECT_EQ(impl.routes().snapshot().defaultEndPoint.port, cluster().port(0));
    EXPECT_EQ(impl.settings().rpcPort, cluster().port(0));
    EXPECT_EQ(impl.settings().host, "127.0.0.1");
    ASSERT_EQ(impl.routes().snapshot().endPointToSessionConnection.size(), 1u);
    EXPECT_EQ(impl.routes().snapshot().endPointToSessionConnection.begin()->second,
              impl.routes().snapshot().defaultSessionConnection);

    session->open();  // opening an open session does nothing
    EXPECT_EQ(cluster().counters().logins, 1);
    session->close();
}

// The node list of the walk tests: a port that refuses, a node that accepts and never
// answers, then node `good` of the cluster. Connect time-out 1000 ms, so one walk ends
// within kLoginTimeouts (3) connect time-outs.
class OpeningWalkTest : public ClusterFixture {
protected:
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int64_t kWalkBoundMs = 3 * kConnectTimeoutMs;
    // Under load a bound may be overrun by scheduling; a hang or a second silent login is not.
    static constexpr int64_t kMarginMs = 1000;

    std::vector<std::string> walkUrls(size_t good = 0) {
        return {"127.0.0.1:" + std::to_string(refusing_.port()),
                "127.0.0.1:" + std::to_string(silent_.port()), cluster().url(good)};
    }
    size_t insertsOn(size_t node) {
        size_t n = 0;
        for (const auto& r : cluster().requests())
            n += r.node == node && r.op.rfind("insert", 0) == 0;
        return n;
    }

    RefusingPort refusing_;
    SilentPort silent_;
};

// Sessions with and without node discovery, and a pool's first call, open on the good node
// past the refusing and the silent one, within the walk's bound (discovery's first refresh,
// itself bounded by kRefreshTimeoutMs, comes before the walk), and write there.
TEST_F(OpeningWalkTest, OpensOnTheFirstLiveNodeWithinTheWalksBound) {
    const std::vector<std::string> urls = walkUrls();
    const TEndPoint good = cluster().endpoint(0);
    for (bool discovery : {false, true}) {
        SCOPED_TRACE(discovery ? "session with discovery" : "session");
        AbstractSessionBuilder settings = sessionSettings(urls);
        settings.enableAutoFetch = discovery;
        settings.connectTimeoutMs = kConnectTimeoutMs;
        auto session = makeSession(settings);
        const orvex::test::Outcome opened = orvex::test::timed([&] { session->open(); });
        const int64_t bound = kWalkBoundMs + (discovery ? orvex::discovery::kRefreshTimeoutMs : 0);
        orvex::test::report(discovery ? "open with discovery" : "open", opened, bound);
        ASSERT_EQ(opened.failure, "");
        EXPECT_LE(opened.elapsedMs, bound + kMarginMs);
        EXPECT_EQ(routesOf(*session).defaultEndPoint, good);
        EXPECT_EQ(implOf(*session).settings().rpcPort, good.port);
        const size_t before = insertsOn(0);
        session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
        EXPECT_EQ(insertsOn(0), before + 1);
        session->close();
    }

    SessionPool pool(urls, orvex::kDefaultUser, orvex::kDefaultPassword, 1);
    pool.setEnableAutoFetch(false).setConnectTimeoutMs(kConnectTimeoutMs);
    const size_t before = insertsOn(0);
    const orvex::test::Outcome written =
        orvex::test::timed([&] { pool.insertRecord("root.sg.d2", 1, {"s"}, {"1"}); });
    orvex::test::report("pool's first write", written, kWalkBoundMs);
    ASSERT_EQ(written.failure, "");
    EXPECT_LE(written.elapsedMs, kWalkBoundMs + kMarginMs);
    EXPECT_EQ(insertsOn(0), before + 1);
}

// A node that answers and refuses the login ends the opening at once with its refusal: the
// nodes after it would say the same.
TEST_F(OpeningWalkTest, ARefusedLoginOnTheFirstNodeEndsTheOpeningAtOnce) {
    AbstractSessionBuilder settings =
        sessionSettings({cluster().url(0), "127.0.0.1:" + std::to_string(silent_.port())});
    settings.connectTimeoutMs = kConnectTimeoutMs;
    settings.password = "wrong";
    auto session = makeSession(settings);
    const orvex::test::Outcome opened = orvex::test::timed([&] { session->open(); });
    orvex::test::report("refused login", opened, kConnectTimeoutMs);
    EXPECT_NE(opened.failure.find("801"), std::string::npos) << opened.failure;
    EXPECT_LT(opened.elapsedMs, kConnectTimeoutMs);
    EXPECT_EQ(cluster().requests("openSession").size(), 1u);
    EXPECT_TRUE(routesOf(*session).isClosed);
}

// With no node left, the failure names each node tried and why, and the session stays
// closed; a lone node's failure keeps its own text.
TEST_F(OpeningWalkTest, AWalkWithoutALoginNamesEachNodeTried) {
    AbstractSessionBuilder settings =
        sessionSettings({"127.0.0.1:" + std::to_string(refusing_.port()),
                         "127.0.0.1:" + std::to_string(silent_.port())});
    settings.connectTimeoutMs = kShortTimeoutMs;
    auto session = makeSession(settings);
    std::string message;
    ASSERT_TRUE(endsPromptly([&] { message = orvexMessage([&] { session->open(); }); }));
    EXPECT_EQ(message.rfind("No available node to establish SessionConnection. Nodes tried: " +
                                walkUrls()[0] + " failed: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    EXPECT_NE(message.find("; " + walkUrls()[1] + " failed: "), std::string::npos) << message;
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_TRUE(routesOf(*session).isClosed);

    auto lone = makeSession({walkUrls()[0]});
    message = orvexMessage([&] { lone->open(); });
    EXPECT_EQ(message.rfind("Cannot connect to " + walkUrls()[0] + ": ", 0), 0u) << message;
}

// The walk of an opening passes every node that accepts and never answers, each within its
// own connect time-out, however many there are: a good node listed after three of them is
// reached, within a connect time-out per node.
TEST_F(OpeningWalkTest, OpensPastEveryFrozenNodeEachWithinItsConnectTimeout) {
    constexpr int kConnectMs = 500;
    SilentPort frozen[2];
    const std::vector<std::string> urls = {"127.0.0.1:" + std::to_string(silent_.port()),
                                           "127.0.0.1:" + std::to_string(frozen[0].port()),
                                           "127.0.0.1:" + std::to_string(frozen[1].port()),
                                           cluster().url(0)};
    AbstractSessionBuilder settings = sessionSettings(urls);
    settings.connectTimeoutMs = kConnectMs;
    auto session = makeSession(settings);
    const orvex::test::Outcome opened = orvex::test::timed([&] { session->open(); });
    const int64_t bound = static_cast<int64_t>(urls.size()) * kConnectMs;
    orvex::test::report("open over [frozen, frozen, frozen, good]", opened, bound);
    ASSERT_EQ(opened.failure, "");
    EXPECT_LE(opened.elapsedMs, bound + kMarginMs);
    EXPECT_EQ(routesOf(*session).defaultEndPoint, cluster().endpoint(0));
    session->close();
}

// The part of a failed walk's message about `url`: from its name to the next node's.
std::string partAbout(const std::string& message, const std::string& url) {
    size_t begin = message.find(" " + url + " failed: ");
    if (begin == std::string::npos) begin = message.find(" " + url + " not tried: ");
    if (begin == std::string::npos) return "";
    const size_t end = message.find("; 127.0.0.1:", begin);
    return message.substr(begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// The milliseconds a login had, from "... did not finish within <n> ms"; -1 when not said.
int64_t loginAllowanceMs(const std::string& part) {
    const std::string within = "did not finish within ";
    const size_t at = part.find(within);
    if (at == std::string::npos || part.find_first_of("0123456789", at) != at + within.size()) {
        return -1;
    }
    return std::stoll(part.substr(at + within.size()));
}

// After a failed walk the message names every listed node with what became of it: each node
// tried with its own failure and the time that node had (not the walk's), each node the time
// did not reach as not tried. With the operation time-out set, the opening ends within it.
TEST_F(OpeningWalkTest, AFailedWalkNamesEveryNodeWithItsOwnTimeout) {
    SilentPort frozen[5];
    std::vector<std::string> urls;
    for (const SilentPort& port : frozen)
        urls.push_back("127.0.0.1:" + std::to_string(port.port()));
    // With the operation time-out, the first two nodes run out their connect time-out and
    // the third runs out the call's time (unless scheduling left it none); the rest are
    // not tried.
    struct Case {
        int64_t operationTimeoutMs;
        size_t surelyTried;  // nodes before this one ran their login
        size_t maybeTried;   // nodes from this one on were not tried
    } cases[] = {{0, 5, 5}, {2 * kShortTimeoutMs + kShortTimeoutMs / 2, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("operation time-out " + std::to_string(c.operationTimeoutMs));
        AbstractSessionBuilder settings = sessionSettings(urls);
        settings.connectTimeoutMs = kShortTimeoutMs;
        settings.operationTimeoutMs = c.operationTimeoutMs;
        auto session = makeSession(settings);
        const orvex::test::Outcome opened = orvex::test::timed([&] { session->open(); });
        const int64_t bound = c.operationTimeoutMs > 0
                                  ? c.operationTimeoutMs
                                  : static_cast<int64_t>(urls.size()) * kShortTimeoutMs;
        orvex::test::report("failed open over five frozen nodes", opened, bound);
        EXPECT_LE(opened.elapsedMs, bound + kMarginMs);
        const std::string& message = opened.failure;
        EXPECT_EQ(
            message.rfind("No available node to establish SessionConnection. Nodes tried: ", 0), 0u)
            << message;
        for (size_t i = 0; i < urls.size(); ++i) {
            const std::string part = partAbout(message, urls[i]);
            SCOPED_TRACE(part);
            const bool tried = part.find(" failed: ") != std::string::npos;
            if (i < c.surelyTried) {
                EXPECT_TRUE(tried) << message;
            } else if (i >= c.maybeTried) {
                EXPECT_FALSE(tried) << message;
            }
            if (tried) {
                EXPECT_EQ(part.rfind(
                              urls[i] + " failed: Login at " + urls[i] + " failed: timed out: ", 0),
                          0u)
                    << message;
                // Its own time: a connect time-out, or what the operation time-out left it.
                if (part.find("operation time-out") == std::string::npos) {
                    const int64_t allowance = loginAllowanceMs(part);
                    EXPECT_GT(allowance, 0) << message;
                    EXPECT_LE(allowance, kShortTimeoutMs) << message;
                }
            } else {
                EXPECT_EQ(
                    part.rfind(urls[i] + " not tried: the opening timed out before its turn (", 0),
                    0u)
                    << message;
            }
        }
        EXPECT_TRUE(routesOf(*session).isClosed);
    }
}

// One rule for a node that answers and refuses the login, with or without node discovery:
// the opening ends with the refusal. Discovery does not pass over it to ask the next node,
// whose node list would take the opening elsewhere.
TEST_F(OpeningWalkTest, ARefusingNodeEndsTheOpeningWithOrWithoutDiscovery) {
    ClusterOptions strangers;
    strangers.users = {{"someone", "else"}};
    TestCluster refusing(strangers);
    for (bool discovery : {false, true}) {
        SCOPED_TRACE(discovery ? "discovery on" : "discovery off");
        cluster().clearRequests();
        AbstractSessionBuilder settings = sessionSettings({refusing.url(0), cluster().url(0)});
        settings.enableAutoFetch = discovery;
        settings.connectTimeoutMs = kConnectTimeoutMs;
        auto session = makeSession(settings);
        const orvex::test::Outcome opened = orvex::test::timed([&] { session->open(); });
        EXPECT_EQ(opened.failure.rfind("801: ", 0), 0u) << opened.failure;
        EXPECT_TRUE(routesOf(*session).isClosed);
        EXPECT_EQ(cluster().requests("openSession").size(), 0u) << "the good node was asked";
    }
}

// A wrong password: the opening raises the refusal (801); the log says what happened in the
// user's words: no node is called unreachable and no line names a class of the library.
TEST_F(SessionOpenTest, AWrongPasswordLogsNoUnreachableLineAndNoClassName) {
    AbstractSessionBuilder settings = sessionSettings({cluster().url(0), cluster().url(1)});
    settings.password = "wrong";
    settings.enableAutoFetch = true;
    auto session = makeSession(settings);
    orvex::test::StdoutCapture capture;
    const std::string failure = orvexMessage([&] { session->open(); });
    const std::string out = capture.text();
    EXPECT_EQ(failure.rfind("801: ", 0), 0u) << failure;
    size_t lines = 0;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const size_t dash = line.find(" - ");
        if (line.rfind("[", 0) != 0 || dash == std::string::npos) continue;
        ++lines;
        const std::string message = line.substr(dash + 3);
        EXPECT_EQ(message.find("unreachable"), std::string::npos) << line;
        for (const char* name : {"NodesSupplier", "SessionConnection", "ThriftConnection"}) {
            EXPECT_EQ(message.find(name), std::string::npos) << line;
        }
    }
    EXPECT_GT(lines, 0u) << "the refused discovery login is reported";
}

// A TLS file that cannot be read is the caller's setting, the same on every node: the
// opening ends at once with the file named, and no node is blamed.
TEST_F(SessionOpenTest, AnUnreadableTlsFileEndsTheOpeningNamingTheFile) {
    SslConfig unreadableCa;
    unreadableCa.useSSL = true;
    unreadableCa.trustCertFilePath = "/nonexistent/ca.crt";
    AbstractSessionBuilder settings = sessionSettings({cluster().url(0)});
    settings.connectTimeoutMs = kShortTimeoutMs;
    settings.sslConfig = unreadableCa;
    auto session = makeSession(settings);
    std::string message;
    ASSERT_TRUE(endsPromptly([&] { message = orvexMessage([&] { session->open(); }); }));
    EXPECT_NE(message.find("'/nonexistent/ca.crt' could not be read"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("No available node"), std::string::npos) << message;
    EXPECT_TRUE(routesOf(*session).isClosed);
    EXPECT_EQ(cluster().counters().logins, 0);
}

TEST_F(SessionOpenTest, OldProtocolNodeIsSkipped) {
    cluster().script(0, "openSession", Scripted::oldProtocol());
    auto session = openSession(cluster().urls());
    EXPECT_EQ(routesOf(*session).defaultEndPoint.port, cluster().port(1));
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

// Opening reports every failure as a plain OrvexException, which callers catch around
// open(): OrvexConnectionException is for calls on an open session. A port that refuses, a
// node that was stopped, and a walk over several stopped nodes alike.
TEST_F(SessionOpenTest, AnUnreachableNodeFailsTheOpeningWithAPlainOrvexException) {
    RefusingPort refusing;
    cluster().stopNode(0);
    cluster().stopNode(1);
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a refusing port", {"127.0.0.1:" + std::to_string(refusing.port())}},
        {"a stopped node", {cluster().url(0)}},
        {"every node stopped", cluster().urls()},
    };
    for (const auto& c : cases) {
        auto session = makeSession(c.second);
        try {
            session->open();
            ADD_FAILURE() << c.first << ": opened";
        } catch (const OrvexException& e) {
            EXPECT_EQ(typeid(e), typeid(OrvexException)) << c.first << ": " << e.what();
            EXPECT_NE(std::string(e.what()), "") << c.first;
        }
        EXPECT_TRUE(routesOf(*session).isClosed) << c.first;
    }
}

TEST_F(SessionOpenTest, RefusedLoginFailsAndCanBeRetried) {
    cluster().script(0, "openSession", Scripted::refuseLogin("go away"));
    auto session = makeSession({cluster().url(0)});
    EXPECT_NE(orvexMessage([&] { session->open(); }).find("go away"), std::string::npos);
    session->open();
    EXPECT_FALSE(routesOf(*session).isClosed);
    session->close();
}

TEST_F(SessionOpenTest, CloseClosesEachConnectionOnceAndCanReopen) {
    auto session = openSession(cluster().urls());
    session->close();
    session->close();  // nothing more
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u);
    EXPECT_TRUE(routesOf(*session).isClosed);
    EXPECT_TRUE(routesOf(*session).endPointToSessionConnection.empty());
    EXPECT_EQ(implOf(*session).nodesSupplier(), nullptr);
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");

    session->open();
    EXPECT_FALSE(routesOf(*session).isClosed);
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
    EXPECT_EQ(impl.routes().snapshot().defaultEndPoint.port, cluster().port(1));
    EXPECT_EQ(impl.routes().snapshot().endPointToSessionConnection.size(), 1u);
    session->close();
    EXPECT_TRUE(impl.routes().snapshot().endPointToSessionConnection.empty());
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u);
}

TEST_F(SessionOpenTest, Settings) {
    cluster().store().createDatabase("e");  // the database the session opens on below
    auto session = makeSession({cluster().url(0)});
    SslConfig noTrust;
    noTrust.useSSL = true;
    // Not stored: the session still opens over plain TCP below.
    EXPECT_THROW(session->setSslConfig(noTrust), std::invalid_argument);
    EXPECT_THROW(session->setTimeZone("+0200"), OrvexConnectionException);
    EXPECT_EQ(orvexMessage([&] { session->getTimeZone(); }),
              "Session is not open, please invoke Session.open() first");

    session->setDatabase("d");
    EXPECT_EQ(session->getDatabase(), "d");
    session->changeDatabase("e");
    EXPECT_EQ(session->getDatabase(), "e");
    session->setSqlDialect("table");

    session->open();
    const TSOpenSessionReq login = sessionLoginOf(cluster());
    EXPECT_EQ(configured(login, "sql_dialect"), "table");
    EXPECT_EQ(configured(login, "db"), "e");
    EXPECT_EQ(orvexMessage([&] { session->setSslConfig(SslConfig()); }),
              "SSL configuration cannot be changed after the Session is opened");
    session->setTimeZone("+0200");
    EXPECT_EQ(session->getTimeZone(), "+0200");
    session->close();
}

}  // namespace
