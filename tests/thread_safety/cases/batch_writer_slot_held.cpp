// expect: clean
// The control of the send-slot cases: the slot taken by a SlotHold, and the send made under
// it, compiles.
#include "batch/BatchWriterImpl.h"

bool BatchWriter::Impl::sendTaken(Take take, Ledger& ledger) {
    orvex::batch::SlotHold slot(sendMu_, slotScope_, giveUpAt());
    if (!slot.held()) return false;
    sendHeld(take, ledger);
    return true;
}
