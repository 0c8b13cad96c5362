// Sessions over a node that restarts on the same port, or that accepts and never answers or
// answers a byte at a time. A restart the node is back from before the next call costs no
// failed call; writes on a broken connection keep their whole retry loop; logins are bounded
// by a multiple of the connect time-out.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDataSet.h"
#include "SessionDefaults.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "connection/Sleep.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"
#include "support/TestCertificates.h"

using namespace orvex::cluster;
using orvex::test::endsPromptly;
using orvex::test::openSession;
using orvex::test::routesOf;

namespace {

constexpr char kDevice[] = "root.sg.d1";
constexpr int kShortTimeoutMs = 300;

// Timestamps of every row the query returns, in order.
std::vector<int64_t> timesOf(std::unique_ptr<SessionDataSet> dataSet) {
    std::vector<int64_t> times;
    while (dataSet->hasNext()) times.push_back(dataSet->next()->timestamp);
    return times;
}

void insertRecordAt(Session& session, int64_t time) {
    session.insertRecord(kDevice, time, {"s1"}, {std::to_string(time)});
}

void insertTabletAt(Session& session, int64_t time) {
    orvex::test::insertTabletRow(session, kDevice, "s2", time);
}

class NodeRestartTest : public ClusterFixture {
protected:
    void restart() {
        cluster().stopNode(0);
        cluster().startNode(0);
    }
};

// The calls a restart must not cost: each names the request it sends.
struct CallKind {
    const char* name;
    const char* op;  // the operation the node logs for it
    std::function<void(int64_t)> call;
};

// After the node restarted and is back, each kind of call works at once (the connection
// sees that its peer closed and logs in again before sending), the node receives its
// request exactly once, and rows written before and after the restart all read back.
TEST_F(NodeRestartTest, AfterARestartEveryKindOfCallWorksAtOnceAndIsSentOnce) {
    auto session = openSession({cluster().url(0)});
    cluster().store().createDatabase("db1");
    TableSessionBuilder builder;
    builder.nodeUrls({cluster().url(0)})->database("db1");
    static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
    std::shared_ptr<TableSession> table = builder.build();

    const CallKind cases[] = {
        {"query", "executeQueryStatementV2",
         [&](int64_t) { timesOf(session->executeQueryStatement("SHOW DATABASES")); }},
        {"non-query statement", "executeUpdateStatementV2",
         [&](int64_t n) {
             session->executeNonQueryStatement("CREATE DATABASE root.db" + std::to_string(n));
         }},
        {"schema call", "createTimeseries",
         [&](int64_t n) {
             session->createTimeseries("root.sg.d2.m" + std::to_string(n), TSDataType::INT64,
                                       TSEncoding::PLAIN, CompressionType::UNCOMPRESSED);
         }},
        {"tree write", "insertTablet", [&](int64_t n) { insertTabletAt(*session, n); }},
        {"table query", "executeQueryStatementV2",
         [&](int64_t) { timesOf(table->executeQueryStatement("SHOW DATABASES")); }},
        {"table write", "insertTablet",
         [&](int64_t n) {
             Tablet rows = orvex::test::tableTablet({{"a", n}});
             table->insert(rows);
         }},
    };
    std::vector<int64_t> written;
    int64_t time = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        insertRecordAt(*session, ++time);
        written.push_back(time);
        restart();
        cluster().clearRequests();

        ASSERT_TRUE(endsPromptly([&] { EXPECT_NO_THROW(t.call(++time)); }));
        EXPECT_EQ(cluster().requests(t.op).size(), 1u);
        if (std::string(t.op) == "insertTablet" && std::string(t.name) == "tree write") {
            written.push_back(time);
        }
    }
    EXPECT_EQ(timesOf(session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice)),
              written);
    table->close();
    session->close();
}

// The same through a pool whose four sessions are all idle when the node restarts: each of
// the next four queries takes another idle session, and none of them fails.
TEST_F(NodeRestartTest, APoolsIdleSessionsWorkAtOnceAfterARestart) {
    SessionPool pool({cluster().url(0)}, orvex::kDefaultUser, orvex::kDefaultPassword, 4);
    pool.setEnableAutoFetch(false);
    {
        std::vector<PooledSession> taken;
        for (int i = 0; i < 4; ++i) taken.push_back(pool.getSession());
    }
    ASSERT_EQ(cluster().counters().logins, 4);
    restart();
    cluster().clearRequests();

    ASSERT_TRUE(endsPromptly([&] {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("query " + std::to_string(i));
            EXPECT_NO_THROW({
                PooledSessionDataSet rows = pool.executeQueryStatement("SHOW DATABASES");
                while (rows->hasNext()) rows->next();
            });
        }
    }));
    EXPECT_EQ(cluster().requests("executeQueryStatementV2").size(), 4u);
    pool.close();
}

// A query that failed because the node was down leaves its connection broken. A write made
// while the node is still down gets its whole retry loop: the node comes back during the
// loop's first wait, and the write goes through, sent once.
TEST_F(NodeRestartTest, AWriteOnABrokenConnectionRunsItsWholeLoop) {
    auto session = openSession({cluster().url(0)});
    cluster().stopNode(0);
    EXPECT_THROW(timesOf(session->executeQueryStatement("SHOW DATABASES")),
                 OrvexConnectionException);

    int waits = 0;
    orvex::setSleepHookForTesting([&](int64_t) {
        if (waits++ == 0) cluster().startNode(0);
    });
    struct Unhook {
        ~Unhook() { orvex::setSleepHookForTesting(nullptr); }
    } unhook;
    ASSERT_TRUE(endsPromptly([&] { EXPECT_NO_THROW(insertTabletAt(*session, 7)); }));
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(cluster().requests("insertTablet").size(), 1u);
    EXPECT_EQ(timesOf(session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice)),
              std::vector<int64_t>{7});
    session->close();
}

// A node that sends its login reply one byte at a time: every login ends within the bound of
// kLoginTimeouts connect time-outs with "timed out" and the node's address, TLS handshake
// included. Without the bound the trickle would hold each login for minutes.
TEST_F(NodeRestartTest, ALoginTrickledByteByByteEndsWithinItsBound) {
    const TestCertificates& certificates = TestCertificates::get();
    const struct {
        const char* name;
        std::string prefix;
        bool tls;
    } cases[] = {
        {"login reply", TricklingPort::largeFrameHeader(), false},
        {"TLS handshake", std::string("\x16\x03\x03\x40\x00", 5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trickling = std::make_shared<TricklingPort>(c.prefix, 50);
        const std::string url = "127.0.0.1:" + std::to_string(trickling->port());
        AbstractSessionBuilder settings = orvex::test::sessionSettings({url});
        settings.connectTimeoutMs = kShortTimeoutMs;
        if (c.tls) settings.sslConfig = certificates.clientConfig();
        auto session = std::make_shared<Session>(&settings);
        std::string failure;
        ASSERT_TRUE(endsPromptly([session, trickling, &failure] {
            try {
                session->open();
            } catch (const OrvexException& e) {
                failure = e.what();
            }
        }));
        EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
        EXPECT_NE(failure.find(url), std::string::npos) << failure;
    }
}

// A connect failure names the node it tried.
TEST_F(NodeRestartTest, AConnectFailureNamesTheNode) {
    RefusingPort refusing;
    const std::string url = "127.0.0.1:" + std::to_string(refusing.port());
    auto session = orvex::test::makeSession({url});
    try {
        session->open();
        FAIL() << "opened a refusing port";
    } catch (const OrvexException& e) {
        EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
    }
}

// A node that accepts and never answers: building a table session on it alone ends within a
// few connect time-outs with the reason; with a live node listed after it, the build passes
// over it within the same time and opens on the live node.
TEST_F(NodeRestartTest, TableSessionBuilderOnASilentNodeEndsInTime) {
    SilentPort silent;
    const std::string silentUrl = "127.0.0.1:" + std::to_string(silent.port());
    for (bool withLiveNode : {false, true}) {
        SCOPED_TRACE(withLiveNode ? "silent, then live" : "silent only");
        TableSessionBuilder builder;
        std::vector<std::string> urls{silentUrl};
        if (withLiveNode) urls.push_back(cluster().url(0));
        builder.nodeUrls(urls);
        static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
        static_cast<AbstractSessionBuilder&>(builder).connectTimeoutMs = kShortTimeoutMs;
        std::shared_ptr<TableSession> session;
        std::string failure;
        ASSERT_TRUE(endsPromptly([&] {
            try {
                session = builder.build();
            } catch (const OrvexException& e) {
                failure = e.what();
            }
        }));
        if (withLiveNode) {
            EXPECT_TRUE(session) << failure;
            EXPECT_EQ(cluster().counters().logins, 1);
        } else {
            EXPECT_FALSE(session);
            EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
        }
    }
}

// The node list names a silent node and a live one. After the live node restarts, whichever
// node the ring walk tries first, the session's calls return within a few connect time-outs
// and work again.
TEST_F(NodeRestartTest, AReconnectPassesOverASilentNode) {
    SilentPort silent;
    AbstractSessionBuilder settings = orvex::test::sessionSettings(
        {cluster().url(0), "127.0.0.1:" + std::to_string(silent.port())});
    settings.connectTimeoutMs = kShortTimeoutMs;
    auto session = orvex::test::makeSession(settings);
    session->open();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        restart();
        bool worked = false;
        ASSERT_TRUE(endsPromptly([&] {
            for (int attempt = 0; attempt < 2 && !worked; ++attempt) {
                try {
                    session->executeNonQueryStatement("CREATE DATABASE root.r" +
                                                      std::to_string(round));
                    worked = true;
                } catch (const OrvexConnectionException&) {
                }
            }
        }));
        EXPECT_TRUE(worked);
        EXPECT_EQ(routesOf(*session).defaultEndPoint.port, cluster().port(0));
    }
    session->close();
}

}  // namespace
