#include "batch/Failures.h"

#include <cstdint>
#include <exception>
#include <string>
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
    std::unordered_set<std::string> seen;
    for (const Tablet& tablet : tablets) {
        failure.rows += tablet.rowSize;
        if (seen.insert(tablet.deviceId).second) failure.devices.push_back(tablet.deviceId);
    }
    failure.tablets = std::move(tablets);
    return failure;
}

std::exception_ptr refusalWithCodes(const std::exception_ptr& cause) noexcept {
    try {
        try {
            std::rethrow_exception(cause);
        } catch (const BatchExecutionException& e) {
            const std::string text = refusalText(e.statusList);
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
            return std::make_exception_ptr(OrvexConnectionException(e.what()));
        }
    } catch (...) {
    }
    return cause;
}

BatchWriteFailure countedFailure(const std::exception_ptr& cause, size_t rows,
                                 const std::vector<std::string>& keys) {
    BatchWriteFailure failure;
    failure.message = extractExceptionMessage(cause);
    failure.cause = cause;
    failure.rows = rows;
    std::unordered_set<std::string> seen;
    for (const std::string& key : keys) {
        if (seen.insert(key).second) failure.devices.push_back(key);
    }
    return failure;
}

void FailureLog::add(BatchWriteFailure failure) {
    if (sends_++ == 0) {
        merged_.message = failure.message;
        merged_.cause = failure.cause;
    }
    merged_.rows += failure.rows;
    for (const std::string& device : failure.devices) {
        if (seen_.insert(device).second) merged_.devices.push_back(device);
    }
    if (merged_.tablets.empty() && merged_.tablets.capacity() < failure.tablets.size()) {
        merged_.tablets = std::move(failure.tablets);  // the list itself: no second one
        return;
    }
    for (Tablet& tablet : failure.tablets) merged_.tablets.push_back(std::move(tablet));
}

void FailureLog::reserve(size_t tablets) {
    merged_.tablets.reserve(merged_.tablets.size() + tablets);
}

BatchWriteFailure FailureLog::take() {
    BatchWriteFailure out = std::move(merged_);
    if (sends_ > 1) {
        const size_t more = sends_ - 1;
        out.message += " (and " + std::to_string(more) + " more failed send" +
                       (more == 1 ? ")" : "s)");
    }
    merged_ = BatchWriteFailure();
    seen_.clear();
    sends_ = 0;
    return out;
}

}  // namespace batch
}  // namespace orvex

BatchWriteException::BatchWriteException(BatchWriteFailure failure)
    : OrvexException(orvex::batch::describe(failure)),
      failure_(std::make_shared<const BatchWriteFailure>(std::move(failure))) {}

BatchWriteException::~BatchWriteException() = default;
