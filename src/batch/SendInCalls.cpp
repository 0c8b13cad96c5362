#include "batch/SendInCalls.h"

#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "Exceptions.h"
#include "Tablet.h"
#include "batch/Failures.h"
#include "batch/RequestSize.h"

namespace orvex {
namespace batch {

namespace {

using Buffers = std::vector<std::unique_ptr<RowBuffer>>;
using Clock = std::chrono::steady_clock;

// A request's bytes beyond its tablets: message header, session id, list headers, flags.
constexpr size_t kCallFixed = 256;

// The pieces of one call, and what they hold, known before their tablets are made.
struct Call {
    std::vector<size_t> pieces;
    size_t rows = 0;
    std::vector<std::string> keys;
};

// Everything a send works through: the buffers, their pieces, and how many pieces of each
// buffer are still to be made.
struct Work {
    Buffers& buffers;
    std::vector<Piece> pieces;
    std::vector<size_t> unmade;
};

std::vector<Call> packCalls(Work& work) {
    std::vector<Call> calls;
    size_t bytes = 0;
    std::unordered_set<std::string_view> keys;
    for (size_t p = 0; p < work.pieces.size(); ++p) {
        const Piece& piece = work.pieces[p];
        const std::string& key = work.buffers[piece.buffer]->key();
        if (calls.empty() || bytes + piece.bytes > kCallTarget || keys.count(key) != 0) {
            calls.emplace_back();
            bytes = kCallFixed;
            keys.clear();
        }
        Call& call = calls.back();
        bytes += piece.bytes;
        keys.insert(key);
        call.pieces.push_back(p);
        call.rows += piece.to - piece.from;
        call.keys.push_back(key);
    }
    return calls;
}

std::vector<Tablet> makeTablets(Work& work, const Call& call) {
    std::vector<Tablet> tablets;
    tablets.reserve(call.pieces.size());
    for (size_t p : call.pieces) {
        const Piece& piece = work.pieces[p];
        tablets.push_back(work.buffers[piece.buffer]->makeTablet(piece));
        if (--work.unmade[piece.buffer] == 0) work.buffers[piece.buffer].reset();
    }
    return tablets;
}

// A call of more tablets than this has its tablets made on the sending thread: many small
// tablets made on one thread and freed on another cost the allocator more than the overlap
// saves.
constexpr size_t kMadeAheadTablets = 256;

std::future<std::vector<Tablet>> makeNow(Work& work, const Call& call) {
    std::promise<std::vector<Tablet>> made;
    try {
        made.set_value(makeTablets(work, call));
    } catch (...) {
        made.set_exception(std::current_exception());
    }
    return made.get_future();
}

// Starts making a call's tablets on a thread of its own when they are few; made at once, on
// this thread, when they are many or no thread can be started.
std::future<std::vector<Tablet>> makeAhead(Work& work, const Call& call) {
    if (call.pieces.size() > kMadeAheadTablets) return makeNow(work, call);
    try {
        return std::async(std::launch::async, [&work, &call] { return makeTablets(work, call); });
    } catch (const std::system_error&) {
        return makeNow(work, call);
    }
}

std::exception_ptr outOfTime() {
    return std::make_exception_ptr(
        OrvexException("BatchWriter: closeTimeoutMs passed before these rows were sent"));
}

}  // namespace

std::vector<BatchWriteFailure> sendInCalls(Buffers& buffers, TabletSink& sink,
                                           const std::function<Clock::time_point()>& callEnd) {
    std::vector<BatchWriteFailure> failures;
    Work work{buffers, {}, std::vector<size_t>(buffers.size(), 0)};
    std::vector<Call> calls;
    try {
        RowBuffer::CutScratch scratch;
        // Most buffers make one piece: room for those up front, not grown by copies.
        work.pieces.reserve(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            const size_t before = work.pieces.size();
            buffers[i]->cut(kCallTarget, i, work.pieces, scratch);
            work.unmade[i] = work.pieces.size() - before;
            if (work.unmade[i] == 0) buffers[i].reset();  // rows without a value
        }
        interleavePieces(work.pieces,
                         [&](size_t b) -> const std::string& { return buffers[b]->key(); });
        calls = packCalls(work);
    } catch (...) {
        size_t rows = 0;
        std::vector<std::string> keys;
        for (const auto& buffer : buffers) {
            if (!buffer) continue;
            rows += buffer->rows();
            keys.push_back(buffer->key());
        }
        failures.push_back(countedFailure(std::current_exception(), rows, keys));
        return failures;
    }
    // The first call's tablets are made here: nothing is on the wire yet to overlap with.
    std::future<std::vector<Tablet>> next;
    for (size_t k = 0; k < calls.size(); ++k) {
        std::vector<Tablet> tablets;
        std::exception_ptr unmade;
        try {
            tablets = k == 0 ? makeTablets(work, calls[0]) : next.get();
        } catch (...) {
            unmade = std::current_exception();
        }
        if (k + 1 < calls.size()) next = makeAhead(work, calls[k + 1]);
        if (unmade) {
            failures.push_back(countedFailure(unmade, calls[k].rows, calls[k].keys));
            continue;
        }
        const Clock::time_point end = callEnd();
        if (Clock::now() >= end) {
            failures.push_back(failureOf(outOfTime(), std::move(tablets)));
            continue;
        }
        try {
            for (auto& failure : sink.send(tablets, end)) failures.push_back(std::move(failure));
        } catch (...) {
            failures.push_back(countedFailure(std::current_exception(), calls[k].rows,
                                              calls[k].keys));
        }
    }
    return failures;
}

}  // namespace batch
}  // namespace orvex
