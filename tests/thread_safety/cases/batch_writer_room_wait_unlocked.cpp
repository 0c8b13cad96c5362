// expect: clean
// The control of the batch writer's lock rules: the shard's lock let go before waiting for
// room, and the error callback run after the closing lock is let go, compile.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::reclaimCredit() {
    Shard& shard = shards_[0];
    {
        orvex::batch::ShardLock lock(shard.mu, anyShard_);
        shard.credit = orvex::batch::Credit();
    }
    waitForRoom(1, Clock::now());
}

void BatchWriter::Impl::close() {
    {
        orvex::MutexLock closing(closeMu_);
    }
    callBack({});
}
