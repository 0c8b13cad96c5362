// expect: calling function 'sendHeld' requires holding mutex 'sendMu_' exclusively
// A batch writer's send made without its send slot: two sends could then call the session
// at once, which owns one caller slot.
#include "batch/BatchWriterImpl.h"

bool BatchWriter::Impl::sendTaken(Take take, Ledger& ledger) {
    sendHeld(take, ledger);
    return true;
}
