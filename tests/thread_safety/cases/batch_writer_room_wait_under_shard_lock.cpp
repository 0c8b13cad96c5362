// expect: cannot call function 'waitForRoom' while mutex 'anyShard_' is held
// A producer waiting for room under its shard's lock: the sender, which makes the room, could
// not take that shard's rows out.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::reclaimCredit() {
    Shard& shard = shards_[0];
    orvex::batch::ShardLock lock(shard.mu, anyShard_);
    waitForRoom(1, Clock::now());
}
