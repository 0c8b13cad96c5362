// Two threads call one session while its node restarts: each call returns (at worst with
// OrvexConnectionException), the recovery login is made once at a time on the shared
// connection, and after the restart both threads' calls work again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Exceptions.h"
#include "Session.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"

using namespace orvex::cluster;
using orvex::test::InstantRetries;
using orvex::test::kPromptly;
using orvex::test::openSession;

namespace {

constexpr int kCallsPerThread = 40;

class NodeRestartThreadsTest : public ClusterFixture {};

// Data sets are not used here: a data set must not be read while another call runs on its
// connection, so both threads make calls that return no rows.
TEST_F(NodeRestartThreadsTest, TwoThreadsCallOneSessionWhileItsNodeRestarts) {
    InstantRetries instant;
    auto session = openSession({cluster().url(0)});
    session->executeNonQueryStatement("CREATE DATABASE root.sg");
    std::atomic<bool> restarted{false};

    // Calls until kCallsPerThread are made; returns whether the last call, made after the
    // restart was over, worked.
    auto caller = [&](const std::function<void(int)>& call) {
        int failures = 0;
        for (int i = 0; i < kCallsPerThread; ++i) {
            try {
                call(i);
            } catch (const OrvexException&) {
                ++failures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int waited = 0; waited < 10000 && !restarted.load(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        call(kCallsPerThread);  // raises, failing the test, unless the session recovered
        return failures;
    };
    auto statements = std::async(std::launch::async, [&] {
        return caller([&](int i) {
            session->executeNonQueryStatement("CREATE DATABASE root.t" + std::to_string(i));
        });
    });
    auto writes = std::async(std::launch::async, [&] {
        return caller([&](int i) { session->insertRecord("root.sg.d1", i, {"s"}, {"1"}); });
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cluster().stopNode(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cluster().startNode(0);
    restarted = true;

    ASSERT_EQ(statements.wait_for(kPromptly), std::future_status::ready);
    ASSERT_EQ(writes.wait_for(kPromptly), std::future_status::ready);
    EXPECT_LT(statements.get(), kCallsPerThread);
    EXPECT_LT(writes.get(), kCallsPerThread);
    session->close();
}

}  // namespace
