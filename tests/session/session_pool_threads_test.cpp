// Many threads share a small pool: writes and queries mixed, more threads than sessions.
// The server never sees more sessions than the pool's bound, every row arrives, and no
// query is left open.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "SessionDefaults.h"
#include "SessionPool.h"
#include "support/ClusterFixture.h"

using namespace orvex::cluster;

namespace {

// The pool's bound. Each thread holds at most one session at a time, so eight threads must queue
// for three sessions; every check after the pool is gone compares the active count, the server's
// peak of open sessions and the logins against this number.
constexpr uint64_t kMaxSize = 3;
constexpr int kThreads = 8;
// Each round writes kRowsPerTablet + 1 points to the thread's device, so a device ends with 12 *
// (10 + 1) = 132 points.
constexpr int kRounds = 12;  // per thread, each a tablet, a record and a query
constexpr int kRowsPerTablet = 10;

class SessionPoolThreadsTest : public ClusterFixture {};

// One device per thread, so that a thread's query counts only the rows that thread wrote.
std::string deviceOf(int thread) { return "root.sg.d" + std::to_string(thread); }

TEST_F(SessionPoolThreadsTest, MoreThreadsThanSessionsWriteAndQuery) {
    std::atomic<int> failures{0};
    std::atomic<uint64_t> mostActive{0};
    {
        SessionPool pool(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                         orvex::kDefaultPassword, kMaxSize);
        // The 20 s wait lets the five threads beyond the bound queue for a session instead of
        // failing with the timeout text.
        pool.setEnableAutoFetch(false).setWaitToGetSessionTimeoutMs(20000);
        pool.executeNonQueryStatement("CREATE DATABASE root.sg");

        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string device = deviceOf(t);
                // time is both the next timestamp and the count of points written so far. In round
                // 0 the tablet takes times 0 to 9, the record takes 10, and time ends at 11, which
                // is the row count the query must see.
                int64_t time = 0;
                try {
                    for (int round = 0; round < kRounds; ++round) {
                        Tablet tablet(device, {{"v", TSDataType::INT64}}, kRowsPerTablet);
                        for (int r = 0; r < kRowsPerTablet; ++r) {
                            tablet.rowSize = r + 1;
                            tablet.addTimestamp(r, time);
                            tablet.addValue(0, r, time);
                            ++time;
                        }
                        pool.insertTablet(tablet);
                        pool.insertRecord(device, time, {"v"}, {std::to_string(time)});
                        ++time;

                        // The data set keeps its session until it leaves scope at the end of the
                        // round, so the query below runs while this thread still holds a session.
                        PooledSessionDataSet rows =
                            pool.executeQueryStatement("SELECT * FROM " + device);
                        int64_t seen = 0;
                        while (rows->hasNext()) {
                            rows->next();
                            ++seen;
                        }
                        if (seen != time) ++failures;
                        // Sampled while this thread's data set still holds a session, so the value
                        // is at least 1.
                        uint64_t active = pool.activeCount();
                        uint64_t most = mostActive.load();
                        // Raises mostActive to active only if active is larger. A failed
                        // compare_exchange_weak reloads most, and the loop ends once another
                        // thread has stored a value at least as large.
                        while (active > most && !mostActive.compare_exchange_weak(most, active)) {
                        }
                    }
                } catch (const std::exception& e) {
                    // Any exception ends this thread's rounds and counts as a failure, so a
                    // timeout waiting for a session is reported and the thread stops.
                    ADD_FAILURE() << device << ": " << e.what();
                    ++failures;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }

    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(mostActive.load(), kMaxSize);
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
    const Counters counters = cluster().counters();
    EXPECT_LE(counters.peakOpenSessions, static_cast<int64_t>(kMaxSize));
    // Three logins at most means the queued threads were given sessions that came back, not newly
    // made ones.
    EXPECT_LE(counters.logins, static_cast<int64_t>(kMaxSize)) << "sessions were not reused";
    EXPECT_EQ(counters.openQueries, 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(cluster().store().pointCount(deviceOf(t) + ".v"),
                  static_cast<size_t>(kRounds * (kRowsPerTablet + 1)))
            << deviceOf(t);
    }
}

// Threads that drop their sessions while others take new ones: a dropped session is closed
// by the pool's closing thread and its place is taken only after, so the server never sees
// more sessions than the bound; closing the pool waits for the closing thread.
TEST_F(SessionPoolThreadsTest, DroppedSessionsAreClosedBeforeTheirPlacesAreTaken) {
    std::atomic<int> failures{0};
    {
        SessionPool pool(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                         orvex::kDefaultPassword, kMaxSize);
        pool.setEnableAutoFetch(false).setWaitToGetSessionTimeoutMs(20000);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    for (int round = 0; round < kRounds; ++round) {
                        PooledSession session = pool.getSession();
                        session->insertRecord(deviceOf(t), round, {"v"}, {std::to_string(round)});
                        // Breaks every other session each thread takes, offset by the thread
                        // number. Thread 0 breaks rounds 0, 2, 4 and so on, thread 1 breaks rounds
                        // 1, 3, 5, so broken and kept sessions interleave across threads.
                        if ((round + t) % 2 == 0) session.markBroken();
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << deviceOf(t) << ": " << e.what();
                    ++failures;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        // All threads have joined and each PooledSession has left scope, so none is still counted
        // as taken.
        EXPECT_EQ(pool.activeCount(), 0u);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
    const Counters counters = cluster().counters();
    EXPECT_LE(counters.peakOpenSessions, static_cast<int64_t>(kMaxSize));
    // A broken session that the pool never closed on the server would be counted here.
    EXPECT_EQ(counters.lostSessions, 0) << "a dropped session was not closed";
}

}  // namespace
