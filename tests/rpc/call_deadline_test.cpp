// The call's deadline on its own: what is left, which of two ends first, and limits too long
// to reach.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "rpc/CallDeadline.h"

namespace orvex {
namespace {

using Kind = CallDeadline::Kind;

// A limit of zero or below gives a deadline with no bound: it never passes, remainingMs hands back
// the caller's fallback (77 here) and clip leaves the asked wait (500) as it is.
TEST(CallDeadlineTest, NoLimitIsNoBound) {
    for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
        const CallDeadline none = CallDeadline::after(limit);
        EXPECT_FALSE(none.bounded());
        EXPECT_FALSE(none.passed());
        EXPECT_EQ(none.remainingMs(77), 77);
        EXPECT_EQ(none.clip(500), 500);
    }
}

// Right after creation the time left lies in (0, 100] ms, so a 500 ms wait is cut to at most 100
// while a 10 ms wait, which ends first, is kept. Once 120 ms have gone by, the time left and every
// clipped wait are 0, never negative.
TEST(CallDeadlineTest, TimeLeftAndClippedWaits) {
    const CallDeadline soon = CallDeadline::after(100);
    EXPECT_TRUE(soon.bounded());
    EXPECT_GT(soon.remainingMs(0), 0);
    EXPECT_LE(soon.remainingMs(0), 100);
    EXPECT_LE(soon.clip(500), 100);
    EXPECT_EQ(soon.clip(10), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_TRUE(soon.passed());
    EXPECT_EQ(soon.remainingMs(0), 0);
    EXPECT_EQ(soon.clip(500), 0);
}

// Both deadlines count from the same start, so only their limits decide: the 2000 ms operation
// ends before the 3000 ms login in either order. A default-constructed deadline has no bound and
// never wins over a bounded one, and two unbounded ones stay unbounded.
TEST(CallDeadlineTest, TheEarlierOfTwoEndsWins) {
    const auto start = CallDeadline::Clock::now();
    const CallDeadline login = CallDeadline::after(3000, Kind::Login, start);
    const CallDeadline call = CallDeadline::after(2000, Kind::Operation, start);
    EXPECT_EQ(login.earlier(call).kind(), Kind::Operation);
    EXPECT_EQ(call.earlier(login).kind(), Kind::Operation);
    EXPECT_EQ(login.earlier(CallDeadline()).kind(), Kind::Login);
    EXPECT_EQ(CallDeadline().earlier(login).limitMs(), 3000);
    EXPECT_FALSE(CallDeadline().earlier(CallDeadline()).bounded());
}

// A limit longer than any call (a caller's "forever") neither overflows nor passes.
TEST(CallDeadlineTest, AHugeLimitNeverPasses) {
    // The largest int64 count of milliseconds still yields a bounded deadline whose end lies more
    // than a year ahead; clip(500) is untouched because 500 ms ends first.
    const CallDeadline forever = CallDeadline::after(std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(forever.bounded());
    EXPECT_FALSE(forever.passed());
    EXPECT_GT(forever.end(), CallDeadline::Clock::now() + std::chrono::hours(24 * 365));
    EXPECT_EQ(forever.clip(500), 500);
}

// after() without a kind gives the operation text; each kind has its own wording, and each names
// the limit in ms.
TEST(CallDeadlineTest, TheTextSaysWhatPassed) {
    EXPECT_EQ(CallDeadline::after(2000).text(),
              "the call did not finish within its operation time-out of 2000 ms");
    EXPECT_EQ(CallDeadline::after(1000, Kind::Request).text(),
              "no reply within the request time-out of 1000 ms");
    EXPECT_EQ(CallDeadline::after(3000, Kind::Login).text(),
              "the login did not finish within 3000 ms");
}

}  // namespace
}  // namespace orvex
