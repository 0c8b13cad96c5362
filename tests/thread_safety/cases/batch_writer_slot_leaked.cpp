// expect: calling function 'sendHeld' requires holding mutex 'slotScope_' exclusively
// The send slot taken by hand and let go only on the way out of a send that ended: a send
// that raised would return with the slot held, and every later send and close() would wait
// for it. A send needs the slot held by a SlotHold, which lets go on every way out.
#include "batch/BatchWriterImpl.h"

bool BatchWriter::Impl::sendTaken(Take take, Ledger& ledger) {
    if (!sendMu_.tryLockUntil(giveUpAt())) return false;
    sendHeld(take, ledger);
    sendMu_.unlock();
    return true;
}
