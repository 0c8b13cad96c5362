// Bounds that hold outside a single session call: a pool's own calls within the operation
// time-out (a session that breaks, a session that must be opened first), a batch writer
// over a pool within closeTimeoutMs, closing a session against a frozen node with the
// default settings, and one check of every time-out setter.
//
// A frozen node accepts and never answers (its calls are delayed past every bound here, or
// it is a SilentPort); a trickling one sends a reply that never completes. Each case
// prints its measured time next to its bound.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDefaults.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "orvex_c.h"
#include "session/FrozenNode.h"
#include "session/SessionTestSupport.h"
#include "session/TimedCall.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"
#include "support/TestCluster.h"

using namespace orvex::cluster;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kOperationTimeoutMs = 2000;
// Small enough to tell a bound kept from one overrun by a second (the discovery
// connection's close, a login's connect time-out), large enough for a loaded machine.
constexpr int64_t kSmallMarginMs = 900;

using orvex::test::Outcome;
using orvex::test::report;
using orvex::test::timed;

std::string discoveryText(bool discovery) { return discovery ? "discovery on" : "discovery off"; }

void insertOne(SessionPool& pool, int64_t time) {
    pool.insertRecord("root.sg.d1", time, {"s"}, {"1"});
}

class DeadlineBoundsTest : public ClusterFixture {
protected:
    // The next `count` calls of `op` on node 0 wait past every bound.
    void freeze(const std::string& op, int count = 4) {
        orvex::test::freezeCalls(cluster(), op, count);
    }
    // Ends the delayed calls: their sessions end with the node.
    void thaw() { orvex::test::thawNode(cluster()); }
};

// A pool call whose session breaks on a frozen node returns within T: the dropped
// session's close (its discovery connection's close waits on the frozen node too) is not
// on the call's time. The pool works again once the node answers.
TEST_F(DeadlineBoundsTest, APoolCallWhoseSessionBreaksEndsWithinTheDeadline) {
    for (bool discovery : {false, true}) {
        SCOPED_TRACE(discoveryText(discovery));
        SessionPool pool(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                         orvex::kDefaultPassword, 1);
        pool.setEnableAutoFetch(discovery);
        pool.setOperationTimeoutMs(kOperationTimeoutMs);
        insertOne(pool, 1);  // the session exists and is idle

        freeze("insertStringRecord");
        freeze("closeSession");
        const Outcome outcome = timed([&] { insertOne(pool, 2); });
        report("pool insertRecord, session breaks, T 2000, " + discoveryText(discovery), outcome,
               kOperationTimeoutMs);
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        EXPECT_LT(outcome.elapsedMs, kOperationTimeoutMs + kSmallMarginMs);

        thaw();
        EXPECT_TRUE(orvex::test::endsPromptly([&] { insertOne(pool, 3); }));
        pool.close();
    }
}

// A dropped session is closed by the pool's closing thread, so giving it back costs the
// caller nothing, and its place is taken only once it is closed: the server never sees it
// beside the session that replaces it.
TEST_F(DeadlineBoundsTest, ADroppedSessionClosesOffTheCallersTimeBeforeItsPlaceIsTaken) {
    SessionPool pool(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                     orvex::kDefaultPassword, 1);
    pool.setEnableAutoFetch(false);
    insertOne(pool, 1);
    cluster().script(0, "closeSession", Scripted::delay(1500));
    const Outcome dropped = timed([&] {
        PooledSession session = pool.getSession();
        session.markBroken();
    });
    constexpr int64_t kGivingBackMs = 500;  // far below the close's 1500 ms
    report("giving back a dropped session whose close takes 1500 ms", dropped, kGivingBackMs);
    EXPECT_LT(dropped.elapsedMs, kGivingBackMs);
    insertOne(pool, 2);  // waits for the place, then opens a new session
    EXPECT_EQ(cluster().counters().closedSessions, 1);
    EXPECT_EQ(cluster().counters().peakOpenSessions, 1);
    pool.close();
}

// A pool call that must open its session first counts the opening (node discovery
// included) within T, against a node that accepts and never answers and one whose login
// reply never completes.
TEST_F(DeadlineBoundsTest, APoolCallThatMustOpenItsSessionEndsWithinTheDeadline) {
    SilentPort silent;
    TricklingPort trickling(TricklingPort::largeFrameHeader(), 50);
    const struct {
        const char* node;
        int port;
    } nodes[] = {{"silent node", silent.port()}, {"trickling node", trickling.port()}};
    for (const auto& node : nodes) {
        for (bool discovery : {false, true}) {
            const std::string name = std::string(node.node) + ", " + discoveryText(discovery);
            SCOPED_TRACE(name);
            SessionPool pool("127.0.0.1", node.port, 1);
            pool.setEnableAutoFetch(discovery);
            pool.setOperationTimeoutMs(kOperationTimeoutMs);
            const Outcome write = timed([&] { insertOne(pool, 1); });
            report("pool insertRecord opening a session, T 2000, " + name, write,
                   kOperationTimeoutMs);
            EXPECT_NE(write.failure.find("timed out"), std::string::npos) << write.failure;
            EXPECT_LT(write.elapsedMs, kOperationTimeoutMs + kSmallMarginMs);

            const Outcome query = timed([&] { pool.executeQueryStatement("SHOW DATABASES"); });
            report("pool executeQueryStatement opening a session, T 2000, " + name, query,
                   kOperationTimeoutMs);
            EXPECT_NE(query.failure, "");
            EXPECT_LT(query.elapsedMs, kOperationTimeoutMs + kSmallMarginMs);
            EXPECT_EQ(pool.activeCount(), 0u);
        }
    }
}

// getSession keeps its own wait: an opening there is bounded by the login, not by T.
TEST_F(DeadlineBoundsTest, GetSessionOpensWithinTheLoginBoundNotTheOperationTimeOut) {
    SilentPort silent;
    SessionPool pool("127.0.0.1", silent.port(), 1);
    pool.setEnableAutoFetch(false);
    pool.setConnectTimeoutMs(300);
    pool.setOperationTimeoutMs(100);
    const Outcome outcome = timed([&] { PooledSession session = pool.getSession(); });
    EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
    EXPECT_GE(outcome.elapsedMs, 3 * 300 - 50);
}

// A batch writer over a pool closes within closeTimeoutMs, both when its session breaks on
// a frozen node and when it must open one against a silent node.
TEST_F(DeadlineBoundsTest, ABatchWriterOverAPoolClosesWithinCloseTimeoutMs) {
    BatchWriterOptions options;
    options.maxRowsPerTablet = 1000;
    options.maxDelayMs = 0;
    options.closeTimeoutMs = 500;
    const auto writeAndClose = [&](SessionPool& pool) {
        return timed([&] {
            BatchWriter writer(pool, options);
            double value = 1.5;
            for (int64_t t = 0; t < 10; ++t) {
                writer.add("root.sg.w1", t, {"s"}, {TSDataType::DOUBLE},
                           {reinterpret_cast<char*>(&value)});
            }
            writer.close();
        });
    };
    {
        SessionPool pool(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                         orvex::kDefaultPassword, 1);
        insertOne(pool, 1);  // discovery on (the default); the session is idle
        freeze("insertTablets");
        freeze("insertTablet");
        freeze("closeSession");
        const Outcome outcome = writeAndClose(pool);
        report("pool writer close, session breaks, closeTimeoutMs 500", outcome,
               options.closeTimeoutMs);
        EXPECT_NE(outcome.failure, "");
        EXPECT_LT(outcome.elapsedMs, options.closeTimeoutMs + kSmallMarginMs);
        thaw();
        pool.close();
    }
    {
        SilentPort silent;
        SessionPool pool("127.0.0.1", silent.port(), 1);
        const Outcome outcome = writeAndClose(pool);
        report("pool writer close, opening against a silent node, closeTimeoutMs 500", outcome,
               options.closeTimeoutMs);
        EXPECT_NE(outcome.failure, "");
        EXPECT_LT(outcome.elapsedMs, options.closeTimeoutMs + kSmallMarginMs);
    }
}

// With the default settings (no request or operation time-out) closing a session whose
// node froze ends within one connect time-out for the session's connection, plus the
// discovery connection's 1 s with discovery on; close() and the destructor alike.
TEST_F(DeadlineBoundsTest, ClosingASessionWhoseNodeFrozeIsBoundedWithTheDefaults) {
    for (bool discovery : {false, true}) {
        const int64_t boundMs = orvex::kDefaultConnectTimeoutMs + (discovery ? 1000 : 0);
        for (bool destructor : {false, true}) {
            const std::string name = std::string(destructor ? "~Session" : "Session::close()") +
                                     ", frozen node, defaults, " + discoveryText(discovery);
            SCOPED_TRACE(name);
            AbstractSessionBuilder builder = orvex::test::sessionSettings({cluster().url(0)});
            builder.enableAutoFetch = discovery;
            auto session = orvex::test::makeSession(builder);
            session->open();
            freeze("closeSession");
            const Outcome outcome = timed([&] {
                if (destructor) {
                    session.reset();
                } else {
                    session->close();
                }
            });
            report(name, outcome, boundMs);
            EXPECT_LT(outcome.elapsedMs, boundMs + kSmallMarginMs);
            session.reset();
            thaw();
        }
    }
}

// Every setter of a time-out refuses a negative value the same way, at the call that
// sets it; 0 is accepted everywhere.
TEST_F(DeadlineBoundsTest, EverySetterRefusesANegativeTimeOutAlike) {
    Session session("127.0.0.1", cluster().port(0));
    SessionPool pool("127.0.0.1", cluster().port(0), 1);
    auto table = std::make_shared<TableSession>(std::make_shared<Session>("127.0.0.1", 1));
    CSession_* cSession = ts_session_new("127.0.0.1", cluster().port(0), orvex::kDefaultUser,
                                         orvex::kDefaultPassword);
    ASSERT_NE(cSession, nullptr);
    CTableSession_* cTable =
        ts_table_session_new("127.0.0.1", cluster().port(0), orvex::kDefaultUser,
                             orvex::kDefaultPassword, nullptr);
    ASSERT_NE(cTable, nullptr) << ts_get_last_error();
    const auto cStatus = [](int64_t status) {
        if (status == TS_ERR_INVALID_ARGUMENT) throw std::invalid_argument(ts_get_last_error());
        if (status != 0) throw std::runtime_error(ts_get_last_error());
    };
    const struct Case {
        const char* setter;
        const char* setting;
        std::function<void(int64_t)> set;
    } cases[] = {
        {"Session::setRequestTimeoutMs", "requestTimeoutMs",
         [&](int64_t ms) { session.setRequestTimeoutMs(static_cast<int32_t>(ms)); }},
        {"Session::setOperationTimeoutMs", "operationTimeoutMs",
         [&](int64_t ms) { session.setOperationTimeoutMs(ms); }},
        {"TableSession::setRequestTimeoutMs", "requestTimeoutMs",
         [&](int64_t ms) { table->setRequestTimeoutMs(static_cast<int32_t>(ms)); }},
        {"TableSession::setOperationTimeoutMs", "operationTimeoutMs",
         [&](int64_t ms) { table->setOperationTimeoutMs(ms); }},
        {"SessionPool::setConnectTimeoutMs", "connectTimeoutMs",
         [&](int64_t ms) { pool.setConnectTimeoutMs(static_cast<int32_t>(ms)); }},
        {"SessionPool::setRequestTimeoutMs", "requestTimeoutMs",
         [&](int64_t ms) { pool.setRequestTimeoutMs(static_cast<int32_t>(ms)); }},
        {"SessionPool::setOperationTimeoutMs", "operationTimeoutMs",
         [&](int64_t ms) { pool.setOperationTimeoutMs(ms); }},
        {"AbstractSessionBuilder::connectTimeoutMs", "connectTimeoutMs",
         [](int64_t ms) {
             AbstractSessionBuilder builder;
             builder.connectTimeoutMs = static_cast<int32_t>(ms);
             Session built(&builder);
         }},
        {"AbstractSessionBuilder::requestTimeoutMs", "requestTimeoutMs",
         [](int64_t ms) {
             AbstractSessionBuilder builder;
             builder.requestTimeoutMs = static_cast<int32_t>(ms);
             Session built(&builder);
         }},
        {"AbstractSessionBuilder::operationTimeoutMs", "operationTimeoutMs",
         [](int64_t ms) {
             AbstractSessionBuilder builder;
             builder.operationTimeoutMs = ms;
             Session built(&builder);
         }},
        {"TableSessionBuilder::build, connectTimeoutMs", "connectTimeoutMs",
         [&](int64_t ms) {
             TableSessionBuilder builder;
             builder.nodeUrls({cluster().url(0)});
             static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
             static_cast<AbstractSessionBuilder&>(builder).connectTimeoutMs =
                 static_cast<int32_t>(ms);
             builder.build()->close();
         }},
        {"ts_session_set_request_timeout", "requestTimeoutMs",
         [&](int64_t ms) {
             cStatus(ts_session_set_request_timeout(cSession, static_cast<int>(ms)));
         }},
        {"ts_session_set_operation_timeout", "operationTimeoutMs",
         [&](int64_t ms) { cStatus(ts_session_set_operation_timeout(cSession, ms)); }},
        {"ts_table_session_set_request_timeout", "requestTimeoutMs",
         [&](int64_t ms) {
             cStatus(ts_table_session_set_request_timeout(cTable, static_cast<int>(ms)));
         }},
        {"ts_table_session_set_operation_timeout", "operationTimeoutMs",
         [&](int64_t ms) { cStatus(ts_table_session_set_operation_timeout(cTable, ms)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setter);
        try {
            c.set(-1);
            ADD_FAILURE() << "-1 accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.setting) + " must not be negative");
        }
        EXPECT_NO_THROW(c.set(0));
    }
    ts_table_session_destroy(cTable);
    ts_session_destroy(cSession);
    pool.close();
}

}  // namespace
