// expect: clean
// A condition wait written as a loop around MutexLock::waitUntil: the predicate reads the
// guarded fields under the lock, as the analysis checks.
#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "model/Mutex.h"

class Buffer {
public:
    bool waitForRoom(size_t limit, std::chrono::steady_clock::time_point deadline) {
        orvex::MutexLock lock(mu_);
        while (buffered_ >= limit) {
            if (lock.waitUntil(room_, deadline) == std::cv_status::timeout) return false;
        }
        ++buffered_;
        return true;
    }

private:
    orvex::Mutex mu_{orvex::LockRank::BatchShard, "Buffer::mu_"};
    std::condition_variable room_;
    size_t buffered_ GUARDED_BY(mu_) = 0;
};
