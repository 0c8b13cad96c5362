#include "batch/SendInCalls.h"

#include <exception>
#include <future>
#include <string>
#include <utility>

#include "Exceptions.h"
#include "Tablet.h"

namespace orvex {
namespace batch {

namespace {

using Buffers = std::vector<std::unique_ptr<RowBuffer>>;

// The buffers of one call, and what they hold, known before their tablets are made.
struct Call {
    Buffers buffers;
    size_t rows = 0;
    std::vector<std::string> keys;
};

std::vector<Call> splitIntoCalls(Buffers& buffers) {
    std::vector<Call> calls;
    size_t bytes = 0;
    for (auto& buffer : buffers) {
        if (calls.empty() || (bytes > 0 && bytes + buffer->payloadBytes() > kCallBytes)) {
            calls.emplace_back();
            bytes = 0;
        }
        Call& call = calls.back();
        bytes += buffer->payloadBytes();
        call.rows += buffer->rows();
        call.keys.push_back(buffer->key());
        call.buffers.push_back(std::move(buffer));
    }
    buffers.clear();
    return calls;
}

std::vector<Tablet> makeTablets(Buffers& buffers) {
    std::vector<Tablet> tablets;
    tablets.reserve(buffers.size());
    for (auto& buffer : buffers) {
        tablets.push_back(buffer->takeTablet());
        buffer.reset();
    }
    return tablets;
}

// Starts making a call's tablets on a thread of its own; made at once, on this thread, when
// no thread can be started.
std::future<std::vector<Tablet>> makeAhead(Buffers& buffers) {
    try {
        return std::async(std::launch::async, [&buffers] { return makeTablets(buffers); });
    } catch (const std::system_error&) {
        std::promise<std::vector<Tablet>> made;
        try {
            made.set_value(makeTablets(buffers));
        } catch (...) {
            made.set_exception(std::current_exception());
        }
        return made.get_future();
    }
}

// The failure of a call whose tablets could not be made (out of memory): none was sent.
BatchWriteFailure unmade(const Call& call) {
    BatchWriteFailure failure;
    failure.cause = std::current_exception();
    failure.message = extractExceptionMessage(failure.cause);
    failure.rows = call.rows;
    failure.devices = call.keys;
    return failure;
}

}  // namespace

std::vector<BatchWriteFailure> sendInCalls(Buffers& buffers, TabletSink& sink) {
    std::vector<BatchWriteFailure> failures;
    std::vector<Call> calls = splitIntoCalls(buffers);
    // The first call's tablets are made here: nothing is on the wire yet to overlap with.
    std::future<std::vector<Tablet>> next;
    for (size_t k = 0; k < calls.size(); ++k) {
        std::vector<Tablet> tablets;
        bool made = true;
        try {
            tablets = k == 0 ? makeTablets(calls[0].buffers) : next.get();
        } catch (...) {
            failures.push_back(unmade(calls[k]));
            made = false;
        }
        if (k + 1 < calls.size()) next = makeAhead(calls[k + 1].buffers);
        if (!made) continue;
        try {
            for (auto& failure : sink.send(tablets)) failures.push_back(std::move(failure));
        } catch (...) {
            failures.push_back(unmade(calls[k]));
        }
    }
    return failures;
}

}  // namespace batch
}  // namespace orvex
