#include "batch/Sender.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include "Exceptions.h"
#include "Tablet.h"
#include "batch/Failures.h"
#include "batch/HeldBytes.h"
#include "batch/PieceEncoding.h"
#include "batch/RequestSize.h"
#include "batch/RowCut.h"
#include "rpc/ResettingFramedTransport.h"

namespace orvex {
namespace batch {

namespace {

using Buffers = std::vector<std::unique_ptr<RowBuffer>>;
using Clock = std::chrono::steady_clock;

// A request's bytes beyond its tablets: message header, session id, list headers, flags.
constexpr size_t kCallFixed = 256;

// The most tablets a call holds. Small tablets cost the session per tablet, not per byte: a
// call of a few hundred keeps its entries and request in cache while it is encoded and
// sent, where a call of thousands spills them.
constexpr size_t kCallTablets = 512;

// The least a piece aims at, however small the bound: a row is sent whole whatever its size.
constexpr size_t kSmallestTarget = 4096;

// The pieces of one call, and what they hold, known before their tablets are made.
struct Call {
    std::vector<size_t> pieces;
    size_t rows = 0;
    std::vector<std::string> keys;
    size_t memory = 0;  // its entries (and a table's tablets) and the transport's copy
    // Rows and held bytes of the buffers whose last piece goes in this call.
    size_t doneRows = 0;
    size_t doneBytes = 0;
};

// Everything a send works through: the buffers, their pieces, how many pieces of each buffer
// are still to be made, and whether they are made into tablets (tables) or encoded.
struct Work {
    Buffers& buffers;
    std::vector<Piece> pieces;
    std::vector<size_t> unmade;
    bool tablets;
};

// What the transport copies of a piece's request entry as it sends it: a write shorter than
// MIN_REFERENCED_WRITE goes into its write buffer, which grows by doubling (twice those bytes
// at most); a longer one is sent from the entry itself.
size_t transportCopy(const RowBuffer& buffer, const Piece& piece) {
    constexpr size_t kReferenced = orvex::ResettingFramedTransport::MIN_REFERENCED_WRITE;
    const Columns& columns = *buffer.columns();
    size_t small = kTabletFixed + buffer.key().size() + piece.columns.size() * kColumnFixed;
    for (uint32_t c : piece.columns) small += columns[c].name.size();
    const size_t times = 8 * (piece.to - piece.from);
    const size_t values = piece.bytes > small + times ? piece.bytes - small - times : 0;
    if (times < kReferenced) small += times;
    if (values < kReferenced) small += values;
    return 2 * small;
}

// What a piece takes while its call is in flight: its encoding (and, for a table, the tablet
// it is encoded from), and the transport's copy of it.
size_t pieceMemory(const Work& work, const RowBuffer& buffer, const Piece& piece) {
    const size_t made = work.tablets ? buffer.tabletMemory(piece) : encodedOverhead(piece);
    return made + piece.bytes + transportCopy(buffer, piece);
}

// Packs the pieces of the buffers [first, last) into calls.
std::vector<Call> packCalls(Work& work, size_t first, size_t last, size_t callMemory) {
    std::vector<Call> calls;
    size_t bytes = 0;
    std::vector<size_t> lastCall(last - first, 0);
    for (size_t p = 0; p < work.pieces.size(); ++p) {
        const Piece& piece = work.pieces[p];
        const RowBuffer& buffer = *work.buffers[piece.buffer];
        const std::string& key = buffer.key();
        const size_t memory = pieceMemory(work, buffer, piece);
        if (calls.empty() || bytes + piece.bytes > kCallTarget ||
            calls.back().pieces.size() >= kCallTablets ||
            calls.back().memory + memory > callMemory) {
            calls.emplace_back();
            bytes = kCallFixed;
        }
        Call& call = calls.back();
        bytes += piece.bytes;
        call.pieces.push_back(p);
        call.rows += piece.to - piece.from;
        call.keys.push_back(key);
        call.memory += memory;
        lastCall[piece.buffer - first] = calls.size() - 1;
    }
    for (size_t b = first; b < last; ++b) {
        if (!work.buffers[b]) continue;
        calls[lastCall[b - first]].doneRows += work.buffers[b]->rows();
        calls[lastCall[b - first]].doneBytes += work.buffers[b]->heldBytes();
    }
    return calls;
}

// Counts the call's pieces as made, freeing each buffer whose pieces all are.
void markMade(Work& work, size_t piece) {
    const size_t b = work.pieces[piece].buffer;
    if (--work.unmade[b] == 0) work.buffers[b].reset();
}

// Makes the call's tablets, or encodes them, freeing each buffer once its pieces all are.
CallTablets makeCall(Work& work, const Call& call) {
    CallTablets made;
    if (work.tablets) {
        made.tablets.reserve(call.pieces.size());
    } else {
        made.encoded.reserve(call.pieces.size());
    }
    EncodeScratch scratch;
    for (size_t p : call.pieces) {
        const Piece& piece = work.pieces[p];
        const RowBuffer& buffer = *work.buffers[piece.buffer];
        if (work.tablets) {
            made.tablets.push_back(buffer.makeTablet(piece));
        } else {
            made.encoded.emplace_back();
            encodePiece(buffer.stored(), buffer.sendOrder(), piece, made.encoded.back(), scratch);
        }
        markMade(work, p);
    }
    return made;
}

// A call made on another thread; of this file's own type, so that the future's code stays
// out of the library's exports.
struct Made {
    CallTablets call;
};

// A call of more tablets than this has its tablets made on the sending thread: many small
// tablets made on one thread and freed on another cost the allocator more than the overlap
// saves.
constexpr size_t kMadeAheadTablets = 256;

// Starts making a call's tablets on a thread of its own; made at once, on this thread, when
// no thread can be started.
std::future<Made> makeAhead(Work& work, const Call& call) {
    try {
        return std::async(std::launch::async,
                          [&work, &call] { return Made{makeCall(work, call)}; });
    } catch (const std::system_error&) {
        std::promise<Made> made;
        try {
            made.set_value(Made{makeCall(work, call)});
        } catch (...) {
            made.set_exception(std::current_exception());
        }
        return made.get_future();
    }
}

std::exception_ptr outOfTime() {
    return std::make_exception_ptr(
        OrvexException("BatchWriter: closeTimeoutMs passed before these rows were sent"));
}

// Hands a failure to the ledger, its tablets kept only when the bound has room for them.
void settle(BatchWriteFailure failure, SendLedger& ledger) {
    size_t kept = 0;
    if (!failure.tablets.empty()) {
        const size_t bytes = heldBytes(failure);
        if (ledger.keep(bytes)) {
            kept = bytes;
        } else {
            std::vector<Tablet>().swap(failure.tablets);
        }
    }
    ledger.failed(std::move(failure), kept, {});
}

// Hands a call's loss to the ledger. Lost encoded tablets are kept only once the bound has
// room for the tablets they become: what a failure keeps is counted before it is made.
void settle(CallLoss loss, CallTablets& call, SendLedger& ledger) {
    const std::exception_ptr cause = refusalWithCodes(loss.cause);
    if (loss.encoded.empty()) {
        settle(failureOf(cause, std::move(loss.tablets)), ledger);
        return;
    }
    size_t bytes = 0;
    size_t rows = 0;
    std::vector<std::string> keys;
    for (size_t k : loss.encoded) {
        const EncodedTablet& encoded = call.encoded[k];
        bytes += heldBytes(encoded);
        rows += static_cast<size_t>(encoded.rows);
        keys.push_back(encoded.device);
    }
    if (!ledger.keep(bytes)) {
        ledger.failed(countedFailure(cause, rows, keys), 0, {});
        return;
    }
    // Kept encoded: the tablets are made when the failure is raised (batch/HeldFailure.h).
    std::vector<EncodedTablet> kept;
    kept.reserve(loss.encoded.size());
    for (size_t k : loss.encoded) kept.push_back(std::move(call.encoded[k]));
    ledger.failed(countedFailure(cause, rows, keys), bytes, std::move(kept));
}

// The rows and bytes a send has not yet reported done, and its tablets counted in flight.
struct Outstanding {
    size_t rows = 0;
    size_t bytes = 0;
    size_t inFlight = 0;
};

// Reports the buffers from `first` on lost without cutting them: close()'s time is up.
void giveUpRest(Work& work, size_t first, SendLedger& ledger, Outstanding& left) {
    size_t rows = 0, bytes = 0;
    std::vector<std::string> keys;
    for (size_t b = first; b < work.buffers.size(); ++b) {
        rows += work.buffers[b]->rows();
        bytes += work.buffers[b]->heldBytes();
        keys.push_back(work.buffers[b]->key());
        work.buffers[b].reset();
    }
    ledger.failed(countedFailure(outOfTime(), rows, keys), 0, {});
    ledger.done(rows, bytes);
    left.rows -= rows;
    left.bytes -= bytes;
}

// Sends the calls of one window of pieces.
void sendWindow(Work& work, const std::vector<Call>& calls, TabletSink& sink, size_t callMemory,
                SendLedger& ledger, Outstanding& left);

// Cuts the buffers a window at a time, a window being a few calls' worth of pieces, and
// sends each before cutting the next: what the cut makes stays small, and rows a closing
// send gives up past its time are never cut.
void sendCalls(Work& work, TabletSink& sink, size_t callMemory, SendLedger& ledger,
               Outstanding& left) {
    constexpr size_t kWindowCalls = 4;
    Buffers& buffers = work.buffers;
    // A tablet in flight takes about its request bytes twice over, and its request once and
    // a third more: pieces of a quarter of the memory fit it, narrow ones included.
    const size_t target = std::min(kCallTarget, std::max(kSmallestTarget, callMemory / 4));
    CutScratch scratch;
    for (size_t next = 0; next < buffers.size();) {
        const Clock::time_point now = Clock::now();
        if (now >= ledger.callEnd() && now >= ledger.handBackUntil()) {
            giveUpRest(work, next, ledger, left);
            return;
        }
        const size_t first = next;
        size_t memory = 0;
        work.pieces.clear();
        while (next < buffers.size() && memory < kWindowCalls * callMemory) {
            const size_t i = next++;
            const size_t before = work.pieces.size();
            buffers[i]->setSendOrder(
                cutRows(buffers[i]->stored(), target, i, work.pieces, scratch));
            work.unmade[i] = work.pieces.size() - before;
            for (size_t p = before; p < work.pieces.size(); ++p) {
                memory += pieceMemory(work, *buffers[i], work.pieces[p]);
            }
            if (work.unmade[i] == 0) {  // rows without a value
                ledger.done(buffers[i]->rows(), buffers[i]->heldBytes());
                left.rows -= buffers[i]->rows();
                left.bytes -= buffers[i]->heldBytes();
                buffers[i].reset();
            }
        }
        const std::vector<Call> calls = packCalls(work, first, next, callMemory);
        sendWindow(work, calls, sink, callMemory, ledger, left);
    }
}

void sendWindow(Work& work, const std::vector<Call>& calls, TabletSink& sink, size_t callMemory,
                SendLedger& ledger, Outstanding& left) {
    auto made = [&](size_t memory) {
        ledger.inFlight(memory, true);
        left.inFlight += memory;
    };
    std::future<Made> ahead;
    for (size_t k = 0; k < calls.size(); ++k) {
        const Call& call = calls[k];
        const Clock::time_point end = ledger.callEnd();
        const Clock::time_point now = Clock::now();
        const bool late = now >= end;
        CallTablets madeCall;
        std::exception_ptr unmade;
        bool inMemory = true;
        try {
            if (ahead.valid()) {
                madeCall = std::move(ahead.get().call);
            } else if (!late || now < ledger.handBackUntil()) {
                made(call.memory);
                madeCall = makeCall(work, call);
            } else {
                // Given up past the time to hand rows back: counted, never made.
                inMemory = false;
                for (size_t p : call.pieces) markMade(work, p);
            }
        } catch (...) {
            unmade = std::current_exception();
        }
        // The next call's tablets are made now only when both calls fit the memory given:
        // a call of one large tablet may pass it alone.
        if (!late && k + 1 < calls.size() && calls[k + 1].pieces.size() <= kMadeAheadTablets &&
            call.memory + calls[k + 1].memory <= callMemory) {
            made(calls[k + 1].memory);
            ahead = makeAhead(work, calls[k + 1]);
        }
        std::vector<CallLoss> lost;
        if (unmade || !inMemory) {
            lost.push_back({unmade ? unmade : outOfTime(), {}, {}});
        } else if (late) {
            lost.push_back(lossOfAll(outOfTime(), madeCall));
        } else {
            try {
                lost = sink.send(madeCall, end);
            } catch (...) {
                lost.push_back({std::current_exception(), {}, {}});
            }
        }
        // The call's rows are done: their room takes the tablets a failure keeps.
        ledger.done(call.doneRows, call.doneBytes);
        left.rows -= call.doneRows;
        left.bytes -= call.doneBytes;
        for (CallLoss& loss : lost) {
            if (loss.encoded.empty() && loss.tablets.empty()) {
                // Nothing of the call is at hand: every row of it is counted only.
                ledger.failed(countedFailure(loss.cause, call.rows, call.keys), 0, {});
            } else {
                settle(std::move(loss), madeCall, ledger);
            }
        }
        madeCall = CallTablets();
        if (inMemory) {
            ledger.inFlight(call.memory, false);
            left.inFlight -= call.memory;
        }
    }
}

}  // namespace

void sendBuffers(Buffers& buffers, TabletSink& sink, size_t callMemory, SendLedger& ledger,
                 SlotScope& /*slot*/) {
    Outstanding left;
    for (const auto& buffer : buffers) {
        left.rows += buffer->rows();
        left.bytes += buffer->heldBytes();
    }
    try {
        Work work{buffers, {}, std::vector<size_t>(buffers.size(), 0), sink.tableModel()};
        sendCalls(work, sink, callMemory, ledger, left);
    } catch (...) {
        // Out of memory: whatever was not reported is lost, counted only, and its room
        // goes back.
        if (left.rows != 0) {
            try {
                std::vector<std::string> keys;
                for (const auto& buffer : buffers) {
                    if (buffer) keys.push_back(buffer->key());
                }
                ledger.failed(countedFailure(std::current_exception(), left.rows, keys), 0, {});
            } catch (...) {
            }
        }
        if (left.inFlight != 0) ledger.inFlight(left.inFlight, false);
        ledger.done(left.rows, left.bytes);
    }
    buffers.clear();
}

}  // namespace batch
}  // namespace orvex
