// expect: reading variable 'buffered_' requires holding mutex 'mu_'
// A count under its lock, read by a getter that does not take it, on the library's Mutex:
// the unguarded read fails.
#include <cstddef>

#include "model/Mutex.h"

class Buffer {
public:
    size_t bufferedRows() const { return buffered_; }

private:
    mutable orvex::Mutex mu_{orvex::LockRank::BatchShard, "Buffer::mu_"};
    size_t buffered_ GUARDED_BY(mu_) = 0;
};

size_t rows(const Buffer& buffer) { return buffer.bufferedRows(); }
