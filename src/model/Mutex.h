#ifndef ORVEX_MODEL_MUTEX_H
#define ORVEX_MODEL_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "model/ThreadAnnotations.h"

namespace orvex {

// A std::mutex the thread-safety analysis knows as a capability (libstdc++'s is not
// annotated).
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::unique_lock does: may be let go and taken again, and
// waited on with a condition variable (a wait lets the mutex go and takes it again before
// it returns, which the analysis need not see). Predicates of a wait are written as loops
// around it, so that the analysis checks what they read under the lock.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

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
    std::unique_lock<std::mutex> lock_;
};

}  // namespace orvex

#endif  // ORVEX_MODEL_MUTEX_H
