#ifndef ORVEX_MODEL_MUTEX_H
#define ORVEX_MODEL_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "model/LockRank.h"
#include "model/ThreadAnnotations.h"

// Rank checking (model/LockRank.h): on in debug builds and, through the build (CMake defines
// ORVEX_LOCK_RANKS=1 with ORVEX_SANITIZE), in sanitizer builds; off otherwise, where a lock
// is a bare std::mutex and its rank and name are not even stored. One value for the whole
// build: the layout of the lock classes depends on it.
#ifndef ORVEX_LOCK_RANKS
#ifdef NDEBUG
#define ORVEX_LOCK_RANKS 0
#else
#define ORVEX_LOCK_RANKS 1
#endif
#endif

namespace orvex {

namespace lock_ranks {

#if ORVEX_LOCK_RANKS
// This thread's record of the locks it holds. acquiring() is called before a lock is waited
// for: when the thread holds a lock of the same or a higher rank (that lock itself
// included), it writes both locks' names and ranks to standard error and aborts, instead of
// risking the deadlock. released() drops the lock from the record. A condition wait leaves
// the record alone: the thread does nothing else until it holds the lock again.
void acquiring(const void* lock, LockRank rank, const char* name);
void released(const void* lock);
#endif

// Whether acquisitions are checked in this build.
constexpr bool kChecked = ORVEX_LOCK_RANKS != 0;

// The rank record of one lock, shared by the lock classes below: notes each acquisition
// and release in this thread's record where ranks are checked, and is empty elsewhere.
class RankedLock {
protected:
#if ORVEX_LOCK_RANKS
    RankedLock(LockRank rank, const char* name) : rank_(rank), name_(name) {}
    void noteAcquiring() const { acquiring(this, rank_, name_); }
    void noteReleased() const { released(this); }

private:
    const LockRank rank_;
    const char* const name_;
#else
    RankedLock(LockRank, const char*) {}
    void noteAcquiring() const {}
    void noteReleased() const {}
#endif
};

}  // namespace lock_ranks

// A std::mutex the thread-safety analysis knows as a capability (libstdc++'s is not
// annotated), with its place in the lock order. `name` (a literal: it is kept, not copied)
// names the lock in a rank failure, e.g. "RoutingTable::sessionMutex".
class CAPABILITY("mutex") Mutex : private lock_ranks::RankedLock {
public:
    Mutex(LockRank rank, const char* name) : RankedLock(rank, name) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() {
        noteAcquiring();
        mutex_.lock();
    }
    void unlock() RELEASE() {
        mutex_.unlock();
        noteReleased();
    }

private:
    friend class MutexLock;

    std::mutex mutex_;
};

// A lock held across long work (a whole send) and waited for with a deadline, with its place
// in the lock order: the rank check sees it like any Mutex. Built from a mutex held only for
// its flag and a condition, not std::timed_mutex, whose timed wait the thread sanitizer does
// not follow.
class CAPABILITY("mutex") TimedMutex : private lock_ranks::RankedLock {
public:
    TimedMutex(LockRank rank, const char* name) : RankedLock(rank, name) {}
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() ACQUIRE() {
        noteAcquiring();
        std::unique_lock<std::mutex> lock(mutex_);
        while (held_) free_.wait(lock);
        held_ = true;
    }
    // Waits until `deadline` at most; false, holding nothing, when it did not come by then.
    template <class Clock, class Duration>
    bool tryLockUntil(const std::chrono::time_point<Clock, Duration>& deadline)
        TRY_ACQUIRE(true) {
        noteAcquiring();
        std::unique_lock<std::mutex> lock(mutex_);
        while (held_) {
            if (free_.wait_until(lock, deadline) == std::cv_status::timeout && held_) {
                lock.unlock();
                noteReleased();
                return false;
            }
        }
        held_ = true;
        return true;
    }
    void unlock() RELEASE() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        free_.notify_one();
        noteReleased();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;  // guarded by mutex_
};

// Holds a Mutex for its scope, as std::unique_lock does: may be let go and taken again, and
// waited on with a condition variable (a wait lets the mutex go and takes it again before
// it returns, which the analysis need not see). Predicates of a wait are written as loops
// around it, so that the analysis checks what they read under the lock.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex), lock_(mutex.mutex_, std::defer_lock) {
        mutex_.noteAcquiring();
        lock_.lock();
    }
    ~MutexLock() RELEASE() {
        if (lock_.owns_lock()) {
            lock_.unlock();
            mutex_.noteReleased();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.noteAcquiring();
        lock_.lock();
    }
    void unlock() RELEASE() {
        lock_.unlock();
        mutex_.noteReleased();
    }

    // REQUIRES: held.
    void wait(std::condition_variable& condition) { condition.wait(lock_); }
    template <class Clock, class Duration>
    std::cv_status waitUntil(std::condition_variable& condition,
                             const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline);
    }
    template <class Rep, class Period>
    std::cv_status waitFor(std::condition_variable& condition,
                           const std::chrono::duration<Rep, Period>& timeout) {
        return condition.wait_for(lock_, timeout);
    }

private:
    Mutex& mutex_;
    std::unique_lock<std::mutex> lock_;
};

// A reader-writer lock with a rank: readers share it, a writer holds it alone. A thread
// holding it in either mode counts as holding its rank.
class CAPABILITY("mutex") SharedMutex : private lock_ranks::RankedLock {
public:
    SharedMutex(LockRank rank, const char* name) : RankedLock(rank, name) {}
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() {
        noteAcquiring();
        mutex_.lock();
    }
    void unlock() RELEASE() {
        mutex_.unlock();
        noteReleased();
    }
    void lockShared() ACQUIRE_SHARED() {
        noteAcquiring();
        mutex_.lock_shared();
    }
    void unlockShared() RELEASE_SHARED() {
        mutex_.unlock_shared();
        noteReleased();
    }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lockShared();
    }
    ~ReaderLock() RELEASE() { mutex_.unlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace orvex

#endif  // ORVEX_MODEL_MUTEX_H
