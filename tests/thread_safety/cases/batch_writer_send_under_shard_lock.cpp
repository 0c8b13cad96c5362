// expect: cannot call function 'sendHeld' while shard lock 'anyShard_' is held
// A batch writer's send made under a shard's lock: the shard's producers would wait for the
// whole send, network included.
#include "batch/BatchWriterImpl.h"

bool BatchWriter::Impl::sendTaken(Take take, Ledger& ledger) {
    orvex::batch::SlotHold slot(sendMu_, slotScope_, giveUpAt());
    if (!slot.held()) return false;
    orvex::batch::ShardLock lock(shards_[0].mu, anyShard_);
    sendHeld(take, ledger);
    return true;
}
