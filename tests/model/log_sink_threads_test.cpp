// The log sink under several threads: every line of every thread arrives whole, and
// replacing the sink while threads log ends the old sink's calls before setLogSink returns.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/Logging.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLinesEach = 200;

TEST(LogSinkThreadsTest, EveryThreadsLinesArriveInTheirOrder) {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> byThread;  // GUARDED_BY(mutex)
    setLogSink([&](LogLevelType level, const LogLocation&, const char* message) {
        EXPECT_EQ(level, LEVEL_WARN);
        const std::string text = message;
        std::lock_guard<std::mutex> lock(mutex);
        byThread[text.substr(0, text.find(' '))].push_back(text);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kLinesEach; ++k) {
                log_warn("t" + std::to_string(t) + " " + std::to_string(k));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    setLogSink(nullptr);

    ASSERT_EQ(byThread.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<std::string>& lines = byThread["t" + std::to_string(t)];
        ASSERT_EQ(lines.size(), static_cast<size_t>(kLinesEach));
        for (int k = 0; k < kLinesEach; ++k) {
            EXPECT_EQ(lines[k], "t" + std::to_string(t) + " " + std::to_string(k));
        }
    }
}

// A sink's state may be released once setLogSink has replaced it: no call of it is still
// running then, and none starts later.
TEST(LogSinkThreadsTest, ReplacedSinkIsNoLongerRunningWhenSetReturns) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<bool> oldSinkGone{false};
    std::atomic<int> lateCalls{0};
    setLogSink([&](LogLevelType, const LogLocation&, const char*) {
        ++calls;
        if (oldSinkGone) ++lateCalls;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop) log_error("busy");
        });
    }
    // Wait (bounded) until the old sink is being called, then replace it.
    for (int k = 0; k < 1000000 && calls == 0; ++k) std::this_thread::yield();
    setLogSink([](LogLevelType, const LogLocation&, const char*) {});
    oldSinkGone = true;
    stop = true;
    for (std::thread& thread : threads) thread.join();
    setLogSink(nullptr);
    EXPECT_EQ(lateCalls, 0);
}

}  // namespace
