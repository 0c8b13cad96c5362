#ifndef ORVEX_SESSION_SESSION_POOL_IMPL_H
#define ORVEX_SESSION_SESSION_POOL_IMPL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "Session.h"
#include "SessionPool.h"
#include "model/Mutex.h"
#include "rpc/CallDeadline.h"
#include "session/SessionSettings.h"

// The state of a SessionPool and the steps that take sessions out and give them back.
//
// Locking: poolMutex guards idleSessions, createdCount, closingCount, closed and the
// closing thread's queue. No Session is created, opened, closed or destroyed while it is held (those talk to
// the servers), so it is taken before no other lock of the library.
//
// Closing off the caller's time: a dropped session (broken, or given back to a closed pool)
// and the node supplier of a failed opening may wait on the network when released (a close
// exchange, a node-list refresh in progress). They are released by the pool's closing
// thread, started on first use and joined by close(); once close() has stopped it they are
// released on the thread that gives them up. A dropped session's place is freed (and a
// waiter woken) only after it is closed, so the server never sees it beside the session
// that replaces it.
class SessionPool::Impl {
public:
    Impl(orvex::SessionSettings settings, uint64_t maxSize);
    // Joins the closing thread when close() has not.
    ~Impl();

    // An idle session, a new one while fewer than maxSize exist, or one given back before
    // the deadline. timeoutMs not positive: waitToGetSessionTimeoutMs; that not positive:
    // no limit. With `call` given, the deadline of the call the session is taken for is
    // `callLimitMs` (not positive: none) from the moment a session or a place for one is
    // had, or *call as given when that ends first; it is stored in *call, and a new session's
    // opening (node discovery included) ends within it.
    std::shared_ptr<Session> acquire(int64_t timeoutMs, orvex::CallDeadline* call = nullptr,
                                     int64_t callLimitMs = 0) EXCLUDES(poolMutex);
    // Never raises; called from destructors. Returns at once: a dropped session is closed
    // by the closing thread.
    void putBack(std::shared_ptr<Session> session, bool broken) noexcept EXCLUDES(poolMutex);
    uint64_t activeCount() const EXCLUDES(poolMutex);
    // Closes the idle sessions on this thread, then waits for the closing thread to finish
    // what it was given.
    void close() EXCLUDES(poolMutex);

    // Settings of the sessions made from now on. Changed by the pool's setters, which take
    // no lock: they run before the pool is shared between threads.
    orvex::SessionSettings settings;
    const uint64_t maxSize;
    int64_t waitToGetSessionTimeoutMs = orvex::kDefaultPoolWaitMs;

private:
    // A new opened session over `settings`, its opening within `call`.
    std::shared_ptr<Session> constructNewSession(const orvex::CallDeadline& call)
        EXCLUDES(poolMutex);
    // Runs `release` on the closing thread, or here when it is stopped or cannot start.
    void releaseLater(std::function<void()> release) noexcept EXCLUDES(poolMutex);
    // A dropped session's release: closes it, then frees its place.
    void releaseDropped(std::shared_ptr<Session> session) noexcept EXCLUDES(poolMutex);
    void closingLoop() EXCLUDES(poolMutex);
    void stopClosingThread() EXCLUDES(poolMutex);

    mutable orvex::Mutex poolMutex{orvex::LockRank::Pool, "SessionPool::poolMutex"};
    std::condition_variable sessionAvailable;
    std::deque<std::shared_ptr<Session>> idleSessions GUARDED_BY(poolMutex);
    // Sessions that exist or are being created or closed: at most maxSize.
    uint64_t createdCount GUARDED_BY(poolMutex) = 0;
    // Of createdCount, the dropped sessions not yet closed (no longer in use).
    uint64_t closingCount GUARDED_BY(poolMutex) = 0;
    bool closed GUARDED_BY(poolMutex) = false;

    std::condition_variable releaseQueued;
    std::deque<std::function<void()>> toRelease GUARDED_BY(poolMutex);
    bool closingStopped GUARDED_BY(poolMutex) = false;
    std::thread closingThread;  // started under poolMutex; joined by stopClosingThread
};

// The library's own way into a pool (the pool's calls, the batch writer): sessions taken
// for a call with a deadline.
class SessionPoolAccess {
public:
    // Waits up to `waitMs` (not positive: the pool's wait) for a session; a new session's
    // opening ends within `opening`.
    static PooledSession takeWithin(SessionPool& pool, int64_t waitMs,
                                    const orvex::CallDeadline& opening);
    // A session for one call of the pool itself, and in `call` that call's deadline: the
    // pool's operation time-out from the moment a session or a place for one was had, so
    // that an opening counts within it.
    static PooledSession takeForCall(SessionPool& pool, orvex::CallDeadline& call);
};

#endif  // ORVEX_SESSION_SESSION_POOL_IMPL_H
