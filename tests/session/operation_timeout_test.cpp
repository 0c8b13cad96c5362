// The operation time-out: one deadline over a whole call. Against a node that stops
// answering, every kind of call (a write with its retries, a query, a statement, a fetch in
// the middle of a result, a pool session's call) fails within the deadline with "timed out"
// and the node's address, and the same session works once the node answers again. With a
// request time-out and a frozen node, the call after a timed-out call fails within one
// exchange plus the kLoginTimeouts connect time-outs of one re-login walk. A call that moves
// to a second connection (a write's resend, a redirected query and its target's login)
// keeps the one deadline it took at its entry.
//
// Each case prints its measured time next to its bound.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceID.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionDataSet.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "connection/ConnectionPolicy.h"
#include "session/SessionImpl.h"
#include "session/SessionTestSupport.h"
#include "session/TimedCall.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"

using namespace orvex::cluster;
using orvex::test::endsPromptly;

namespace {

constexpr char kDevice[] = "root.sg.d1";
constexpr int64_t kOperationTimeoutMs = 2000;
// What a loaded CI machine (2 cores, sanitizers) may add to a bound: only an unbounded
// wait comes near it.
constexpr int64_t kMarginMs = 2500;

int64_t countRows(std::unique_ptr<SessionDataSet> rows) {
    int64_t n = 0;
    while (rows->hasNext()) {
        rows->next();
        ++n;
    }
    return n;
}

using orvex::test::Outcome;
using orvex::test::report;
using orvex::test::timed;

class OperationTimeoutTest : public orvex::test::SmallBatchClusterFixture {
protected:
    OperationTimeoutTest() : SmallBatchClusterFixture(kDevice) {}

    AbstractSessionBuilder settings() {
        AbstractSessionBuilder builder = orvex::test::sessionSettings({cluster().url(0)});
        builder.fetchSize = 2;
        return builder;
    }
    std::unique_ptr<Session> openSession(AbstractSessionBuilder builder) {
        auto session = orvex::test::makeSession(builder);
        session->open();
        return session;
    }
    int64_t rowsOf(Session& session) {
        return countRows(session.executeQueryStatement(std::string("SELECT * FROM ") + kDevice));
    }
};

// A node that stops answering a call: each kind of call ends within the deadline, names the
// node, and the next call on the same session works once the node answers again.
TEST_F(OperationTimeoutTest, EachKindOfCallEndsWithinTheDeadlineAndTheSessionRecovers) {
    const struct {
        const char* name;
        const char* op;  // held on the node until released
        std::function<void(Session&)> call;
    } cases[] = {
        {"write", "insertTablet",
         // Another device: the held write may still be stored once released (at least once).
         [](Session& s) { orvex::test::insertTabletRow(s, "root.sg.d9", "v", 100); }},
        {"query", "executeQueryStatementV2",
         [](Session& s) { countRows(s.executeQueryStatement("SHOW DATABASES")); }},
        {"statement", "executeUpdateStatementV2",
         [](Session& s) { s.executeNonQueryStatement("CREATE DATABASE root.frozen"); }},
        {"schema call", "createTimeseries",
         [](Session& s) {
             s.createTimeseries("root.sg.d2.frozen", TSDataType::INT64, TSEncoding::PLAIN,
                                CompressionType::UNCOMPRESSED);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AbstractSessionBuilder builder = settings();
        builder.operationTimeoutMs = kOperationTimeoutMs;
        auto session = openSession(builder);
        HeldCall frozen = cluster().hold(0, c.op);

        const Outcome outcome = timed([&] { c.call(*session); });
        report(std::string("operationTimeoutMs 2000, frozen node, ") + c.name, outcome,
               kOperationTimeoutMs);
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        EXPECT_NE(outcome.failure.find(cluster().url(0)), std::string::npos) << outcome.failure;
        EXPECT_LT(outcome.elapsedMs, kOperationTimeoutMs + kMarginMs);
        EXPECT_GE(outcome.elapsedMs, kOperationTimeoutMs - 50) << "ended before its deadline";

        frozen.release();
        EXPECT_EQ(rowsOf(*session), 5) << "the same session works once the node answers";
        session->close();
    }
}

// A data set's fetch is one call of its own: the rows before it may take any time, and the
// fetch that meets a frozen node ends within the deadline from its start.
TEST_F(OperationTimeoutTest, AFetchInTheMiddleOfAResultIsOneCall) {
    AbstractSessionBuilder builder = settings();
    builder.operationTimeoutMs = kOperationTimeoutMs;
    auto session = openSession(builder);
    HeldCall frozen = cluster().hold(0, "fetchResultsV2");
    auto rows = session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice);
    ASSERT_TRUE(frozen.waitEntered()) << "the fetch is sent ahead, with the first batch";
    // Longer than the deadline: a call's deadline ends with the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(kOperationTimeoutMs + 200));
    const Outcome outcome = timed([&] {
        while (rows->hasNext()) rows->next();
    });
    report("operationTimeoutMs 2000, frozen node, fetch", outcome, kOperationTimeoutMs);
    EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
    EXPECT_NE(outcome.failure.find(cluster().url(0)), std::string::npos) << outcome.failure;
    EXPECT_LT(outcome.elapsedMs, kOperationTimeoutMs + kMarginMs);
    rows.reset();
    frozen.release();
    EXPECT_EQ(rowsOf(*session), 5);
    session->close();
}

// A pool's sessions take the setting; the wait for a pooled session keeps its own time-out.
TEST_F(OperationTimeoutTest, APoolCallEndsWithinTheDeadline) {
    SessionPool pool(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                     orvex::kDefaultPassword, 1);
    pool.setEnableAutoFetch(false);
    pool.setOperationTimeoutMs(kOperationTimeoutMs);
    EXPECT_THROW(pool.setOperationTimeoutMs(-1), std::invalid_argument);
    {
        PooledSession session = pool.getSession();
        HeldCall frozen = cluster().hold(0, "executeUpdateStatementV2");
        const Outcome outcome =
            timed([&] { session->executeNonQueryStatement("CREATE DATABASE root.pooled"); });
        report("operationTimeoutMs 2000, frozen node, pool call", outcome, kOperationTimeoutMs);
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        EXPECT_NE(outcome.failure.find(cluster().url(0)), std::string::npos) << outcome.failure;
        EXPECT_LT(outcome.elapsedMs, kOperationTimeoutMs + kMarginMs);
        frozen.release();
        EXPECT_EQ(rowsOf(*session), 5);
    }
    pool.close();
}

// The deadline covers a write's whole loop: retries whose waits and re-logins would run far
// past it stop when it passes. Without the setting the same write runs its loop to the end.
TEST_F(OperationTimeoutTest, TheDeadlineCutsAWritesRetryLoop) {
    AbstractSessionBuilder builder = settings();
    builder.operationTimeoutMs = 1200;
    auto session = openSession(builder);
    cluster().clearRequests();
    // Every attempt asks for a retry: 4 attempts and 3 waits of 500 ms without a deadline.
    for (int i = 0; i < 4; ++i) {
        cluster().script(0, "insertTablet", Scripted::withStatus(500, "busy", true));
    }
    const Outcome outcome =
        timed([&] { orvex::test::insertTabletRow(*session, "root.sg.d9", "v", 200); });
    report("operationTimeoutMs 1200, retry loop", outcome, 1200);
    EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
    EXPECT_LT(outcome.elapsedMs, 1200 + kMarginMs);
    EXPECT_LT(cluster().requests("insertTablet").size(), 4u);
    cluster().clearScripts();
    EXPECT_EQ(rowsOf(*session), 5);
    session->close();
}

// The request time-out and a whole re-login walk: a node that stops answering fails a query
// at the request time-out; the call after it logs in again, meets the same frozen node, and
// fails within one walk (kLoginTimeouts connect time-outs), not one per login of each pass.
TEST_F(OperationTimeoutTest, TheCallAfterATimedOutCallEndsWithinOneExchangeAndOneWalk) {
    constexpr int64_t kRequestMs = 1000;
    constexpr int64_t kConnectMs = 1000;
    AbstractSessionBuilder builder = settings();
    builder.requestTimeoutMs = kRequestMs;
    builder.connectTimeoutMs = kConnectMs;
    auto session = openSession(builder);
    HeldCall query = cluster().hold(0, "executeQueryStatementV2");
    HeldCall login = cluster().hold(0, "openSession");

    const Outcome first =
        timed([&] { countRows(session->executeQueryStatement("SHOW DATABASES")); });
    report("requestTimeoutMs 1000, frozen node, the timed-out call", first, kRequestMs);
    EXPECT_NE(first.failure.find("timed out"), std::string::npos) << first.failure;
    EXPECT_LT(first.elapsedMs, kRequestMs + kMarginMs);

    const int64_t bound = kRequestMs + orvex::policy::kLoginTimeouts * kConnectMs;
    const Outcome next =
        timed([&] { session->executeNonQueryStatement("CREATE DATABASE root.after"); });
    report("requestTimeoutMs 1000, connect 1000, frozen node, the call after it", next, bound);
    EXPECT_NE(next.failure.find("timed out"), std::string::npos) << next.failure;
    EXPECT_NE(next.failure.find(cluster().url(0)), std::string::npos) << next.failure;
    EXPECT_LT(next.elapsedMs, bound + kMarginMs);

    query.release();
    login.release();
    EXPECT_EQ(rowsOf(*session), 5) << "the node answers again";
    session->close();
}

// With both set, an exchange ends at the earlier of the two.
TEST_F(OperationTimeoutTest, AnExchangeEndsAtTheEarlierOfTheTwoTimeOuts) {
    const struct {
        int32_t requestMs;
        int64_t operationMs;
    } cases[] = {{600, 3000}, {3000, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.requestMs) + " ms, operation " +
                     std::to_string(c.operationMs) + " ms");
        AbstractSessionBuilder builder = settings();
        builder.requestTimeoutMs = c.requestMs;
        builder.operationTimeoutMs = c.operationMs;
        auto session = openSession(builder);
        HeldCall frozen = cluster().hold(0, "executeUpdateStatementV2");
        const Outcome outcome =
            timed([&] { session->executeNonQueryStatement("CREATE DATABASE root.either"); });
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        EXPECT_LT(outcome.elapsedMs, 600 + kMarginMs);
        frozen.release();
        session->close();
    }
}

// A transport failure after the login says so and names the node, for a data set cut by a
// restart and for a write whose loop ran out during an outage, with or without the setting.
TEST_F(OperationTimeoutTest, ATransportFailureNamesTheNodeAndSaysTheConnectionWasLost) {
    orvex::test::InstantRetries instant;
    auto session = openSession(settings());
    auto rows = session->executeQueryStatement(std::string("SELECT * FROM ") + kDevice);
    cluster().stopNode(0);
    const Outcome fetch = timed([&] {
        while (rows->hasNext()) rows->next();
    });
    EXPECT_NE(fetch.failure.find("The connection to " + cluster().url(0)), std::string::npos)
        << fetch.failure;
    EXPECT_NE(fetch.failure.find("was lost"), std::string::npos) << fetch.failure;
    rows.reset();

    const Outcome write =
        timed([&] { orvex::test::insertTabletRow(*session, "root.sg.d9", "v", 300); });
    EXPECT_NE(write.failure.find(cluster().url(0)), std::string::npos) << write.failure;
    EXPECT_NE(write.failure.find("was lost"), std::string::npos) << write.failure;

    cluster().startNode(0);
    EXPECT_EQ(rowsOf(*session), 5);
    session->close();
}

// The setters take effect for the next call and refuse a negative value; 0 is no bound.
TEST_F(OperationTimeoutTest, TheSettersApplyToTheNextCallAndRefuseNegativeValues) {
    auto session = openSession(settings());
    EXPECT_THROW(session->setOperationTimeoutMs(-1), std::invalid_argument);
    session->setOperationTimeoutMs(400);
    {
        HeldCall frozen = cluster().hold(0, "executeUpdateStatementV2");
        const Outcome outcome =
            timed([&] { session->executeNonQueryStatement("CREATE DATABASE root.set"); });
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        frozen.release();
    }
    session->setOperationTimeoutMs(0);
    cluster().script(0, "executeUpdateStatementV2", Scripted::delay(800));
    EXPECT_EQ(
        timed([&] { session->executeNonQueryStatement("CREATE DATABASE root.waited"); }).failure,
        "");
    session->close();

    AbstractSessionBuilder negative = settings();
    negative.operationTimeoutMs = -5;
    EXPECT_THROW({ Session refused(&negative); }, std::invalid_argument);
}

// A call that moves to a second connection keeps the deadline it took at its entry: the
// second connection's login and exchanges read the same end, so the call as a whole ends
// within it (not within the time spent on the first node plus a fresh deadline).
class SharedDeadlineTest : public OperationTimeoutTest {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions options = OperationTimeoutTest::clusterOptions();
        options.nodes = 2;
        return options;
    }
};

// The leader of a table-model device is gone and no other node takes a login meanwhile: the
// write's loop there ends after its attempts, and the write falls back to the default
// connection, whose node freezes. The resend reads the write's one deadline: it waits only
// for what is left of it, not for a whole new one.
TEST_F(SharedDeadlineTest, AWriteThatFallsBackEndsWithinItsOneDeadline) {
    constexpr int64_t kDeadlineMs = 4000;
    AbstractSessionBuilder builder = settings();
    builder.sqlDialect = "table";
    builder.operationTimeoutMs = kDeadlineMs;
    auto session = openSession(builder);
    const auto deviceA =
        std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t1", "a"});
    orvex::test::implOf(*session).router().handleRedirection(deviceA, cluster().endpoint(1));
    cluster().stopNode(1);
    for (int i = 0; i < 40; ++i) cluster().script(0, "openSession", Scripted::refuseLogin());
    HeldCall fallback = cluster().hold(0, "insertTablet");

    // When the resend reached the default connection's node, from the write's start.
    const auto start = std::chrono::steady_clock::now();
    int64_t resentAtMs = -1;
    std::thread probe([&] {
        if (fallback.waitEntered(std::chrono::milliseconds(kDeadlineMs + kMarginMs))) {
            resentAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        }
    });
    Tablet rows = orvex::test::tableTablet({{"a", 1}});
    const Outcome outcome = timed([&] { session->insertRelationalTablet(rows); });
    probe.join();
    report("operationTimeoutMs 4000, leader gone, write that falls back to a frozen node", outcome,
           kDeadlineMs);
    std::cout << "[ measured ] the resend started at " << resentAtMs << " ms" << std::endl;
    ASSERT_GE(resentAtMs, 0) << "the write fell back to the default connection";
    EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
    EXPECT_NE(outcome.failure.find(cluster().url(0)), std::string::npos) << outcome.failure;
    EXPECT_LT(outcome.elapsedMs, kDeadlineMs + kMarginMs);
    EXPECT_GE(outcome.elapsedMs, kDeadlineMs - 50) << "ended before its deadline";
    // A fresh deadline for the resend would hold it the whole kDeadlineMs.
    EXPECT_LT(outcome.elapsedMs - resentAtMs, kDeadlineMs - 500)
        << "the resend took a new deadline";

    fallback.release();
    cluster().clearScripts();
    cluster().startNode(1);
    EXPECT_NO_THROW(session->insertRelationalTablet(rows)) << "the same session works again";
    session->close();
}

// A query redirected to another node: the first run (slowed on its node) and the redirect
// target's login and query share the deadline. A target whose login or query freezes fails
// the call within the deadline, with "timed out" and the target's address.
TEST_F(SharedDeadlineTest, ARedirectedQueryEndsWithinItsOneDeadline) {
    constexpr int64_t kDeadlineMs = 3000;
    constexpr int kFirstRunMs = 2000;
    const char* frozenOps[] = {"openSession", "executeQueryStatementV2"};
    for (const char* op : frozenOps) {
        SCOPED_TRACE(std::string("frozen on the target: ") + op);
        AbstractSessionBuilder builder = settings();
        builder.operationTimeoutMs = kDeadlineMs;
        auto session = openSession(builder);
        cluster().script(0, "executeQueryStatementV2",
                         Scripted::serveRedirected(cluster().endpoint(1)));
        cluster().script(0, "closeOperation", Scripted::delay(kFirstRunMs));
        HeldCall frozen = cluster().hold(1, op);

        const Outcome outcome = timed([&] { session->executeQueryStatement("SHOW DATABASES"); });
        report(std::string("operationTimeoutMs 3000, redirected query, target's ") + op + " frozen",
               outcome, kDeadlineMs);
        EXPECT_TRUE(frozen.waitEntered(std::chrono::milliseconds(0))) << "the query was redirected";
        EXPECT_NE(outcome.failure.find("timed out"), std::string::npos) << outcome.failure;
        EXPECT_NE(outcome.failure.find(cluster().url(1)), std::string::npos) << outcome.failure;
        EXPECT_LT(outcome.elapsedMs, kDeadlineMs + kMarginMs);
        EXPECT_GE(outcome.elapsedMs, kDeadlineMs - 50) << "ended before its deadline";

        frozen.release();
        cluster().clearScripts();
        EXPECT_EQ(rowsOf(*session), 5) << "the same session works again";
        session->close();
    }
}

}  // namespace
