// expect: clean
// The control of batch_writer_field_unlocked: the same write under the shard's lock compiles.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::reclaimCredit() {
    for (Shard& shard : shards_) {
        orvex::batch::ShardLock lock(shard.mu, anyShard_);
        shard.credit = orvex::batch::Credit();
    }
}
