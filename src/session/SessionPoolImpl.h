#ifndef ORVEX_SESSION_SESSION_POOL_IMPL_H
#define ORVEX_SESSION_SESSION_POOL_IMPL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Session.h"
#include "SessionPool.h"
#include "session/SessionSettings.h"

// The state of a SessionPool and the steps that take sessions out and give them back.
//
// Locking: poolMutex guards idleSessions, createdCount and closed. No Session is created,
// opened, closed or destroyed while it is held (those talk to the servers).
class SessionPool::Impl {
public:
    Impl(orvex::SessionSettings settings, uint64_t maxSize);

    // An idle session, a new one while fewer than maxSize exist, or one given back before
    // the deadline. timeoutMs not positive: waitToGetSessionTimeoutMs; that not positive:
    // no limit. REQUIRES: poolMutex not held.
    std::shared_ptr<Session> acquire(int64_t timeoutMs);
    // Never raises; called from destructors. REQUIRES: poolMutex not held.
    void putBack(std::shared_ptr<Session> session, bool broken) noexcept;
    uint64_t activeCount() const;
    void close();

    // Settings of the sessions made from now on. Changed by the pool's setters, which take
    // no lock: they run before the pool is shared between threads.
    orvex::SessionSettings settings;
    const uint64_t maxSize;
    int64_t waitToGetSessionTimeoutMs = orvex::kDefaultPoolWaitMs;

private:
    // A new opened session over `settings`.
    std::shared_ptr<Session> constructNewSession() const;

    mutable std::mutex poolMutex;
    std::condition_variable sessionAvailable;
    std::deque<std::shared_ptr<Session>> idleSessions;  // GUARDED_BY(poolMutex)
    uint64_t createdCount = 0;                          // GUARDED_BY(poolMutex)
    bool closed = false;                                // GUARDED_BY(poolMutex)
};

#endif  // ORVEX_SESSION_SESSION_POOL_IMPL_H
