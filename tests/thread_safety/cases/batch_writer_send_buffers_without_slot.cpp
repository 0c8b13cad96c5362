// expect: calling function 'sendBuffers' requires holding slot scope 'slot' exclusively
// Buffers sent without proof of the writer's send slot: two sends could then call the
// session at once, which owns one caller slot.
#include "batch/Sender.h"

void sendUnheld(std::vector<std::unique_ptr<orvex::batch::RowBuffer>>& buffers,
                orvex::batch::TabletSink& sink, orvex::batch::SendLedger& ledger,
                orvex::batch::SlotScope& slot) {
    orvex::batch::sendBuffers(buffers, sink, 1, ledger, slot);
}
