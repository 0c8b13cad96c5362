#ifndef ORVEX_MODEL_MUTEX_H
#define ORVEX_MODEL_MUTEX_H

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

// Holds a Mutex for its scope, as std::unique_lock does; may be let go early (unlock) and
// waited on with a condition variable (wait releases and retakes the mutex, which the
// analysis need not see: the lock is held again when wait returns).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }

    template <class Predicate>
    void wait(std::condition_variable& condition, Predicate done) {
        condition.wait(lock_, done);
    }
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
        return condition.wait_until(lock_, deadline, done);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace orvex

#endif  // ORVEX_MODEL_MUTEX_H
