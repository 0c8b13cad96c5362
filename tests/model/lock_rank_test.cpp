// The lock order checked across calls: in debug and sanitizer builds every orvex::Mutex has
// its rank (model/LockRank.h), and a thread taking a lock of the same or a lower rank than
// one it holds aborts with both locks' names, whichever functions the two are taken in.
// Release builds compile the check out, and these tests skip there.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "Log.h"
#include "connection/ZoneId.h"
#include "model/Logging.h"
#include "model/Mutex.h"

namespace {

using orvex::LockRank;
using orvex::Mutex;
using orvex::MutexLock;

// Locks named and ranked as a connection's call lock and the session mutex.
struct SessionLocks {
    Mutex call{LockRank::ConnectionCall, "SessionConnection::callMutex_"};
    Mutex routes{LockRank::RoutingSession, "RoutingTable::sessionMutex"};
};

// A reconnect: the call lock held, it registers the connection under the session mutex.
void registerReconnected(SessionLocks& locks) { MutexLock routes(locks.routes); }
void reconnect(SessionLocks& locks) {
    MutexLock call(locks.call);
    registerReconnected(locks);
}

// The inversion: a route lookup that, under the session mutex, calls on a connection.
void callOnConnection(SessionLocks& locks) { MutexLock call(locks.call); }
void lookUpRoute(SessionLocks& locks) {
    MutexLock routes(locks.routes);
    callOnConnection(locks);
}

class LockRankTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!orvex::lock_ranks::kChecked) {
            GTEST_SKIP() << "lock ranks are compiled out of this build (NDEBUG, no sanitizer)";
        }
        // The child runs the test from its start: no thread of this process is forked.
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    }

    SessionLocks locks;
};

TEST_F(LockRankTest, InversionAcrossTwoFunctionsAbortsNamingBothLocks) {
    reconnect(locks);  // the written order passes, as often as it is taken
    reconnect(locks);
    EXPECT_DEATH(lookUpRoute(locks),
                 "lock order violated: taking \"SessionConnection::callMutex_\" \\(rank 60\\) "
                 "while holding \"RoutingTable::sessionMutex\" \\(rank 80\\)");
}

// Two of the library's own locks: a log sink runs under the sink's lock, the last of the
// order, and one that calls back into the library (here for the default zone id, under the
// zone lock) breaks the order, as the sink's contract in Log.h says it must not.
TEST_F(LockRankTest, LogSinkCallingIntoTheLibraryAborts) {
    EXPECT_DEATH(
        {
            setLogSink([](LogLevelType, const LogLocation&, const char*) {
                (void)orvex::systemDefaultZoneId();
            });
            log_error("a line");
        },
        "taking \"the time-zone lock\" \\(rank 130\\) while holding \"the log sink\"");
}

TEST_F(LockRankTest, SameLockTwiceAndSameRankTwiceAbort) {
    EXPECT_DEATH(
        {
            MutexLock call(locks.call);
            MutexLock again(locks.call);
        },
        "taking again \"SessionConnection::callMutex_\"");
    // Two connections' call locks at once: nothing orders them, so two threads taking them
    // in opposite orders would deadlock.
    Mutex otherCall{LockRank::ConnectionCall, "another SessionConnection::callMutex_"};
    EXPECT_DEATH(
        {
            MutexLock call(locks.call);
            MutexLock other(otherCall);
        },
        "taking \"another SessionConnection::callMutex_\" \\(rank 60\\) while holding "
        "\"SessionConnection::callMutex_\" \\(rank 60\\)");
}

// MutexLock::unlock takes the lock off the thread's record and lock() puts it back, so a
// lock let go for a while does not order what the thread takes meanwhile.
TEST_F(LockRankTest, UnlockAndRelockKeepTheRecord) {
    {
        MutexLock routes(locks.routes);
        routes.unlock();
        callOnConnection(locks);  // nothing held: any lock may be taken
        routes.lock();
        EXPECT_DEATH(callOnConnection(locks), "while holding \"RoutingTable::sessionMutex\"");
    }
    reconnect(locks);  // the scope's end let it go
    locks.routes.lock();
    locks.routes.unlock();
    callOnConnection(locks);
}

// A condition wait lets the mutex go and takes it back before it returns; the thread does
// nothing in between, so the lock stays on its record throughout.
TEST_F(LockRankTest, ConditionWaitKeepsTheLockOnTheRecord) {
    std::condition_variable never;
    {
        MutexLock routes(locks.routes);
        EXPECT_EQ(routes.waitFor(never, std::chrono::milliseconds(1)), std::cv_status::timeout);
        EXPECT_DEATH(callOnConnection(locks), "while holding \"RoutingTable::sessionMutex\"");
    }
    reconnect(locks);
}

TEST_F(LockRankTest, SharedHoldingCountsAsHolding) {
    orvex::SharedMutex sink{LockRank::LogSink, "the log sink"};
    {
        orvex::ReaderLock reading(sink);
        EXPECT_DEATH(callOnConnection(locks), "while holding \"the log sink\"");
    }
    {
        orvex::WriterLock writing(sink);
        EXPECT_DEATH(callOnConnection(locks), "while holding \"the log sink\"");
    }
    reconnect(locks);
}

// The record is per thread: a lock held by one thread orders nothing on another.
TEST_F(LockRankTest, EachThreadHasItsOwnRecord) {
    MutexLock routes(locks.routes);
    Mutex otherCall{LockRank::ConnectionCall, "another SessionConnection::callMutex_"};
    std::thread other([&] { MutexLock call(otherCall); });
    other.join();
}

}  // namespace
