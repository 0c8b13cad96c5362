// Two threads call one session while its node restarts: each call returns (at worst with
// OrvexConnectionException), the recovery login is made once at a time on the shared
// connection, and after the restart both threads' calls work again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "Exceptions.h"
#include "Session.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/Promptly.h"

using namespace orvex::cluster;
using orvex::test::eventually;
using orvex::test::InstantRetries;
using orvex::test::kPromptly;
using orvex::test::openSession;

namespace {

// Calls each thread makes on the running node before it is stopped.
constexpr int kCallsBeforeTheStop = 10;

class NodeRestartThreadsTest : public ClusterFixture {};

// Data sets are not used here: a data set must not be read while another call runs on its
// connection, so both threads make calls that return no rows.
TEST_F(NodeRestartThreadsTest, TwoThreadsCallOneSessionWhileItsNodeRestarts) {
    InstantRetries instant;
    auto session = openSession({cluster().url(0)});
    session->executeNonQueryStatement("CREATE DATABASE root.sg");
    std::atomic<bool> restarted{false};
    std::atomic<int> statementCalls{0};
    std::atomic<int> writeCalls{0};

    // Calls, counting them in `made`, until the restart is over; returns how many failed.
    auto caller = [&](std::atomic<int>& made, const std::function<void(int)>& call) {
        int failures = 0;
        int i = 0;
        for (; !restarted.load(); ++i, ++made) {
            try {
                call(i);
            } catch (const OrvexException&) {
                ++failures;
            }
        }
        call(i);  // raises, failing the test, unless the session recovered
        return failures;
    };
    auto statements = std::async(std::launch::async, [&] {
        return caller(statementCalls, [&](int i) {
            session->executeNonQueryStatement("CREATE DATABASE root.t" + std::to_string(i));
        });
    });
    auto writes = std::async(std::launch::async, [&] {
        return caller(writeCalls,
                      [&](int i) { session->insertRecord("root.sg.d1", i, {"s"}, {"1"}); });
    });
    // Ends the callers' loops however this body is left, before their futures wait for them.
    struct EndCalls {
        std::atomic<bool>& restarted;
        ~EndCalls() { restarted = true; }
    } endCalls{restarted};

    auto bothMade = [&](int statementsMade, int writesMade) {
        return [&, statementsMade, writesMade] {
            return statementCalls.load() >= statementsMade && writeCalls.load() >= writesMade;
        };
    };
    ASSERT_TRUE(
        eventually("both threads are calling", bothMade(kCallsBeforeTheStop, kCallsBeforeTheStop)));
    cluster().stopNode(0);
    // The second call counted from here began after the stop.
    ASSERT_TRUE(eventually("both threads called the stopped node",
                           bothMade(statementCalls.load() + 2, writeCalls.load() + 2)));
    cluster().startNode(0);
    restarted = true;

    ASSERT_EQ(statements.wait_for(kPromptly), std::future_status::ready);
    ASSERT_EQ(writes.wait_for(kPromptly), std::future_status::ready);
    EXPECT_LT(statements.get(), statementCalls.load());
    EXPECT_LT(writes.get(), writeCalls.load());
    session->close();
}

}  // namespace
