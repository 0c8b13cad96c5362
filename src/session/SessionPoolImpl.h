#ifndef ORVEX_SESSION_SESSION_POOL_IMPL_H
#define ORVEX_SESSION_SESSION_POOL_IMPL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "Session.h"
#include "SessionPool.h"
#include "model/Mutex.h"
#include "rpc/CallDeadline.h"
#include "session/SessionSettings.h"

// The state of a SessionPool and the steps that take sessions out and give them back.
//
// Locking: poolMutex guards idleSessions, the counts, closed and the closing side's queue
// and threads. A leaf in practice: no Session is created, opened, closed or destroyed while
// it is held (those talk to the servers), no release is run and no closer started under it
// (both are annotated), and it is taken under no lock but a batch writer's.
//
// The closing side: a dropped session (broken, or given back to a closed pool), the idle
// sessions at close(), and the node supplier of a failed opening may wait on the network
// when released (a close exchange, a node-list refresh in progress). They are queued and
// released by the closer threads, side by side: one closer per release queued or running,
// started on demand; a closer that finds nothing left ends, and is joined by the next start
// of closers, by close() or by the destructor. A session's close blocks its thread for up to
// its closing bound, so only a thread of its own lets every dropped session close within one
// bound; the number of closers is bounded by the releases pending, that is by maxSize (a
// dropped session keeps its place until its close has run) plus kSpareClosers for node
// suppliers. So no release is on a caller's time, a call still in flight after close()
// included, and close() waits about one session's closing bound however many sessions it
// drops. A dropped session's place is freed (and a waiter woken) only after its close has
// run.
class SessionPool::Impl {
public:
    Impl(orvex::SessionSettings settings, uint64_t maxSize);
    // Stops and joins the closers, after what was queued has run.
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
    // by the closing side.
    void putBack(std::shared_ptr<Session> session, bool broken) noexcept EXCLUDES(poolMutex);
    uint64_t activeCount() const EXCLUDES(poolMutex);
    // Hands the idle sessions to the closing side, all at once, then waits until every
    // release given to it (these and any queued before) has run.
    void close() EXCLUDES(poolMutex);

    // Closers beyond maxSize, for the node suppliers of failed openings. Releases beyond
    // maxSize + kSpareClosers wait for a closer to finish.
    static constexpr size_t kSpareClosers = 16;

    // Settings of the sessions made from now on. Changed by the pool's setters, which take
    // no lock: they run before the pool is shared between threads.
    orvex::SessionSettings settings;
    const uint64_t maxSize;
    int64_t waitToGetSessionTimeoutMs = orvex::kDefaultPoolWaitMs;

private:
    // One closer thread. `thread` is set, and `started` with it, by the thread that started
    // it; `done` by the closer itself as it ends. All under poolMutex.
    struct Closer {
        std::thread thread;
        bool started = false;
        bool done = false;
    };

    // A new opened session over `settings`, its opening within `call`.
    std::shared_ptr<Session> constructNewSession(const orvex::CallDeadline& call)
        EXCLUDES(poolMutex);
    // Queues `release` for the closing side, or runs it here when the closing side is
    // stopped or cannot take it.
    void releaseLater(std::function<void()> release) noexcept EXCLUDES(poolMutex);
    // A dropped session's release: closes it, then frees its place.
    void releaseDropped(std::shared_ptr<Session> session) noexcept EXCLUDES(poolMutex);
    // Runs one release and lets go of what it holds. Never under poolMutex: a release closes
    // a session or a node supplier, which talk to the servers.
    void runRelease(std::function<void()>& release) noexcept EXCLUDES(poolMutex);
    // Runs the next queued release; false when none is queued.
    bool runNextRelease() noexcept EXCLUDES(poolMutex);
    // Starts closers until one runs per release queued or running (at most
    // maxSize + kSpareClosers), after joining those that ended; false when no closer runs
    // and none could start.
    bool addClosers() noexcept EXCLUDES(poolMutex);
    // A new closer thread in `self` (already among `closers`), or none when the system has
    // no thread to give. Started outside poolMutex: the new thread's first step is to take it.
    std::thread startCloser(std::list<Closer>::iterator self) noexcept EXCLUDES(poolMutex);
    // Runs what is queued, then marks `self` done and ends.
    void closingLoop(std::list<Closer>::iterator self) noexcept EXCLUDES(poolMutex);
    // Moves the closers that ended into `ended`, to be joined outside poolMutex.
    void takeEndedClosers(std::list<Closer>& ended) REQUIRES(poolMutex);
    static void joinClosers(std::list<Closer>& ended) noexcept;
    // Lets the closers finish what is queued, then joins them; later releases run on the
    // thread that gives them up.
    void stopClosers() EXCLUDES(poolMutex);

    mutable orvex::Mutex poolMutex{orvex::LockRank::Pool, "SessionPool::poolMutex"};
    std::condition_variable sessionAvailable;
    std::deque<std::shared_ptr<Session>> idleSessions GUARDED_BY(poolMutex);
    // Sessions that exist or are being created or closed: at most maxSize.
    uint64_t createdCount GUARDED_BY(poolMutex) = 0;
    // Of createdCount, the dropped sessions not yet closed (no longer in use).
    uint64_t closingCount GUARDED_BY(poolMutex) = 0;
    bool closed GUARDED_BY(poolMutex) = false;

    std::condition_variable allReleased;  // pendingReleases reached 0
    std::condition_variable closerEnded;  // closersActive went down
    std::deque<std::function<void()>> toRelease GUARDED_BY(poolMutex);
    // Releases queued or running on a closer.
    size_t pendingReleases GUARDED_BY(poolMutex) = 0;
    bool closingStopped GUARDED_BY(poolMutex) = false;
    // Every closer started and not yet joined, ended ones included.
    std::list<Closer> closers GUARDED_BY(poolMutex);
    // Closers reserved or running and not yet ended.
    size_t closersActive GUARDED_BY(poolMutex) = 0;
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
    // The most sessions the pool holds at once.
    static uint64_t maxSize(const SessionPool& pool);
};

#endif  // ORVEX_SESSION_SESSION_POOL_IMPL_H
