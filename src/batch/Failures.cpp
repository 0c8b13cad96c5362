/*
 * Builds the reports of failed batch writes. failureOf and countedFailure turn a cause plus
 * tablets, or a row count plus device keys, into a BatchWriteFailure whose device list has no
 * duplicates. FailureLog merges the failures of several sends into one and keeps the first send's
 * message and cause. describe builds the text that BatchWriteException carries. refusalWithCodes
 * and sessionTakeFailure rewrite one exception type each and return any other cause unchanged.
 */
#include "batch/Failures.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "model/LoginTimedOut.h"
#include "rpc/RpcUtils.h"

namespace orvex {
namespace batch {

namespace {

// Devices named in a message; the exception keeps them all.
constexpr size_t kDevicesInMessage = 5;
// Distinct refusals named in a cause's text; its statuses keep them all.
constexpr size_t kRefusalsInMessage = 5;

// "<code>: <message>" of each refused status, the same text once, and how many were refused
// when more than one was.
std::string refusalText(const std::vector<Status>& statuses) {
    std::string text;
    std::unordered_set<std::string> seen;
    size_t refused = 0;
    for (const Status& status : statuses) {
        if (status.code == kSuccessStatus) continue;
        ++refused;
        std::string one = std::to_string(status.code);
        if (!status.message.empty()) one += ": " + status.message;
        // Every refusal is counted, but once five distinct texts are kept, or a text repeats, it
        // adds nothing to the text: codes success, 301 "x", 301 "x" give "301: x (2 of 3 tablets
        // refused)".
        if (seen.size() == kRefusalsInMessage || !seen.insert(one).second) continue;
        if (!text.empty()) text += "; ";
        text += one;
    }
    if (refused > 1) {
        text += " (" + std::to_string(refused) + " of " + std::to_string(statuses.size()) +
                " tablets refused)";
    }
    return text;
}

}  // namespace

std::string describe(const BatchWriteFailure& failure) {
    std::string text = "BatchWriter: " + std::to_string(failure.rows) +
                       (failure.rows == 1 ? " row was" : " rows were") + " not stored";
    if (!failure.devices.empty()) {
        text += " (";
        // Names at most five devices: seven devices give five names and then " and 2 more".
        for (size_t i = 0; i < failure.devices.size() && i < kDevicesInMessage; ++i) {
            if (i > 0) text += ", ";
            text += failure.devices[i];
        }
        if (failure.devices.size() > kDevicesInMessage) {
            text += " and " + std::to_string(failure.devices.size() - kDevicesInMessage) + " more";
        }
        text += ")";
    }
    return text + ": " + failure.message;
}

BatchWriteFailure failureOf(const std::exception_ptr& cause, std::vector<Tablet> tablets) {
    BatchWriteFailure failure;
    failure.message = extractExceptionMessage(cause);
    failure.cause = cause;
    std::vector<std::string> keys;
    keys.reserve(tablets.size());
    for (const Tablet& tablet : tablets) {
        failure.rows += tablet.rowSize;
        keys.push_back(tablet.deviceId);
    }
    DistinctKeys devices;
    // Passing false means the keys may repeat, so each key goes through the hash table.
    devices.append(std::move(keys), false);
    failure.devices = devices.take();
    failure.tablets = std::move(tablets);
    return failure;
}

std::exception_ptr refusalWithCodes(const std::exception_ptr& cause) noexcept {
    // The outer catch also takes any other exception type, and any failure while building the new
    // text, so the function stays noexcept and returns the original cause.
    try {
        try {
            std::rethrow_exception(cause);
        } catch (const BatchExecutionException& e) {
            const std::string text = refusalText(e.statusList);
            // An empty text means no status was refused, so there is nothing to add.
            if (text.empty()) return cause;
            return std::make_exception_ptr(BatchExecutionException(text, e.statusList));
        }
    } catch (...) {
    }
    return cause;
}

std::exception_ptr sessionTakeFailure(const std::exception_ptr& cause) noexcept {
    try {
        try {
            std::rethrow_exception(cause);
        } catch (const OpeningTimedOutException& e) {
            // The timeout is reported as a connection failure that keeps the same message.
            return std::make_exception_ptr(OrvexConnectionException(e.what()));
        }
    } catch (...) {
    }
    return cause;
}

BatchWriteFailure countedFailure(const std::exception_ptr& cause, size_t rows,
                                 std::vector<std::string> keys) {
    BatchWriteFailure failure;
    failure.message = extractExceptionMessage(cause);
    failure.cause = cause;
    failure.rows = rows;
    DistinctKeys devices;
    devices.append(std::move(keys), false);
    failure.devices = devices.take();
    return failure;
}

namespace {

uint32_t hashOf(const std::string& key) {
    return static_cast<uint32_t>(std::hash<std::string_view>()(key));
}

// Room for `more` elements in `list`, grown by doubling: lists merged one after another are
// moved a few times in all, not once per merge.
template <class T>
void growFor(std::vector<T>& list, size_t more) {
    const size_t need = list.size() + more;
    if (need > list.capacity()) list.reserve(std::max(need, 2 * list.capacity()));
}

}  // namespace

void DistinctKeys::append(std::vector<std::string>&& keys, bool distinct) {
    if (keys.empty()) return;
    // The whole list is moved only when it is known to be distinct; its entries reach the hash
    // table later, in reserve, because entered_ stays behind keys_.size().
    if (keys_.empty() && distinct && keys.capacity() >= keys_.capacity()) {
        keys_ = std::move(keys);  // the list itself, unless the room reserved is larger
        return;
    }
    // Enters any keys still pending and sizes the table for every key, so enter always finds an
    // empty slot.
    reserve(keys_.size() + keys.size());
    growFor(keys_, keys.size());
    for (std::string& key : keys) {
        const uint32_t hash = hashOf(key);
        keys_.push_back(std::move(key));
        // The key is pushed first because enter compares strings through keys_[position]; a
        // duplicate is then popped.
        if (!enter(keys_.size() - 1, hash)) keys_.pop_back();
    }
    entered_ = keys_.size();
}

void DistinctKeys::expect(size_t count) {
    keys_.reserve(keys_.size() + count);
    reserve(keys_.size() + count);
}

std::vector<std::string> DistinctKeys::take() {
    std::vector<std::string> keys = std::move(keys_);
    keys_.clear();
    // Swapping with an empty vector releases the table's memory, where clear would keep it.
    std::vector<uint64_t>().swap(slots_);
    entered_ = 0;
    return keys;
}

bool DistinctKeys::enter(size_t position, uint32_t hash) {
    const size_t mask = slots_.size() - 1;
    // Uses linear probing; the mask works because the table's size is always 16 doubled.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if (slot == 0) {
            // Packs the hash in the high half and position + 1 in the low half, so zero still
            // means empty: position 0 with hash h is stored as h << 32 | 1.
            slots_[i] = (static_cast<uint64_t>(hash) << 32) | (position + 1);
            return true;
        }
        if (static_cast<uint32_t>(slot >> 32) == hash &&
            keys_[static_cast<uint32_t>(slot) - 1] == keys_[position]) {
            return false;
        }
    }
}

void DistinctKeys::reserve(size_t count) {
    size_t size = 16;
    while (size / 4 * 3 < count) size *= 2;
    if (size > slots_.size()) {
        std::vector<uint64_t> old(size, 0);
        old.swap(slots_);
        const size_t mask = size - 1;
        for (uint64_t slot : old) {
            if (slot == 0) continue;
            // Rehashing uses the stored hash, so no string is hashed again.
            size_t i = static_cast<uint32_t>(slot >> 32) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    for (; entered_ < keys_.size(); ++entered_) enter(entered_, hashOf(keys_[entered_]));
}

void FailureLog::add(BatchWriteFailure failure) {
    // Only the first send's message and cause are kept.
    if (sends_++ == 0) {
        merged_.message = failure.message;
        merged_.cause = failure.cause;
    }
    merged_.rows += failure.rows;
    devices_.append(std::move(failure.devices), true);
    // The vector is moved whole only when the log holds no tablets and its reserved room is too
    // small; otherwise the tablets are appended, keeping the room that reserve set aside.
    if (merged_.tablets.empty() && merged_.tablets.capacity() < failure.tablets.size()) {
        merged_.tablets = std::move(failure.tablets);  // the list itself: no second one
    } else {
        growFor(merged_.tablets, failure.tablets.size());
        for (Tablet& tablet : failure.tablets) merged_.tablets.push_back(std::move(tablet));
    }
}

void FailureLog::reserve(size_t tablets, size_t devices) {
    merged_.tablets.reserve(merged_.tablets.size() + tablets);
    devices_.expect(devices);
}

BatchWriteFailure FailureLog::take() {
    BatchWriteFailure out = std::move(merged_);
    out.devices = devices_.take();
    if (sends_ > 1) {
        const size_t more = sends_ - 1;
        // Three sends add " (and 2 more failed sends)".
        out.message += " (and " + std::to_string(more) + " more failed send" +
                       (more == 1 ? ")" : "s)");
    }
    // Resets the log so it can collect the next round of failures.
    merged_ = BatchWriteFailure();
    sends_ = 0;
    return out;
}

}  // namespace batch
}  // namespace orvex

// The base class is built first, so describe reads the failure before it is moved into the shared
// pointer.
BatchWriteException::BatchWriteException(BatchWriteFailure failure)
    : OrvexException(orvex::batch::describe(failure)),
      failure_(std::make_shared<const BatchWriteFailure>(std::move(failure))) {}

BatchWriteException::~BatchWriteException() = default;
