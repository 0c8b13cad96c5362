#ifndef ORVEX_SESSION_SESSION_POOL_IMPL_H
#define ORVEX_SESSION_SESSION_POOL_IMPL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>

#include "Session.h"
#include "SessionPool.h"
#include "model/Mutex.h"
#include "session/SessionSettings.h"

// The state of a SessionPool and the steps that take sessions out and give them back.
//
// Locking: poolMutex guards idleSessions, createdCount and closed. No Session is created,
// opened, closed or destroyed while it is held (those talk to the servers), so it is taken
// before no other lock of the library.
class SessionPool::Impl {
public:
    Impl(orvex::SessionSettings settings, uint64_t maxSize);

    // An idle session, a new one while fewer than maxSize exist, or one given back before
    // the deadline. timeoutMs not positive: waitToGetSessionTimeoutMs; that not positive:
    // no limit.
    std::shared_ptr<Session> acquire(int64_t timeoutMs) EXCLUDES(poolMutex);
    // Never raises; called from destructors.
    void putBack(std::shared_ptr<Session> session, bool broken) noexcept EXCLUDES(poolMutex);
    uint64_t activeCount() const EXCLUDES(poolMutex);
    void close() EXCLUDES(poolMutex);

    // Settings of the sessions made from now on. Changed by the pool's setters, which take
    // no lock: they run before the pool is shared between threads.
    orvex::SessionSettings settings;
    const uint64_t maxSize;
    int64_t waitToGetSessionTimeoutMs = orvex::kDefaultPoolWaitMs;

private:
    // A new opened session over `settings`.
    std::shared_ptr<Session> constructNewSession() const EXCLUDES(poolMutex);

    mutable orvex::Mutex poolMutex{orvex::LockRank::Pool, "SessionPool::poolMutex"};
    std::condition_variable sessionAvailable;
    std::deque<std::shared_ptr<Session>> idleSessions GUARDED_BY(poolMutex);
    uint64_t createdCount GUARDED_BY(poolMutex) = 0;
    bool closed GUARDED_BY(poolMutex) = false;
};

#endif  // ORVEX_SESSION_SESSION_POOL_IMPL_H
