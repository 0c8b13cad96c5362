// Sessions over a node that restarts on the same port, or that accepts and never answers.
// After a restart, a query, statement or schema call fails at most once (the call that finds
// the connection gone) and the next call logs in again; writes recover through their own
// retry loop. Logins are bounded by the connect time-out.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDataSet.h"
#include "TableSession.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"

using namespace orvex::cluster;
using orvex::test::endsPromptly;
using orvex::test::InstantRetries;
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
    Tablet tablet(kDevice, {{"s2", TSDataType::INT64}}, 1);
    tablet.rowSize = 1;
    tablet.addTimestamp(0, time);
    tablet.addValue(0, 0, time);
    session.insertTablet(tablet, true);
}

class NodeRestartTest : public ClusterFixture {
protected:
    void restart() {
        cluster().stopNode(0);
        cluster().startNode(0);
    }
};

// Each kind of call after a restart: how many times it may fail before it works, and that
// rows written before and after the restart all read back.
TEST_F(NodeRestartTest, EachKindOfSessionCallRecoversAfterARestart) {
    const struct {
        const char* name;
        int mayFail;
        std::function<void(Session&, int64_t)> call;
    } cases[] = {
        {"query", 1,
         [](Session& s, int64_t) { timesOf(s.executeQueryStatement("SHOW DATABASES")); }},
        {"non-query statement", 1,
         [](Session& s, int64_t n) {
             s.executeNonQueryStatement("CREATE DATABASE root.db" + std::to_string(n));
         }},
        {"schema call", 1,
         [](Session& s, int64_t n) {
             s.createTimeseries("root.sg.d2.m" + std::to_string(n), TSDataType::INT64,
                                TSEncoding::PLAIN, CompressionType::UNCOMPRESSED);
         }},
        {"insertTablet", 0, insertTabletAt},
        {"insertRecord", 0, insertRecordAt},
    };
    InstantRetries instant;  // a write's own retry does not wait
    auto session = openSession({cluster().url(0)});
    std::vector<int64_t> written;
    int64_t time = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        insertRecordAt(*session, ++time);
        written.push_back(time);
        restart();

        int failures = 0;
        ASSERT_TRUE(endsPromptly([&] {
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    t.call(*session, ++time);
                    break;
                } catch (const OrvexException&) {
                    ++failures;
                }
            }
        }));
        EXPECT_LE(failures, t.mayFail);
        EXPECT_LT(failures, 2) << "the call after the failed one did not work";
        if (std::string(t.name) == "insertTablet") written.push_back(time);
        if (std::string(t.name) == "insertRecord") written.push_back(time);

        insertRecordAt(*session, ++time);
        written.push_back(time);
        EXPECT_EQ(timesOf(session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice)),
                  written);
    }
    session->close();
}

TEST_F(NodeRestartTest, TableSessionQueriesWorkAgainOnTheNextCall) {
    TableSessionBuilder builder;
    builder.nodeUrls({cluster().url(0)})->database("db1");
    static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
    std::shared_ptr<TableSession> session = builder.build();
    session->executeNonQueryStatement("CREATE DATABASE db1");
    restart();

    int failures = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            timesOf(session->executeQueryStatement("SHOW DATABASES"));
            break;
        } catch (const OrvexConnectionException&) {
            ++failures;
        }
    }
    EXPECT_LE(failures, 1);
    EXPECT_NO_THROW(timesOf(session->executeQueryStatement("SHOW DATABASES")));
    session->close();
}

// A node that accepts and never answers: building a table session on it ends within a few
// connect time-outs with the reason, also when a live node is listed after it.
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
        EXPECT_FALSE(session);
        EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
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
