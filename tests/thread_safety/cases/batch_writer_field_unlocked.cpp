// expect: writing variable 'credit' requires holding mutex 'shard.mu' exclusively
// A shard's unused room of the batch writer taken back without the shard's lock: a producer
// of the shard could spend it at the same time.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::reclaimCredit() {
    for (Shard& shard : shards_) shard.credit = orvex::batch::Credit();
}
