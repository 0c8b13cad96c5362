// expect: writing variable 'sending_' requires holding mutex 'slotMu_' exclusively
// The batch writer's send slot written without its lock: another sender could take the slot
// at the same time.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::releaseSlot() { sending_ = false; }
