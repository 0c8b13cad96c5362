// expect: clean
// The control of batch_writer_field_unlocked: the same write under the slot's lock compiles.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::releaseSlot() {
    orvex::MutexLock lock(slotMu_);
    sending_ = false;
}
