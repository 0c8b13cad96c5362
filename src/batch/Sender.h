#ifndef ORVEX_BATCH_SENDER_H
#define ORVEX_BATCH_SENDER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "BatchWriter.h"
#include "batch/RowBuffer.h"
#include "batch/TabletSink.h"
#include "model/ThreadAnnotations.h"

namespace orvex {
namespace batch {

// Held, for the analysis only, while a send may run: under the writer's send slot (a
// SlotHold, batch/BatchWriterImpl.h), or once close()'s deadline has passed, when every
// call's deadline has passed too and a send only hands its rows back. sendBuffers() takes it
// as proof.
class CAPABILITY("slot scope") SlotScope {};

// What a send tells the writer as it goes, so that the writer's count of what it holds
// follows the tablets actually made, and what it is told to keep. Called from the sending
// thread only (calls on the wire report nothing themselves); implementations take no lock
// the sending thread holds: the writer's close() holds its closing lock across its own send,
// which they never take.
class SendLedger {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~SendLedger() = default;

    // The deadline of a call that starts now; max: none. A call whose deadline has passed is
    // not sent: its rows are handed back.
    virtual Clock::time_point callEnd() = 0;
    // Once its deadline has passed, until when rows are still handed back as tablets; past
    // it they are only counted, so that giving up takes no time proportional to the rows.
    virtual Clock::time_point handBackUntil() = 0;
    // Tablets and requests of `bytes` are made (`made`) or freed (not `made`).
    virtual void inFlight(size_t bytes, bool made) = 0;
    // What the send reserve (`callMemory`) leaves beside the calls in flight and the kept
    // tablets, told by the send that owns the reserve whenever it changes (0 by a send that
    // does not own it): the writer keeps the store blocks of sent buffers within it.
    virtual void reserveLeft(size_t /*bytes*/) {}
    // Every tablet of buffers of `rows` rows counted as `bytes` held has been sent or handed
    // back: their room is free.
    virtual void done(size_t rows, size_t bytes) = 0;
    // Takes room to hold failed tablets of `bytes` until they are raised; false when the
    // bound has none, and they are handed back counted only.
    virtual bool keep(size_t bytes) = 0;
    // A failure; `keptBytes`: the room keep() took for its tablets (0: none kept), to be
    // given back when it is raised. Its tablets are in `failure`, or still encoded in
    // `encoded` (empty otherwise), to be made when it is raised (batch/HeldFailure.h). May
    // raise only out of memory.
    virtual void failed(BatchWriteFailure failure, size_t keptBytes,
                        std::vector<EncodedTablet> encoded) = 0;
    // Appends to `buffers` rows the send may take on, counted as sending: asked once the
    // send's buffers are all cut, while its calls are on the wire, so that its last call is
    // not a small one followed by a gap. Raises nothing; what it appended is the send's even
    // when it ran out of memory. None by default.
    virtual void more(std::vector<std::unique_ptr<RowBuffer>>& /*buffers*/) {}
};

// Sends the buffers through `sink`, in order, in calls of about kCallTarget request bytes
// (never more than kRequestLimit) whatever the count of their tablets, whose tablets and
// requests in memory take at most `callMemory` together with the calls on the wire and the
// one being made (a call of one large tablet may pass it alone): a buffer too large for one
// tablet is cut into several, which may share a call. Up to sink.callsInFlight() calls are on
// the wire at once, each sent on a thread of its own while the next call's tablets are made
// on this one; each buffer is freed once its last tablet is made and that tablet's call has
// gone out (its room stays held until the call ends), and encoded tablets whose call ended
// go back to sink.kept(). Outcomes are reported in call order: a call's losses go
// to ledger.failed(), and only then are its rows done (ledger.done()). Every row ends in
// ledger.done(), sent or reported to ledger.failed(); out of memory, the rows not yet
// reported (of calls not answered or not made, and losses not yet recorded) are reported
// counted only, never rows a node was known to store. When its buffers are all cut, it asks
// ledger.more() for rows to take on, and sends them as its own. Raises nothing; returns only
// once no call of the send is on the wire. `slot`: the proof that this is the writer's one send.
// Buffers given up once close()'s time is up (and those left when memory ran out) stay in
// `buffers`, their room already done: freeing a hundred thousand small buffers takes a tenth
// of a second or more, which the caller spends where it delays no one.
void sendBuffers(std::vector<std::unique_ptr<RowBuffer>>& buffers, TabletSink& sink,
                 size_t callMemory, SendLedger& ledger, SlotScope& slot) REQUIRES(slot);

// What sendBuffers() does once the time to hand rows back (ledger.handBackUntil()) is up,
// without its pass over the buffers to count them first: every row is reported lost, counted
// only, with its buffer's key, and done; the buffers stay in `buffers` for the caller to free.
// Raises nothing.
void giveUpBuffers(std::vector<std::unique_ptr<RowBuffer>>& buffers, SendLedger& ledger,
                   SlotScope& slot) REQUIRES(slot);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_SENDER_H
