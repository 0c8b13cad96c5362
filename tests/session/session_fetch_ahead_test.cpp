// Data sets that ask for their next batch ahead, over the test cluster: several on one session,
// read in turn with other calls between them; closing or losing them with a fetch in flight;
// fetched-ahead replies that fail or end the result; and query attempts the status loop
// discards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "connection/Sleep.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::test::makeSession;
using orvex::test::sessionSettings;

namespace {

constexpr int32_t kFetchSize = 37;

// Rows of query `q`: time t, INT64 q*1000000+t, DOUBLE q+t/8.
ResultSet numbers(int q, int rows) {
    ResultSet rs;
    rs.addColumn("root.fa.d.l", kInt64);
    rs.addColumn("root.fa.d.d", kDouble);
    for (int t = 0; t < rows; ++t) {
        rs.times.push_back(t);
        rs.rows.push_back(
            {Value::integer(kInt64, int64_t{q} * 1000000 + t), Value::real(kDouble, q + t / 8.0)});
    }
    return rs;
}

// Reads one row of a `numbers` result and checks every value; false at the end.
bool checkNextRow(SessionDataSet::DataIterator& it, int q, int& row) {
    if (!it.next()) return false;
    EXPECT_EQ(it.getLong("Time").value(), row);
    EXPECT_EQ(it.getLong("root.fa.d.l").value(), int64_t{q} * 1000000 + row);
    EXPECT_EQ(it.getDouble("root.fa.d.d").value(), q + row / 8.0);
    ++row;
    return true;
}

// What reading a `numbers` result to its end, from row `firstRow` on, gave: the rows behind
// the cursor then (each value checked), and the failure that stopped it ("" for none) as its
// class and text.
struct Reading {
    int rows = 0;
    std::string failure;
};

Reading readAll(SessionDataSet& set, int q, int firstRow = 0) {
    Reading reading;
    reading.rows = firstRow;
    SessionDataSet::DataIterator it = set.getIterator();
    try {
        while (checkNextRow(it, q, reading.rows)) {
        }
    } catch (const OrvexConnectionException& e) {
        reading.failure = std::string("OrvexConnectionException: ") + e.what();
    } catch (const ExecutionException& e) {
        reading.failure = std::string("ExecutionException: ") + e.what();
    }
    return reading;
}

class FetchAheadTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.defaultFetchSize = kFetchSize;
        return o;
    }

    void SetUp() override {
        ClusterFixture::SetUp();
        orvex::setSleepHookForTesting([](int64_t) {});
        AbstractSessionBuilder settings = sessionSettings({cluster().url(0)});
        settings.fetchSize = kFetchSize;
        session = makeSession(settings);
        session->open();
    }

    void TearDown() override {
        if (session) session->close();
        session.reset();
        orvex::setSleepHookForTesting(nullptr);
        EXPECT_EQ(cluster().counters().openQueries, 0);
        ClusterFixture::TearDown();
    }

    std::unique_ptr<SessionDataSet> scriptedQuery(ResultSet rs) {
        cluster().script(0, "executeQueryStatementV2", Scripted::answerRows(std::move(rs)));
        return session->executeQueryStatement("SELECT * FROM root.fa.d");
    }

    size_t count(const std::string& op) { return cluster().requests(op).size(); }

    std::unique_ptr<Session> session;
};

}  // namespace

// Three results of many batches read a row at a time in turn, with writes, statements and
// another query on the same session between the moves: every value arrives exactly, and every
// query is closed once.
TEST_F(FetchAheadTest, InterleavedDataSetsWithOtherCallsBetweenReadEveryValue) {
    constexpr int kRows[] = {1000, 700, 444};
    std::vector<std::unique_ptr<SessionDataSet>> sets;
    std::vector<SessionDataSet::DataIterator> iterators;
    for (int q = 0; q < 3; ++q) sets.push_back(scriptedQuery(numbers(q + 1, kRows[q])));
    for (auto& set : sets) iterators.push_back(set->getIterator());
    int rows[3] = {0, 0, 0};
    bool more[3] = {true, true, true};
    int step = 0;
    while (more[0] || more[1] || more[2]) {
        for (int q = 0; q < 3; ++q) {
            if (more[q]) more[q] = checkNextRow(iterators[q], q + 1, rows[q]);
        }
        ++step;
        if (step % 50 == 7) {
            session->insertRecord("root.fa.w", step, {"s"}, {std::to_string(step)});
        } else if (step % 50 == 21) {
            session->executeNonQueryStatement("CREATE DATABASE root.fa" + std::to_string(step));
        } else if (step % 50 == 33) {
            auto other = session->executeQueryStatement("SELECT * FROM root.fa.w");
            int64_t last = -1;
            while (other->hasNext()) last = other->next()->timestamp;
            EXPECT_EQ(last, step - 26);
        }
    }
    for (int q = 0; q < 3; ++q) EXPECT_EQ(rows[q], kRows[q]);
    EXPECT_EQ(count("closeOperation"), count("executeQueryStatementV2"));
    // One fetch per batch after the first, none more: a finished result asks for nothing.
    size_t batchesAfterTheFirst = 0;
    for (int n : kRows) batchesAfterTheFirst += (n + kFetchSize - 1) / kFetchSize - 1;
    EXPECT_EQ(count("fetchResultsV2"), batchesAfterTheFirst);
}

// The caller closes, or drops, a set whose next batch is on its way: the reply is read, the
// query closed once, and the session goes on with its next call.
TEST_F(FetchAheadTest, ClosingOrDroppingASetWithAFetchInFlight) {
    for (bool explicitClose : {true, false}) {
        SCOPED_TRACE(explicitClose);
        const size_t closesBefore = count("closeOperation");
        auto set = scriptedQuery(numbers(1, 200));
        auto it = set->getIterator();
        int row = 0;
        ASSERT_TRUE(checkNextRow(it, 1, row));
        if (explicitClose) set->closeOperationHandle();
        set.reset();
        EXPECT_EQ(count("closeOperation"), closesBefore + 1);
        EXPECT_EQ(cluster().counters().openQueries, 0);
        EXPECT_EQ(readAll(*scriptedQuery(numbers(2, 100)), 2).rows, 100);
    }
}

// A session closed while one of its sets has a fetch in flight: the close reads that reply
// first, nothing stays open on the server, and the set then ends in a clear failure.
TEST_F(FetchAheadTest, ClosingTheSessionWithAFetchInFlight) {
    auto set = scriptedQuery(numbers(1, 500));
    ASSERT_TRUE(set->getIterator().next());
    session->close();
    session.reset();
    const Reading rest = readAll(*set, 1, /*firstRow=*/1);
    EXPECT_EQ(rest.failure.rfind("OrvexConnectionException", 0), 0u) << rest.failure;
    EXPECT_GE(rest.rows, kFetchSize);
    set.reset();
}

// What the reply fetched ahead brings takes effect only once the rows before it are read.
TEST_F(FetchAheadTest, AFetchedAheadReplyActsAfterTheRowsBeforeIt) {
    struct Case {
        const char* name;
        Scripted fetchAnswer;
        const char* failure;  // the exception expected after the first batch, or none
    };
    const Case cases[] = {
        {"failing status", Scripted::withStatus(500, "no more"), "ExecutionException"},
        {"dropped connection", Scripted::drop(), "OrvexConnectionException"},
        {"no result set", Scripted::withStatus(200), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cluster().script(0, "fetchResultsV2", c.fetchAnswer);
        const Reading reading = readAll(*scriptedQuery(numbers(1, 3 * kFetchSize)), 1);
        EXPECT_EQ(reading.rows, kFetchSize);
        EXPECT_EQ(reading.failure.substr(0, reading.failure.find(':')), c.failure ? c.failure : "")
            << reading.failure;
        // The next call works, logging in again after the dropped connection.
        EXPECT_EQ(readAll(*scriptedQuery(numbers(2, 10)), 2).rows, 10);
        // A server that lost the connection dropped its queries with it; otherwise the
        // failing set closed its own.
        EXPECT_EQ(cluster().counters().openQueries, 0);
    }
}

// A status asking for a retry may come with rows: the retry's answer alone reaches the caller,
// for each kind of query and also when the status asks to log in again first.
TEST_F(FetchAheadTest, ADiscardedAttemptLeavesNothingInTheDataSet) {
    using Run = std::unique_ptr<SessionDataSet> (*)(Session&);
    struct Kind {
        const char* op;
        Run run;
    };
    const Kind kinds[] = {
        {"executeQueryStatementV2",
         [](Session& s) { return s.executeQueryStatement("SELECT * FROM root.fa.d"); }},
        {"executeRawDataQueryV2",
         [](Session& s) { return s.executeRawDataQuery({"root.fa.d.l"}, 0, 100); }},
        {"executeLastDataQuery",
         [](Session& s) { return s.executeLastDataQuery({"root.fa.d.l"}); }},
    };
    for (const Kind& kind : kinds) {
        for (int code : {500, 721}) {
            for (bool secondHasRows : {true, false}) {
                SCOPED_TRACE(std::string(kind.op) + " " + std::to_string(code) +
                             (secondHasRows ? " rows" : " none"));
                TSStatus retry;
                retry.__set_code(code);
                retry.__set_message("again");
                retry.__set_needRetry(true);
                ResultSet first;
                first.addColumn("root.first.x", kInt64);
                for (int t = 0; t < 3; ++t) {
                    first.times.push_back(t);
                    first.rows.push_back({Value::integer(kInt64, 99)});
                }
                cluster().script(0, kind.op, Scripted::answerRows(std::move(first), retry));
                cluster().script(0, kind.op,
                                 secondHasRows ? Scripted::answerRows(numbers(4, 5))
                                               : Scripted::withStatus(200));
                auto set = kind.run(*session);
                if (secondHasRows) {
                    EXPECT_EQ(set->getColumnNames(),
                              (std::vector<std::string>{"Time", "root.fa.d.l", "root.fa.d.d"}));
                    EXPECT_EQ(readAll(*set, 4).rows, 5);
                } else {
                    EXPECT_EQ(set->getColumnNames(), std::vector<std::string>{"Time"});
                    EXPECT_FALSE(set->getIterator().next());
                }
            }
        }
    }
}

// The caller's pace is not the server's: a fetch sent ahead is timed from when its reply is
// waited for, so a reader slower than the request time-out loses nothing, while a server
// that does not answer a fetch still fails it in time, after the rows before it.
TEST_F(FetchAheadTest, TheRequestTimeOutOfAFetchSentAheadStartsWhenItIsWaitedFor) {
    constexpr int32_t kTimeoutMs = 150;
    session->close();
    AbstractSessionBuilder settings = sessionSettings({cluster().url(0)});
    settings.fetchSize = kFetchSize;
    settings.requestTimeoutMs = kTimeoutMs;
    session = makeSession(settings);
    session->open();

    auto set = scriptedQuery(numbers(1, 3 * kFetchSize));
    auto it = set->getIterator();
    int row = 0;
    while (checkNextRow(it, 1, row)) {
        // A slow reader: each batch takes it longer than the time-out.
        if (row % kFetchSize == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimeoutMs));
    }
    EXPECT_EQ(row, 3 * kFetchSize);

    cluster().script(0, "fetchResultsV2", Scripted::delay(10 * kTimeoutMs));
    const Reading late = readAll(*scriptedQuery(numbers(2, 3 * kFetchSize)), 2);
    EXPECT_EQ(late.rows, kFetchSize);
    EXPECT_EQ(late.failure.rfind("OrvexConnectionException", 0), 0u) << late.failure;
    EXPECT_NE(late.failure.find("timed out"), std::string::npos) << late.failure;
    // The node lets go of the cut connection's session and query once its delay is over.
    session->close();
    session.reset();
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
}
