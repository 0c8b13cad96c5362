#include "batch/Sender.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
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
#include "session/WriterAccess.h"

namespace orvex {
namespace batch {

namespace {

using Buffers = std::vector<std::unique_ptr<RowBuffer>>;
using Clock = std::chrono::steady_clock;

// A request's bytes beyond its tablets: message header, session id, list headers, flags.
constexpr size_t kCallFixed = 256;
// A call's memory beyond its pieces': the session's request and its lists' allocations, the
// groups of its nodes, its outcome.
constexpr size_t kCallMemory = 4096;

// The least a piece aims at, however small the bound: a row is sent whole whatever its size.
constexpr size_t kSmallestTarget = 4096;

// The pieces of one call, and what they hold, known before their tablets are made.
struct Call {
    std::vector<size_t> pieces;
    size_t rows = 0;
    std::vector<std::string> keys;
    // The hashes of its keys, sorted: whether it shares a device with a call on the wire is
    // then one merge of two such lists.
    std::vector<size_t> keyHashes;
    size_t memory = 0;  // its entries (and a table's tablets) and the transport's copy
    // Rows and held bytes of the buffers whose last piece goes in this call.
    size_t doneRows = 0;
    size_t doneBytes = 0;
};

// Everything a send works through: the buffers, their pieces, how many pieces of each buffer
// are still to be made, whether they are made into tablets (tables) or encoded, and the
// sink's kept tablets when this send holds them.
struct Work {
    Buffers& buffers;
    std::vector<Piece> pieces;
    std::vector<size_t> unmade;
    bool tablets;
    KeptTablets* kept;
    // Whether this send has the reserve to itself (it claimed the kept tablets): it then
    // tells the ledger what the reserve leaves, and no other send does.
    bool ownsReserve;
};

// What the reserve leaves beside the calls in flight and the kept tablets, told to the
// ledger (reserveLeft()) by the send that owns the reserve.
void tellReserveLeft(const Work& work, size_t callMemory, size_t inFlight, SendLedger& ledger) {
    if (!work.ownsReserve) return;
    const size_t used = inFlight + (work.kept != nullptr ? work.kept->bytes() : 0);
    ledger.reserveLeft(callMemory > used ? callMemory - used : 0);
}

// A piece's request bytes split as the transport writes them: its fixed fields (key, names,
// lengths, types), its times and its values (cells and bitmaps).
struct PieceParts {
    size_t fixed = 0;
    size_t times = 0;
    size_t values = 0;
};

PieceParts partsOf(const RowBuffer& buffer, const Piece& piece) {
    const Columns& columns = *buffer.columns();
    PieceParts parts;
    parts.fixed = kTabletFixed + buffer.key().size() + piece.columns.size() * kColumnFixed;
    for (uint32_t c : piece.columns) parts.fixed += columns[c].name.size();
    parts.times = 8 * (piece.to - piece.from);
    parts.values =
        piece.bytes > parts.fixed + parts.times ? piece.bytes - parts.fixed - parts.times : 0;
    return parts;
}

// What the transport copies of a piece's request entry as it sends it: a write shorter than
// MIN_REFERENCED_WRITE goes into its write buffer, a longer one is sent from the entry itself.
// A tree-model request's buffer is sized once to the request (the connection reserves it
// before writing), so its copy is those bytes once; a table-model request's buffer grows by
// doubling, twice those bytes at most.
size_t transportCopy(const PieceParts& parts, bool sizedOnce) {
    constexpr size_t kReferenced = orvex::ResettingFramedTransport::MIN_REFERENCED_WRITE;
    size_t small = parts.fixed;
    if (parts.times < kReferenced) small += parts.times;
    if (parts.values < kReferenced) small += parts.values;
    return sizedOnce ? small : 2 * small;
}

// The send's own record of a piece: the piece, its column list and rows picked (by capacity,
// which the cut's appends leave up to twice their size; a full piece picks no rows), its
// place in its call, and the call's copy of its key and the key's hash.
size_t pieceRecord(const RowBuffer& buffer, const Piece& piece) {
    return sizeof(Piece) + 2 * sizeof(size_t) + listHeap(piece.columns) + listHeap(piece.picks) +
           sizeof(std::string) + stringCopyHeap(buffer.key().size());
}

// What a piece takes while its call is in flight: its record, and, tree model, its encoded
// tablet, its entry in the session's request and the transport's copy; table model, the
// tablet it is made into, the request the session encodes from it and the transport's copy.
size_t pieceMemory(const Work& work, const RowBuffer& buffer, const Piece& piece) {
    const PieceParts parts = partsOf(buffer, piece);
    if (work.tablets) {
        return pieceRecord(buffer, piece) + buffer.tabletMemory(piece) + piece.bytes +
               transportCopy(parts, false);
    }
    return pieceRecord(buffer, piece) +
           encodedMemory(piece, buffer.key(), *buffer.columns(), parts.values) +
           orvex::writer::kEncodedEntryBytes + transportCopy(parts, true);
}

size_t keyHash(const std::string& key) { return std::hash<std::string>()(key); }

// The greedy cut of pieces into calls (packCalls): a piece opens a call when the call's
// request would pass kCallTarget bytes or its memory `callMemory`.
struct CallFill {
    size_t calls = 0;
    size_t bytes = 0;
    size_t memory = 0;

    // Counts the piece in; true when it opens a call.
    bool add(size_t pieceBytes, size_t pieceMemory, size_t callMemory) {
        const bool opens =
            calls == 0 || bytes + pieceBytes > kCallTarget || memory + pieceMemory > callMemory;
        if (opens) {
            ++calls;
            bytes = kCallFixed;
            memory = kCallMemory;
        }
        bytes += pieceBytes;
        memory += pieceMemory;
        return opens;
    }
};

// Packs the pieces of the buffers [first, last) into calls of at most kCallTarget request
// bytes and `callMemory` in memory. Calls are cut by bytes alone: a call of many small
// tablets costs one round trip where one per few hundred tablets would cost many.
std::vector<Call> packCalls(Work& work, size_t first, size_t last, size_t callMemory) {
    std::vector<Call> calls;
    CallFill fill;
    std::vector<size_t> lastCall(last - first, 0);
    for (size_t p = 0; p < work.pieces.size(); ++p) {
        const Piece& piece = work.pieces[p];
        const RowBuffer& buffer = *work.buffers[piece.buffer];
        const std::string& key = buffer.key();
        const size_t memory = pieceMemory(work, buffer, piece);
        if (fill.add(piece.bytes, memory, callMemory)) calls.emplace_back();
        Call& call = calls.back();
        call.pieces.push_back(p);
        call.rows += piece.to - piece.from;
        call.keys.push_back(key);
        call.memory = fill.memory;
        lastCall[piece.buffer - first] = calls.size() - 1;
    }
    for (size_t b = first; b < last; ++b) {
        if (!work.buffers[b]) continue;
        calls[lastCall[b - first]].doneRows += work.buffers[b]->rows();
        calls[lastCall[b - first]].doneBytes += work.buffers[b]->heldBytes();
    }
    for (Call& call : calls) {
        call.keyHashes.reserve(call.keys.size());
        for (const std::string& key : call.keys) call.keyHashes.push_back(keyHash(key));
        std::sort(call.keyHashes.begin(), call.keyHashes.end());
    }
    return calls;
}

// Counts the piece as made. A buffer whose pieces all are is freed, or, with `unused` (its
// capacity reserved for every piece of the call), named there to be freed once the call is
// on its way: its room is held until the call ends all the same, and a call of many one-row
// devices frees as many buffers, which would otherwise delay it by a tenth of the round trip.
void markMade(Work& work, size_t piece, std::vector<size_t>* unused = nullptr) {
    const size_t b = work.pieces[piece].buffer;
    if (--work.unmade[b] != 0) return;
    if (unused != nullptr) {
        unused->push_back(b);
    } else {
        work.buffers[b].reset();
    }
}

// Counts a piece given up: never made, its buffer left to the caller of sendBuffers() to
// free, off the path of a closing writer.
void markGivenUp(Work& work, size_t piece) { --work.unmade[work.pieces[piece].buffer]; }

// Makes the call's tablets, or encodes them (into kept tablets where there are), naming in
// `unused` each buffer whose pieces all are.
CallTablets makeCall(Work& work, const Call& call, EncodeScratch& scratch,
                     std::vector<size_t>& unused) {
    CallTablets made;
    if (work.tablets) {
        made.tablets.reserve(call.pieces.size());
    } else {
        made.encoded.reserve(call.pieces.size());
    }
    for (size_t p : call.pieces) {
        const Piece& piece = work.pieces[p];
        const RowBuffer& buffer = *work.buffers[piece.buffer];
        if (work.tablets) {
            made.tablets.push_back(buffer.makeTablet(piece));
        } else {
            made.encoded.push_back(work.kept != nullptr ? work.kept->take() : EncodedTablet());
            EncodedTablet& encoded = made.encoded.back();
            encodePiece(buffer.stored(), buffer.sendOrder(), piece, encoded, scratch);
            // A kept tablet may hold more than the piece was counted at: a larger tablet's.
            if (work.kept != nullptr) {
                fitEncoded(encoded, encodedMemory(piece, buffer.key(), *buffer.columns(),
                                                  partsOf(buffer, piece).values));
            }
        }
        markMade(work, p, &unused);
    }
    return made;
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

// The rows a send has not yet reported done (room) or settled (sent, or handed to
// ledger.failed()), and its tablets counted in flight.
struct Outstanding {
    // Held rows and bytes whose room is not yet given back (ledger.done()).
    size_t rows = 0;
    size_t bytes = 0;
    // Rows whose fate is not yet reported: of buffers not cut yet, and of the pieces of calls
    // not settled (a row cut by columns counts once per piece, as a failure counts it). What
    // a send that raises reports lost, counted only, with `keys`.
    size_t unsettled = 0;
    std::vector<std::string> keys;  // of the unsettled calls, gathered when a send raises
    size_t inFlight = 0;
};

// Reports buffers[first, end) lost without cutting them, counted only: close()'s time is up.
// The buffers are left to the caller of sendBuffers() to free, their keys moved into the
// failure: nothing is made, copied or freed per row here. Marks their rows done, and returns
// their rows and held bytes. Raises only when the ledger does.
std::pair<size_t, size_t> giveUpAll(Buffers& buffers, size_t first, SendLedger& ledger) {
    size_t rows = 0, bytes = 0;
    std::vector<std::string> keys;
    bool named = true;
    try {
        keys.reserve(buffers.size() - first);
    } catch (...) {
        named = false;  // out of memory: counted without their devices
    }
    for (size_t b = first; b < buffers.size(); ++b) {
        RowBuffer& buffer = *buffers[b];
        rows += buffer.rows();
        bytes += buffer.heldBytes();
        if (named) keys.push_back(buffer.takeKey());
    }
    BatchWriteFailure counted;
    counted.rows = rows;
    try {
        counted.cause = outOfTime();
        counted = countedFailure(counted.cause, rows, std::move(keys));
    } catch (...) {
        if (!counted.cause) counted.cause = std::current_exception();
    }
    ledger.failed(std::move(counted), 0, {});
    ledger.done(rows, bytes);
    return {rows, bytes};
}

// giveUpAll() of the buffers a send has not cut, from `first` on.
void giveUpRest(Work& work, size_t first, SendLedger& ledger, Outstanding& left) {
    const std::pair<size_t, size_t> given = giveUpAll(work.buffers, first, ledger);
    left.unsettled -= given.first;
    left.rows -= given.first;
    left.bytes -= given.second;
}

// A call made, on the wire or settled at once, until its outcome is reported. Its tablets
// outlive the send that reads them: `outcome` is declared after them, and a future of
// std::async waits for its thread when it is destroyed.
struct Flight {
    const Call* call = nullptr;
    Clock::time_point end;  // its deadline, taken when it was made
    CallTablets made;
    bool inMemory = false;            // `made` counted in flight
    std::future<std::vector<CallLoss>> outcome;  // when sent on a thread of its own
    bool known = false;               // `lost` holds the outcome
    std::vector<CallLoss> lost;       // the outcome, once known
    size_t reported = 0;              // of `lost`, handed to the ledger
    // The rows of lost[reported], counted before it is handed over (and moved); SIZE_MAX
    // before.
    size_t reporting = SIZE_MAX;
};

// The rows a loss counts: its tablets' rows, or, when nothing of the call is at hand, all
// of the call's.
size_t rowsOf(const CallLoss& loss, const CallTablets& made, const Call& call) {
    if (loss.encoded.empty() && loss.tablets.empty()) return call.rows;
    size_t rows = 0;
    for (size_t k : loss.encoded) rows += static_cast<size_t>(made.encoded[k].rows);
    for (const Tablet& tablet : loss.tablets) rows += tablet.rowSize;
    return rows;
}

// The calls of a send: each made on the sending thread, then sent on a thread of its own
// while the next is made (and the next window of buffers cut), with at most the sink's
// callsInFlight() on the wire and what is made and in flight within `callMemory` (a call of
// one large tablet may pass it alone). Outcomes are reported in call order, each call marked
// done only once its losses are with the ledger. Destroyed while calls are left (the send
// raised), it waits for them and leaves what was not reported in the send's Outstanding.
class Calls {
public:
    Calls(Work& work, TabletSink& sink, size_t callMemory, SendLedger& ledger, Outstanding& left)
        : work_(work), sink_(sink), callMemory_(callMemory), ledger_(ledger), left_(left) {}
    ~Calls() {
        freeUnused();
        abandon();
    }

    // Starts the calls of a window, in order, waiting for earlier ones as the memory and the
    // calls in flight require.
    void start(std::vector<Call> calls) {
        for (Call& next : calls) {
            calls_.push_back(std::move(next));
            Call& call = calls_.back();
            // Made while the calls before it are on the wire, when the memory has room.
            while (!flights_.empty() && left_.inFlight + call.memory > callMemory_) {
                settleOldest();
            }
            Flight flight = make(call);
            while (!flight.known &&
                   (flights_.size() >= sink_.callsInFlight() || sharesADevice(call))) {
                settleOldest();
            }
            flights_.push_back(std::move(flight));
            if (!flights_.back().known) send(flights_.back());
            freeUnused();
        }
    }

    // Waits for every call and reports its outcome.
    void finish() {
        while (!flights_.empty()) settleOldest();
    }

private:
    // Whether `call` holds a tablet of a device that a call on the wire holds too: it then
    // waits for that call, so that the node takes a device's tablets in the order they were
    // cut, and of rows with one time the one added last is stored.
    bool sharesADevice(const Call& call) const {
        for (const Flight& flight : flights_) {
            if (!flight.known && sharesADevice(call, *flight.call)) return true;
        }
        return false;
    }

    // Whether two calls hold a tablet of one device: their sorted key hashes merged, each
    // hash they share checked against the keys themselves.
    static bool sharesADevice(const Call& a, const Call& b) {
        auto x = a.keyHashes.begin();
        auto y = b.keyHashes.begin();
        while (x != a.keyHashes.end() && y != b.keyHashes.end()) {
            if (*x < *y) {
                ++x;
            } else if (*y < *x) {
                ++y;
            } else {
                if (sameKeyOfHash(a, b, *x)) return true;
                ++x;
                ++y;
            }
        }
        return false;
    }

    static bool sameKeyOfHash(const Call& a, const Call& b, size_t hash) {
        for (const std::string& key : a.keys) {
            if (keyHash(key) != hash) continue;
            if (std::find(b.keys.begin(), b.keys.end(), key) != b.keys.end()) return true;
        }
        return false;
    }

    // Frees the buffers the last call made used up, while it is on the wire.
    void freeUnused() noexcept {
        for (size_t b : unused_) work_.buffers[b].reset();
        unused_.clear();
    }

    // Makes the call's tablets; its outcome is known at once when it is not to be sent.
    Flight make(Call& call) {
        Flight flight;
        flight.call = &call;
        flight.end = ledger_.callEnd();
        if (Clock::now() >= flight.end) {
            giveUp(flight, call);
            return flight;
        }
        ledger_.inFlight(call.memory, true);
        left_.inFlight += call.memory;
        flight.inMemory = true;
        tellReserveLeft(work_, callMemory_, left_.inFlight, ledger_);
        try {
            unused_.reserve(unused_.size() + call.pieces.size());
            flight.made = makeCall(work_, call, scratch_, unused_);
        } catch (...) {
            flight.lost.push_back({std::current_exception(), {}, {}});
            flight.known = true;
        }
        return flight;
    }

    // A call whose deadline has passed (close()'s time is up) is not sent. While rows are
    // still handed back, and the bound has room for them as a failure's tablets, its pieces
    // are made into tablets, the time read before each: the hand-back ends within one piece
    // of its time, whatever the call holds, and no tablet is made only to be dropped. The
    // rest of its rows are counted only, never made. Both are reported here, after the calls
    // before it (their deadlines have passed as well), so that nothing of it is left to
    // settle.
    void giveUp(Flight& flight, Call& call) {
        finish();
        flight.known = true;
        const Clock::time_point until = ledger_.handBackUntil();
        std::exception_ptr cause;
        std::vector<Tablet> tablets;
        size_t made = 0;      // pieces made into tablets
        size_t madeRows = 0;  // and their rows
        size_t kept = 0;      // room kept for them
        try {
            cause = outOfTime();
            if (Clock::now() < until) tablets.reserve(call.pieces.size());
            for (; made < call.pieces.size() && Clock::now() < until; ++made) {
                const Piece& piece = work_.pieces[call.pieces[made]];
                const RowBuffer& buffer = *work_.buffers[piece.buffer];
                const size_t bytes = buffer.tabletMemory(piece);
                if (!ledger_.keep(bytes)) break;
                kept += bytes;
                tablets.push_back(buffer.makeTablet(piece));
                madeRows += piece.to - piece.from;
                markMade(work_, call.pieces[made]);
            }
        } catch (...) {
            // Out of memory: what was made is handed back, the rest counted.
            if (!cause) cause = std::current_exception();
        }
        for (size_t k = made; k < call.pieces.size(); ++k) markGivenUp(work_, call.pieces[k]);
        if (made != 0 || kept != 0) {
            BatchWriteFailure handedBack;
            handedBack.rows = madeRows;
            handedBack.cause = cause;
            try {
                handedBack = failureOf(cause, std::move(tablets));
            } catch (...) {
                // Out of memory: counted only.
            }
            ledger_.failed(std::move(handedBack), kept, {});
            left_.unsettled -= madeRows;
            call.rows -= madeRows;
        }
        if (call.rows != 0) {
            // The keys of a call given up whole are moved, not copied.
            BatchWriteFailure counted;
            counted.rows = call.rows;
            counted.cause = cause;
            try {
                std::vector<std::string> keys;
                if (made == 0) {
                    keys = std::move(call.keys);
                } else {
                    keys.assign(call.keys.begin() + static_cast<std::ptrdiff_t>(made),
                                call.keys.end());
                }
                counted = countedFailure(cause, call.rows, std::move(keys));
            } catch (...) {
                // Out of memory: without its message and devices.
            }
            ledger_.failed(std::move(counted), 0, {});
            left_.unsettled -= call.rows;
            call.rows = 0;
        }
    }

    // Sends the call on a thread of its own, or on this one when no thread can be started.
    void send(Flight& flight) {
        CallTablets& made = flight.made;
        const Clock::time_point end = flight.end;
        TabletSink& sink = sink_;
        try {
            flight.outcome = std::async(std::launch::async, [&sink, &made, end] {
                try {
                    return sink.send(made, end);
                } catch (...) {
                    std::vector<CallLoss> lost;
                    lost.push_back({std::current_exception(), {}, {}});
                    return lost;
                }
            });
            return;
        } catch (const std::system_error&) {
        }
        try {
            flight.lost = sink.send(made, end);
        } catch (...) {
            flight.lost.push_back({std::current_exception(), {}, {}});
        }
        flight.known = true;
    }

    // Waits for a call sent on a thread of its own. That thread records a failed send as a
    // loss, but recording it may itself run out of memory, which the future then carries: the
    // call counts as lost whole. Raises only out of memory, the call's fate then unknown.
    static void awaitOutcome(Flight& flight) {
        if (!flight.outcome.valid()) return;
        std::exception_ptr unrecorded;
        try {
            flight.lost = flight.outcome.get();
        } catch (...) {
            unrecorded = std::current_exception();
        }
        if (unrecorded) flight.lost.push_back({unrecorded, {}, {}});
        flight.known = true;
    }

    // Waits for the oldest call's outcome and reports it.
    void settleOldest() {
        Flight& flight = flights_.front();
        awaitOutcome(flight);
        const Call& call = *flight.call;
        // Each loss is reported once. A report that raised counts as not made: its rows, and
        // those of the losses after it, are what the send reports when it raises.
        while (flight.reported < flight.lost.size()) {
            CallLoss& loss = flight.lost[flight.reported];
            flight.reporting = rowsOf(loss, flight.made, call);
            if (loss.encoded.empty() && loss.tablets.empty()) {
                // Nothing of the call is at hand: every row of it is counted only.
                ledger_.failed(countedFailure(loss.cause, call.rows, call.keys), 0, {});
            } else {
                settle(std::move(loss), flight.made, ledger_);
            }
            ++flight.reported;
            flight.reporting = SIZE_MAX;
        }
        // Its outcome recorded, the call is done: its rows' room takes the tablets a failure
        // keeps.
        left_.unsettled -= call.rows;
        ledger_.done(call.doneRows, call.doneBytes);
        left_.rows -= call.doneRows;
        left_.bytes -= call.doneBytes;
        finish(flight);
        flights_.pop_front();
        calls_.pop_front();
    }

    // Frees a settled call's tablets, keeping the encoded ones still at hand for the next.
    // A call that lost nothing keeps them within what the memory leaves beside the other
    // calls in flight, its own count no longer among them: they are that count's memory, and
    // a call that filled the memory alone would otherwise free every tablet for the next to
    // make anew. A call with losses keeps them only beside its own count, as before it ended:
    // through an outage the next calls fail as well, and tablets kept for them only add to
    // what the process holds (measured against a node that never answers).
    void finish(Flight& flight) {
        if (flight.lost.empty()) uncount(flight);
        if (work_.kept != nullptr) {
            const size_t limit = callMemory_ > left_.inFlight ? callMemory_ - left_.inFlight : 0;
            for (EncodedTablet& tablet : flight.made.encoded) {
                work_.kept->give(std::move(tablet), limit);
            }
        }
        flight.made = CallTablets();
        uncount(flight);
        tellReserveLeft(work_, callMemory_, left_.inFlight, ledger_);
    }

    // The call's tablets and requests no longer count in flight.
    void uncount(Flight& flight) {
        if (!flight.inMemory) return;
        ledger_.inFlight(flight.call->memory, false);
        left_.inFlight -= flight.call->memory;
        flight.inMemory = false;
    }

    // The send raised (out of memory), or ended with every call settled (nothing to do):
    // waits for every call on the wire, so that none reads tablets freed after this, and
    // leaves in `left_` what was not reported. A call the node stored is done, and not
    // reported lost; of a call with losses, the losses not yet reported count, the rows
    // other nodes stored do not. Raises nothing.
    void abandon() noexcept {
        for (Flight& flight : flights_) {
            const Call& call = *flight.call;
            try {
                awaitOutcome(flight);
            } catch (...) {
                // Out of memory: the call's fate stays unknown, and all its rows count.
            }
            size_t lost = call.rows;  // of unknown fate: every row
            if (flight.known) {
                lost = 0;
                for (size_t k = flight.reported; k < flight.lost.size(); ++k) {
                    lost += k == flight.reported && flight.reporting != SIZE_MAX
                                ? flight.reporting
                                : rowsOf(flight.lost[k], flight.made, call);
                }
            }
            left_.unsettled = left_.unsettled - call.rows + lost;
            if (lost != 0) addKeys(call);
            ledger_.done(call.doneRows, call.doneBytes);
            left_.rows -= call.doneRows;
            left_.bytes -= call.doneBytes;
            uncount(flight);
        }
        // Calls not started count whole.
        for (size_t k = flights_.size(); k < calls_.size(); ++k) addKeys(calls_[k]);
        flights_.clear();
        calls_.clear();
    }

    // Names the call's keys among those of the rows the send reports when it raises; out of
    // memory, the rows are counted without them.
    void addKeys(const Call& call) noexcept {
        try {
            left_.keys.insert(left_.keys.end(), call.keys.begin(), call.keys.end());
        } catch (...) {
        }
    }

    Work& work_;
    TabletSink& sink_;
    const size_t callMemory_;
    SendLedger& ledger_;
    Outstanding& left_;
    EncodeScratch scratch_;
    // The buffers the call last made used up, freed once it is sent (markMade).
    std::vector<size_t> unused_;
    // The calls not yet settled, in order, and the flights of those started: flights_[k] is
    // of calls_[k].
    std::deque<Call> calls_;
    std::deque<Flight> flights_;
};

// Takes on what ledger.more() gives once the send's buffers are all cut, counting it as the
// send's; false when there was nothing.
bool takeMore(Work& work, SendLedger& ledger, Outstanding& left) {
    Buffers& buffers = work.buffers;
    const size_t before = buffers.size();
    ledger.more(buffers);
    if (buffers.size() == before) return false;
    for (size_t b = before; b < buffers.size(); ++b) {
        left.rows += buffers[b]->rows();
        left.bytes += buffers[b]->heldBytes();
        left.unsettled += buffers[b]->rows();
    }
    // Counted first: should this raise, the send reports them with the rest.
    work.unmade.resize(buffers.size(), 0);
    return true;
}

// A send that takes on rows runs as long as producers keep it busy: the slots of buffers it
// has made are dropped between windows, so that its bookkeeping does not grow with every
// buffer it ever sent (16 bytes each: a send of a minute against a node refusing every write
// took tens of MiB). Buffers given up past close()'s deadline keep their slots: they are
// freed once close() has its outcome.
void forgetMade(Work& work, size_t& uncut) {
    constexpr size_t kFewSlots = 4096;
    if (uncut < kFewSlots) return;
    const auto made = work.buffers.begin() + static_cast<std::ptrdiff_t>(uncut);
    if (std::any_of(work.buffers.begin(), made, [](const auto& b) { return b != nullptr; })) {
        return;
    }
    work.buffers.erase(work.buffers.begin(), made);
    work.unmade.erase(work.unmade.begin(), work.unmade.begin() + static_cast<std::ptrdiff_t>(uncut));
    uncut = 0;
}

// Cuts the buffers a window at a time, a window being a few calls' worth of pieces, and
// sends each before cutting the next: what the cut makes stays small, and rows a closing
// send gives up past its time are never cut. A window that reaches the last buffer first
// takes on what ledger.more() gives, cut while the calls before it are on the wire.
void sendCalls(Work& work, TabletSink& sink, size_t callMemory, SendLedger& ledger,
               Outstanding& left, size_t& uncut) {
    constexpr size_t kWindowCalls = 4;
    // Past close()'s deadline a window holds this many buffers at most: it is cut only to be
    // handed back in the moment left, and cutting a hundred thousand one-row devices would
    // take longer than that.
    constexpr size_t kLateWindowBuffers = 1024;
    Buffers& buffers = work.buffers;
    // With several calls on the wire, each takes its share of the memory; the next call is
    // made once the oldest has ended. A share kept for the call being made would only save
    // making it (a small part of a round trip), at the cost of every call on the wire.
    const size_t wire = sink.callsInFlight();
    const size_t perCall = callMemory / wire;
    // Its calls run on while the next window is cut; when the send raises, its destructor
    // waits for those on the wire.
    Calls inFlight(work, sink, callMemory, ledger, left);
    // A piece in flight takes a few times its request bytes at most (its tablet, the request,
    // the transport's copy): pieces of a quarter of the memory fit it, narrow ones included.
    const size_t target = std::min(kCallTarget, std::max(kSmallestTarget, perCall / 4));
    CutScratch scratch;
    for (uncut = 0; uncut < buffers.size() || takeMore(work, ledger, left);) {
        const Clock::time_point now = Clock::now();
        if (now < ledger.callEnd()) forgetMade(work, uncut);
        if (now >= ledger.callEnd() && now >= ledger.handBackUntil()) {
            inFlight.finish();
            giveUpRest(work, uncut, ledger, left);
            uncut = buffers.size();
            return;
        }
        // The window's buffers fill at most kWindowCalls calls: a buffer whose first piece
        // would open one more waits for the next window, so that no window ends in a call of
        // a few tablets, which would cost a round trip of its own.
        // A window that runs out of buffers leaves those of its last call, when a buffer's
        // first piece opened it, to the next window: cut while this window's calls are on
        // the wire, it takes on more rows then (takeMore), or is the send's last call.
        size_t next = uncut;
        size_t cutRowsCount = 0;
        CallFill fill;
        work.pieces.clear();
        const size_t most = now >= ledger.callEnd() ? uncut + kLateWindowBuffers : SIZE_MAX;
        struct Opening {
            size_t buffer = SIZE_MAX;  // none
            size_t pieces = 0;
            size_t rows = 0;
        } lastOpened;
        bool ranOut = false;
        for (;;) {
            if (next >= most) break;
            if (next == buffers.size() && !takeMore(work, ledger, left)) {
                ranOut = true;
                break;
            }
            const size_t i = next;
            const size_t before = work.pieces.size();
            const CallFill filled = fill;
            buffers[i]->setSendOrder(
                cutRows(buffers[i]->stored(), target, i, work.pieces, scratch));
            for (size_t p = before; p < work.pieces.size(); ++p) {
                const Piece& piece = work.pieces[p];
                if (fill.add(piece.bytes, pieceMemory(work, *buffers[i], piece), perCall)) {
                    lastOpened = p == before ? Opening{i, before, cutRowsCount} : Opening{};
                }
            }
            if (next > uncut && fill.calls > kWindowCalls) {
                // Cut again, first, in the next window.
                work.pieces.resize(before);
                fill = filled;
                break;
            }
            ++next;
            work.unmade[i] = work.pieces.size() - before;
            if (work.unmade[i] == 0) {  // rows without a value
                ledger.done(buffers[i]->rows(), buffers[i]->heldBytes());
                left.unsettled -= buffers[i]->rows();
                left.rows -= buffers[i]->rows();
                left.bytes -= buffers[i]->heldBytes();
                buffers[i].reset();
                lastOpened = Opening{};  // the window's buffers are cut up to here for good
            } else {
                cutRowsCount += buffers[i]->rows();
            }
            if (fill.calls > kWindowCalls) break;
        }
        if (ranOut && lastOpened.buffer != SIZE_MAX && lastOpened.buffer > uncut) {
            work.pieces.resize(lastOpened.pieces);
            cutRowsCount = lastOpened.rows;
            next = lastOpened.buffer;
        }
        std::vector<Call> calls = packCalls(work, uncut, next, perCall);
        // From here the window's rows are its calls' (a row cut by columns once per piece).
        size_t pieceRows = 0;
        for (const Call& call : calls) pieceRows += call.rows;
        left.unsettled = left.unsettled - cutRowsCount + pieceRows;
        uncut = next;
        inFlight.start(std::move(calls));
    }
    inFlight.finish();
}

}  // namespace

void giveUpBuffers(Buffers& buffers, SendLedger& ledger, SlotScope& /*slot*/) {
    if (buffers.empty()) return;
    try {
        giveUpAll(buffers, 0, ledger);
    } catch (...) {
        // The ledger raised: it has what it took.
    }
}

void sendBuffers(Buffers& buffers, TabletSink& sink, size_t callMemory, SendLedger& ledger,
                 SlotScope& /*slot*/) {
    Outstanding left;
    for (const auto& buffer : buffers) {
        left.rows += buffer->rows();
        left.bytes += buffer->heldBytes();
    }
    left.unsettled = left.rows;
    size_t uncut = 0;
    // The sink's kept tablets and the reserve, unless another send (a closing writer's
    // hand-back) has them; that send keeps no store blocks then.
    KeptTablets& kept = sink.kept();
    const bool claimed = kept.claim();
    struct Release {
        KeptTablets& kept;
        bool claimed;
        ~Release() {
            if (claimed) kept.release();
        }
    } release{kept, claimed};
    try {
        Work work{buffers, {}, std::vector<size_t>(buffers.size(), 0), sink.tableModel(),
                  claimed && !sink.tableModel() ? &kept : nullptr, claimed};
        if (claimed) {
            tellReserveLeft(work, callMemory, 0, ledger);
        } else {
            ledger.reserveLeft(0);
        }
        sendCalls(work, sink, callMemory, ledger, left, uncut);
    } catch (...) {
        // Out of memory: the rows not reported are lost, counted only, and their room goes
        // back. Calls the node answered were reported (batch/Sender.h).
        if (left.unsettled != 0) {
            try {
                std::vector<std::string>& keys = left.keys;
                for (size_t b = uncut; b < buffers.size(); ++b) {
                    // A key given up is moved out (giveUpRest): named already.
                    if (buffers[b] && !buffers[b]->key().empty()) {
                        keys.push_back(buffers[b]->key());
                    }
                }
                ledger.failed(countedFailure(std::current_exception(), left.unsettled, keys), 0,
                              {});
            } catch (...) {
            }
        }
        if (left.inFlight != 0) ledger.inFlight(left.inFlight, false);
        ledger.done(left.rows, left.bytes);
    }
}

}  // namespace batch
}  // namespace orvex
