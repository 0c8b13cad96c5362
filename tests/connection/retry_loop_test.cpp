// The retry engine on its own: attempts, reconnects and waits counted exactly for scripted
// attempt outcomes, with no network and no real waits.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "connection/ConnectionTestKit.h"
#include "connection/RetryLoop.h"
#include "support/StdoutCapture.h"

namespace orvex {
namespace {

using test::CountedSleeps;

// One scripted attempt: a status (code, needRetry) or a failure.
struct Outcome {
    bool fails = false;
    int code = 200;
    bool retry = false;
};
// ok returns a status whose needRetry flag is left unset, and retryAsked sets it to true.
// failure's code of 0 is never read, because Script::attempt throws before it builds a status.
Outcome ok(int code = 200) { return {false, code, false}; }
Outcome retryAsked(int code = 500) { return {false, code, true}; }
Outcome failure() { return {true, 0, false}; }

// needRetry is set only when the outcome asks for a retry, so an ok outcome leaves the flag unset
// rather than set to false. StatusOfRepliesAndRetryFlag shows that asksForRetry needs both the
// value and its flag.
TSStatus statusWith(const Outcome& o) {
    TSStatus s;
    s.__set_code(o.code);
    if (o.retry) s.__set_needRetry(true);
    return s;
}

// Runs the script in order; the last outcome repeats once the script is used up.
struct Script {
    // The scripted outcomes must hold at least one entry, because attempt indexes with size() - 1.
    std::vector<Outcome> outcomes;
    std::vector<bool> reconnects;  // results of successive reconnects; last one repeats
    int attempts = 0;
    int reconnectsMade = 0;
    std::vector<std::string> events{};  // "attempt", "reconnect", in order with "wait"

    TSStatus attempt() {
        // The index is clamped to the last outcome. For a two-entry script, attempts 0, 1 and 2
        // pick entries 0, 1 and 1.
        const Outcome& o = outcomes[std::min<size_t>(attempts, outcomes.size() - 1)];
        ++attempts;
        events.push_back("attempt");
        // attempts is already incremented here, so the first failure reads "attempt 1 failed", the
        // text WriteLoopKeepsTheTextOfTheAttemptThatFailed expects.
        if (o.fails) throw std::runtime_error("attempt " + std::to_string(attempts) + " failed");
        return statusWith(o);
    }
    bool reconnect() {
        // An empty reconnect list makes every reconnect succeed. Otherwise the index is clamped
        // like the outcomes, so the last entry repeats.
        bool r = reconnects.empty()
                     ? true
                     : reconnects[std::min<size_t>(reconnectsMade, reconnects.size() - 1)];
        ++reconnectsMade;
        events.push_back("reconnect");
        return r;
    }
};

// One row of expected totals for the write loop. attempts and reconnectsMade are counted by
// Script, waits by the sleep counter, and retryAttempts, failureKept and finalCode are read from
// the RetryResult.
struct WriteCase {
    const char* name;
    std::vector<Outcome> outcomes;
    std::vector<bool> reconnects;
    int attempts;
    int reconnectsMade;
    int waits;
    int retryAttempts;
    bool failureKept;
    int finalCode;  // of the result (0 when a failure is kept)
};

// With three retries, a script that never succeeds makes 4 attempts, 3 reconnects and 3 waits, and
// reports 4 retry attempts. When every reconnect fails, only the first attempt runs, yet the 3
// reconnects and waits still happen, so a failed reconnect uses up a retry. In the last case the
// failed reconnect skips its attempt and the next reconnect succeeds. The second attempt then
// succeeds and the kept failure is dropped, giving 2 of everything and code 200.
TEST(RetryLoopTest, WriteLoopCounts) {
    const std::vector<WriteCase> cases = {
        {"first attempt succeeds", {ok()}, {}, 1, 0, 0, 0, false, 200},
        {"every attempt fails, reconnects succeed", {failure()}, {true}, 4, 3, 3, 4, true, 0},
        {"first fails, every reconnect fails", {failure()}, {false}, 1, 3, 3, 4, true, 0},
        {"second attempt succeeds", {failure(), ok()}, {}, 2, 1, 1, 1, false, 200},
        {"always asks for a retry", {retryAsked(500)}, {}, 4, 3, 3, 4, false, 500},
        {"retry then failing status", {retryAsked(), ok(507)}, {}, 2, 1, 1, 1, false, 507},
        {"needRetry false ends", {ok(500)}, {}, 1, 0, 0, 0, false, 500},
        // A failed reconnect skips its attempt; the next one that succeeds resets the outcome.
        {"reconnect fails once, then succeeds",
         {failure(), ok()},
         {false, true},
         2,
         2,
         2,
         2,
         false,
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh counter for each case, so the wait totals below belong to this case alone.
        CountedSleeps sleeps;
        Script script{c.outcomes, c.reconnects};
        // Each recorded wait must equal the 500 given here.
        RetrySettings settings{3, 500};
        RetryResult<TSStatus> r = retryWrites<TSStatus>(
            settings, [&] { return script.attempt(); }, [&] { return script.reconnect(); });
        EXPECT_EQ(script.attempts, c.attempts);
        EXPECT_EQ(script.reconnectsMade, c.reconnectsMade);
        EXPECT_EQ(static_cast<int>(sleeps.count()), c.waits);
        for (int64_t w : sleeps.waits()) EXPECT_EQ(w, 500);
        EXPECT_EQ(r.getRetryAttempts(), c.retryAttempts);
        EXPECT_EQ(static_cast<bool>(r.getException()), c.failureKept);
        EXPECT_EQ(r.getResult().code, c.finalCode);
    }
}

TEST(RetryLoopTest, WriteLoopKeepsTheTextOfTheAttemptThatFailed) {
    CountedSleeps sleeps;
    // The first attempt fails and every reconnect fails, so no later attempt replaces the failure
    // that the loop keeps.
    Script script{{failure()}, {false}};
    auto r = retryWrites<TSStatus>(
        RetrySettings{3, 10}, [&] { return script.attempt(); }, [&] { return script.reconnect(); });
    EXPECT_EQ(extractExceptionMessage(r.getException()), "attempt 1 failed");
}

TEST(RetryLoopTest, WriteLoopWaitsBeforeReconnecting) {
    std::vector<std::string> events;
    // The hook records each wait into the same event list as the attempts and reconnects, so their
    // order can be compared.
    setSleepHookForTesting([&](int64_t) { events.push_back("wait"); });
    int n = 0;
    retryWrites<TSStatus>(
        RetrySettings{1, 10},
        [&]() -> TSStatus {
            events.push_back("attempt");
            if (n++ == 0) throw std::runtime_error("x");
            return statusWith(ok());
        },
        [&] {
            events.push_back("reconnect");
            return true;
        });
    // The hook captures the local events vector by reference, so it is cleared before the test
    // ends.
    setSleepHookForTesting(nullptr);
    // The wait comes between the failed attempt and the reconnect, not after the reconnect.
    EXPECT_EQ(events, (std::vector<std::string>{"attempt", "wait", "reconnect", "attempt"}));
}

TEST(RetryLoopTest, AFailingWaitEndsTheWriteLoopWithTheOutcomeItHas) {
    // Every wait throws, so the loop stops at its first wait.
    setSleepHookForTesting([](int64_t) { throw std::runtime_error("interrupted"); });
    Script script{{failure()}, {}};
    auto r = retryWrites<TSStatus>(
        RetrySettings{3, 10}, [&] { return script.attempt(); }, [&] { return script.reconnect(); });
    setSleepHookForTesting(nullptr);
    // The loop ends after the first failed attempt, with no reconnect. It still reports one retry
    // attempt and keeps the attempt's failure.
    EXPECT_EQ(script.attempts, 1);
    EXPECT_EQ(script.reconnectsMade, 0);
    EXPECT_EQ(r.getRetryAttempts(), 1);
    EXPECT_TRUE(r.getException());
}

// A call's deadline cuts both loops: a wait is no longer than the time left, nothing starts
// after it, and the loop's failure says "timed out" whatever the attempts before it said.
TEST(RetryLoopTest, TheCallsDeadlineCutsWaitsAndEndsBothLoops) {
    constexpr int64_t kLimitMs = 250;
    // Both loops run the same script against the same deadline and must obey the same limits.
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "write loop" : "status loop");
        std::vector<int64_t> waits;
        // Each wait takes its full length, so the deadline passes within the third one.
        setSleepHookForTesting([&](int64_t ms) {
            waits.push_back(ms);
            // This sleep is real so the clock advances. With 100 ms waits and a 250 ms limit, the
            // waits run 100, 100, then at most about 50.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
        // The deadline starts counting here, after the hook is installed.
        const CallDeadline deadline = CallDeadline::after(kLimitMs);
        Script script{{retryAsked()}, {}};
        RetryResult<TSStatus> r =
            writes ? retryWrites<TSStatus>(
                         RetrySettings{10, 100}, [&] { return script.attempt(); },
                         [&] { return script.reconnect(); }, deadline)
                   : retryOnStatus<TSStatus>(
                         RetrySettings{10, 100}, [&] { return script.attempt(); },
                         [&](const TSStatus&) {}, deadline);
        setSleepHookForTesting(nullptr);
        EXPECT_GE(script.attempts, 1);
        // There are fewer than the 11 attempts that ten retries make without a deadline.
        EXPECT_LT(script.attempts, 11);
        int64_t waited = 0;
        for (int64_t w : waits) {
            EXPECT_LE(w, 100);
            waited += w;
        }
        // The sum may exceed the limit by one millisecond at most.
        EXPECT_LE(waited, kLimitMs + 1) << "each wait is cut to the time left";
        ASSERT_TRUE(r.getException());
        const std::string text = extractExceptionMessage(r.getException());
        // Every attempt asked for a retry, so this text can only come from the deadline.
        EXPECT_NE(text.find("operation time-out of 250 ms"), std::string::npos) << text;
    }
    // Without a deadline nothing changes: the same script runs every attempt.
    CountedSleeps sleeps;
    Script script{{retryAsked()}, {}};
    retryWrites<TSStatus>(
        RetrySettings{10, 100}, [&] { return script.attempt(); },
        [&] { return script.reconnect(); });
    EXPECT_EQ(script.attempts, 11);
}

struct StatusCase {
    const char* name;
    std::vector<Outcome> outcomes;
    int attempts;
    // This counts the calls of the decision callback that retryOnStatus receives in place of a
    // reconnect.
    int decisions;  // calls of the reconnect decision
    int waits;
    int retryAttempts;
    bool failureKept;
};

// Unlike the write loop, a thrown attempt ends the status loop at once, with no decision and no
// wait. An attempt that asks for a retry leads to one decision and one wait. With three retries, a
// script that always asks makes 4 attempts and 4 decisions and reports 4 retry attempts.
TEST(RetryLoopTest, StatusLoopCounts) {
    const std::vector<StatusCase> cases = {
        {"first attempt succeeds", {ok()}, 1, 0, 0, 0, false},
        {"failure ends at once", {failure()}, 1, 0, 0, 0, true},
        {"retry then failure", {retryAsked(), failure()}, 2, 1, 1, 1, true},
        // Waits once after every attempt, the last one included.
        {"always asks for a retry", {retryAsked()}, 4, 4, 4, 4, false},
        {"retry then success", {retryAsked(), ok()}, 2, 1, 1, 1, false},
        {"needRetry false ends", {ok(500)}, 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountedSleeps sleeps;
        Script script{c.outcomes, {}};
        int decisions = 0;
        auto r = retryOnStatus<TSStatus>(
            RetrySettings{3, 500}, [&] { return script.attempt(); },
            [&](const TSStatus&) { ++decisions; });
        EXPECT_EQ(script.attempts, c.attempts);
        EXPECT_EQ(decisions, c.decisions);
        EXPECT_EQ(static_cast<int>(sleeps.count()), c.waits);
        EXPECT_EQ(r.getRetryAttempts(), c.retryAttempts);
        EXPECT_EQ(static_cast<bool>(r.getException()), c.failureKept);
        // The final code is checked only when a failure is kept. Otherwise it depends on which
        // scripted status came last.
        if (c.failureKept) {
            EXPECT_EQ(r.getResult().code, 0);
        }
    }
}

TEST(RetryLoopTest, StatusLoopDecidesBeforeItWaitsAndSeesTheStatus) {
    std::vector<std::string> events;
    setSleepHookForTesting([&](int64_t) { events.push_back("wait"); });
    int n = 0;
    retryOnStatus<TSStatus>(
        RetrySettings{3, 10},
        [&] {
            events.push_back("attempt");
            // The first status asks for a retry with code 721. The second is ok and ends the loop,
            // with no second decision.
            return statusWith(n++ == 0 ? retryAsked(721) : ok());
        },
        [&](const TSStatus& s) { events.push_back("decide " + std::to_string(s.code)); });
    setSleepHookForTesting(nullptr);
    // The decision sees the status that asked for the retry, and it runs before the wait.
    EXPECT_EQ(events, (std::vector<std::string>{"attempt", "decide 721", "wait", "attempt"}));
}

TEST(RetryLoopTest, AFailingWaitEndsTheStatusLoopWithADebugLine) {
    setSleepHookForTesting([](int64_t) { throw std::runtime_error("interrupted"); });
    const LogLevelType saved = LOG_LEVEL;
    // DEBUG level is needed for the interruption line to be printed. The earlier level is saved
    // and restored below.
    LOG_LEVEL = LEVEL_DEBUG;
    orvex::test::StdoutCapture capture;
    Script script{{retryAsked()}, {}};
    auto r = retryOnStatus<TSStatus>(
        RetrySettings{3, 250}, [&] { return script.attempt(); }, [](const TSStatus&) {});
    // The captured text is read before the log level is restored.
    const std::string out = capture.text();
    LOG_LEVEL = saved;
    setSleepHookForTesting(nullptr);
    EXPECT_EQ(script.attempts, 1);
    // Unlike the write loop, an interrupted wait here reports 0 retry attempts, and the log line
    // names retry 0 and the 250 ms wait from the settings.
    EXPECT_EQ(r.getRetryAttempts(), 0);
    EXPECT_NE(out.find("Thread was interrupted during retry 0 with wait time 250 ms. Exiting "
                       "retry loop.\n"),
              std::string::npos)
        << out;
}

TEST(RetryLoopTest, StatusOfRepliesAndRetryFlag) {
    TSExecuteStatementResp reply;
    reply.status.__set_code(721);
    // statusOf returns the status carried inside the reply.
    EXPECT_EQ(statusOf(reply).code, 721);
    TSStatus s;
    EXPECT_FALSE(asksForRetry(s));
    // Only the value is assigned, not its isset flag, and asksForRetry still answers false.
    s.needRetry = true;  // value without its flag
    EXPECT_FALSE(asksForRetry(s));
    s.__set_needRetry(true);
    EXPECT_TRUE(asksForRetry(s));
    s.__set_needRetry(false);
    EXPECT_FALSE(asksForRetry(s));
}

}  // namespace
}  // namespace orvex
