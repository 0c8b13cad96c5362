// What closing waits for when a node freezes (accepts and never answers): a data set's
// close of its query (plain, pooled, from C), a pool's close of many idle sessions, and a
// pool call still in flight when the pool closes. With the defaults (no request or
// operation time-out) each ends within one connect time-out, and within the operation
// time-out T when that is set. Each case prints its measured time next to its bound.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDefaults.h"
#include "SessionPool.h"
#include "orvex_c.h"
#include "session/FrozenNode.h"
#include "session/SessionTestSupport.h"
#include "session/TimedCall.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/TestCluster.h"

using namespace orvex::cluster;
using orvex::test::Outcome;
using orvex::test::report;
using orvex::test::timed;

namespace {

constexpr int32_t kFetchSize = 10;
constexpr int64_t kDefaultC = orvex::kDefaultConnectTimeoutMs;
// A discovery connection's close adds its own second to a session's close.
constexpr int64_t kDiscoveryCloseMs = 1000;
constexpr int64_t kOperationTimeoutMs = 1000;
// Small enough to tell a bound kept from one overrun by a second, large enough for a
// loaded machine.
constexpr int64_t kMarginMs = 900;
const char* const kQuery = "SELECT * FROM root.cb.d";

std::string discoveryText(bool discovery) { return discovery ? "discovery on" : "discovery off"; }

class ClosingBoundsTest : public ClusterFixture {
protected:
    // The next query on node 0 answers three batches of rows.
    void scriptThreeBatches() {
        ResultSet rs;
        rs.addColumn("root.cb.d.s", kInt64);
        for (int64_t t = 0; t < 3 * kFetchSize; ++t) {
            rs.times.push_back(t);
            rs.rows.push_back({Value::integer(kInt64, t)});
        }
        cluster().script(0, "executeQueryStatementV2", Scripted::answerRows(std::move(rs)));
    }
    // From now on node 0 answers neither the close of a query nor a fetch.
    void freezeQueries() {
        orvex::test::freezeCalls(cluster(), "closeOperation");
        orvex::test::freezeCalls(cluster(), "fetchResultsV2");
    }
    void thaw() { orvex::test::thawNode(cluster()); }

    std::unique_ptr<SessionPool> makePool(uint64_t size, bool discovery, int64_t T = 0) {
        auto pool = std::make_unique<SessionPool>(std::vector<std::string>{cluster().url(0)},
                                                  orvex::kDefaultUser, orvex::kDefaultPassword,
                                                  size);
        pool->setEnableAutoFetch(discovery);
        pool->setFetchSize(kFetchSize);
        pool->setOperationTimeoutMs(T);
        return pool;
    }
};

// Destroying a data set with rows left unread closes its query on a frozen node within one
// connect time-out with the defaults, and within T when T is set, whatever way it was made;
// the session or pool then closes within its own bound. A close cut short leaves its
// connection broken: the session's next call logs in again instead of reading a stale reply.
TEST_F(ClosingBoundsTest, DestroyingADataSetOnAFrozenNodeEndsWithinItsBound) {
    enum class Kind { Plain, Pooled, C };
    const struct Case {
        const char* name;
        Kind kind;
        int rowsRead;  // before the node freezes
        bool fetchUnanswered;  // the fetch sent ahead with the first batch never answered
    } cases[] = {
        {"SessionDataSet, rows unread in its first batch", Kind::Plain, 1, false},
        {"SessionDataSet, rows unread, a fetch sent ahead unanswered", Kind::Plain, 1, true},
        {"SessionDataSet, rows unread in a later batch", Kind::Plain, kFetchSize + 2, false},
        {"PooledSessionDataSet", Kind::Pooled, 1, false},
        {"ts_dataset_destroy", Kind::C, 1, false},
    };
    for (const int64_t T : {int64_t{0}, kOperationTimeoutMs}) {
        const int64_t boundMs = T > 0 ? T : kDefaultC;
        for (const Case& c : cases) {
            const std::string name =
                std::string(c.name) + (T > 0 ? ", T 1000" : ", defaults") + ", frozen node";
            SCOPED_TRACE(name);
            Outcome destroyed;
            Outcome closed;
            int64_t closeBoundMs = kDefaultC;
            switch (c.kind) {
                case Kind::Plain: {
                    AbstractSessionBuilder builder = orvex::test::sessionSettings({cluster().url(0)});
                    builder.fetchSize = kFetchSize;
                    builder.operationTimeoutMs = T;
                    auto session = orvex::test::makeSession(builder);
                    session->open();
                    scriptThreeBatches();
                    if (c.fetchUnanswered) freezeQueries();
                    auto set = session->executeQueryStatement(kQuery);
                    for (int i = 0; i < c.rowsRead; ++i) ASSERT_NE(set->next(), nullptr);
                    freezeQueries();
                    destroyed = timed([&] { set.reset(); });
                    cluster().clearScripts();
                    const int64_t logins = cluster().counters().logins;
                    EXPECT_NO_THROW(session->insertRecord("root.cb.w", 1, {"s"}, {"1"}));
                    EXPECT_EQ(cluster().counters().logins, logins + 1) << "no login again";
                    freezeQueries();
                    orvex::test::freezeCalls(cluster(), "closeSession");
                    closed = timed([&] { session->close(); });
                    break;
                }
                case Kind::Pooled: {
                    auto pool = makePool(1, false, T);
                    scriptThreeBatches();
                    auto set = std::make_unique<PooledSessionDataSet>(
                        pool->executeQueryStatement(kQuery));
                    for (int i = 0; i < c.rowsRead; ++i) ASSERT_NE((*set)->next(), nullptr);
                    freezeQueries();
                    orvex::test::freezeCalls(cluster(), "closeSession");
                    destroyed = timed([&] { set.reset(); });
                    closed = timed([&] { pool->close(); });
                    break;
                }
                case Kind::C: {
                    // The host constructor: node discovery on.
                    closeBoundMs += kDiscoveryCloseMs;
                    const size_t queries = cluster().requests("executeQueryStatementV2").size();
                    CSession_* session =
                        ts_session_new_with_zone("127.0.0.1", cluster().port(0), orvex::kDefaultUser,
                                                 orvex::kDefaultPassword, "+00:00", kFetchSize);
                    ASSERT_NE(session, nullptr) << ts_get_last_error();
                    ASSERT_EQ(ts_session_set_operation_timeout(session, T), 0);
                    ASSERT_EQ(ts_session_open(session), 0) << ts_get_last_error();
                    // The opening asked for the node list; the discovery thread asks next
                    // only after its interval: the scripted answer is the query's.
                    ASSERT_EQ(cluster().requests("executeQueryStatementV2").size(), queries + 1);
                    scriptThreeBatches();
                    CSessionDataSet_* set = nullptr;
                    ASSERT_EQ(ts_session_execute_query(session, kQuery, &set), 0)
                        << ts_get_last_error();
                    for (int i = 0; i < c.rowsRead; ++i) {
                        ASSERT_TRUE(ts_dataset_has_next(set));
                        ts_row_record_destroy(ts_dataset_next(set));
                    }
                    freezeQueries();
                    orvex::test::freezeCalls(cluster(), "closeSession");
                    destroyed = timed([&] { ts_dataset_destroy(set); });
                    closed = timed([&] { ts_session_destroy(session); });
                    break;
                }
            }
            report(name, destroyed, boundMs);
            report(std::string("  then closing its session or pool"), closed, closeBoundMs);
            EXPECT_LT(destroyed.elapsedMs, boundMs + kMarginMs);
            EXPECT_LT(closed.elapsedMs, closeBoundMs + kMarginMs);
            thaw();
        }
    }
}

// A pool's close drops its idle sessions side by side: against a frozen node they close
// within about one session's closing bound however many there are, 200 (more than a pool
// ever closed at once before) as well as six.
TEST_F(ClosingBoundsTest, APoolClosesItsIdleSessionsSideBySide) {
    const struct Case {
        uint64_t idle;
        bool discovery;
        bool destructor;
        int64_t marginMs;
    } cases[] = {
        {6, false, false, kMarginMs}, {6, false, true, kMarginMs},
        {6, true, false, kMarginMs},  {6, true, true, kMarginMs},
        // A closing thread each: starting 200 threads takes a loaded machine, or one under
        // AddressSanitizer, up to a second (3.5 s measured in all on an idle one). Closing
        // in rounds would take two bounds or more: the margin stays below one more bound.
        {200, false, false, kDefaultC - 100},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.destructor ? "~SessionPool" : "SessionPool::close()") +
                                 ", " + std::to_string(c.idle) + " idle sessions, frozen node, " +
                                 discoveryText(c.discovery);
        SCOPED_TRACE(name);
        auto pool = makePool(c.idle, c.discovery);
        const int64_t logins = cluster().counters().logins;
        {
            std::vector<PooledSession> taken;
            for (uint64_t i = 0; i < c.idle; ++i) taken.push_back(pool->getSession());
        }
        // Each session logs in once, and once more for its discovery connection.
        ASSERT_EQ(cluster().counters().logins - logins,
                  static_cast<int64_t>(c.idle * (c.discovery ? 2 : 1)));
        orvex::test::freezeCalls(cluster(), "closeSession", static_cast<int>(2 * c.idle));
        const Outcome outcome = timed([&] {
            if (c.destructor) {
                pool.reset();
            } else {
                pool->close();
            }
        });
        const int64_t boundMs = kDefaultC + (c.discovery ? kDiscoveryCloseMs : 0);
        report(name, outcome, boundMs);
        EXPECT_LT(outcome.elapsedMs, boundMs + c.marginMs);
        pool.reset();
        thaw();
    }
}

// A pool call in flight when close() runs returns within its T: the session it leaves
// broken goes to the pool's closing side, which the destructor then waits for.
TEST_F(ClosingBoundsTest, APoolCallInFlightAtCloseReturnsWithinItsDeadline) {
    constexpr int64_t T = 2000;
    auto pool = makePool(1, true, T);
    pool->insertRecord("root.cb.w", 1, {"s"}, {"1"});  // the session exists and is idle
    orvex::test::freezeCalls(cluster(), "insertStringRecord");
    orvex::test::freezeCalls(cluster(), "closeSession");
    Outcome call;
    std::thread caller([&] {
        call = timed([&] { pool->insertRecord("root.cb.w", 2, {"s"}, {"2"}); });
    });
    ASSERT_TRUE(orvex::test::eventually("the call is in flight",
                                        [&] { return cluster().counters().inFlight == 1; }));
    const Outcome closed = timed([&] { pool->close(); });
    caller.join();
    report("pool insertRecord in flight at close(), T 2000, discovery on", call, T);
    report("  close() meanwhile (no session idle)", closed, 0);
    EXPECT_NE(call.failure.find("timed out"), std::string::npos) << call.failure;
    EXPECT_LT(call.elapsedMs, T + kMarginMs);
    EXPECT_LT(closed.elapsedMs, kMarginMs);
    const Outcome destroyed = timed([&] { pool.reset(); });
    report("  ~SessionPool, closing the dropped session", destroyed, kDefaultC + kDiscoveryCloseMs);
    EXPECT_LT(destroyed.elapsedMs, kDefaultC + kDiscoveryCloseMs + kMarginMs);
    thaw();
}

// What the node sees of a dropped session and the one that replaces it. Its place is
// freed once its close has run: when the node answers the close in time, never two at
// once; when the close is given up (the node did not answer within the connect time-out),
// the node still counts the old session until it serves that close, beside the new one.
// None is left once the pool is gone.
TEST_F(ClosingBoundsTest, WhatTheNodeSeesOfADroppedSessionAndItsReplacement) {
    const struct Case {
        const char* name;
        int closeDelayMs;
        int32_t connectTimeoutMs;
        int64_t peakOpen;
    } cases[] = {
        {"close answered within C", 300, 1000, 1},
        {"close given up after C", 2000, 500, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = makePool(1, false);
        pool->setConnectTimeoutMs(c.connectTimeoutMs);
        pool->insertRecord("root.cb.w", 1, {"s"}, {"1"});
        cluster().script(0, "closeSession", Scripted::delay(c.closeDelayMs));
        {
            PooledSession session = pool->getSession();
            session.markBroken();
        }
        pool->insertRecord("root.cb.w", 2, {"s"}, {"2"});  // a new session, once the place is free
        EXPECT_EQ(cluster().counters().peakOpenSessions, c.peakOpen);
        pool.reset();
        EXPECT_TRUE(orvex::test::eventually("no session left open on the node",
                                            [&] { return cluster().counters().openSessions == 0; }));
        thaw();
    }
}

}  // namespace
