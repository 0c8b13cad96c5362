#ifndef ORVEX_CAPI_FRAME_H
#define ORVEX_CAPI_FRAME_H

// What every C function shares: the calling thread's strings (last error and the three
// result buffers) and the one translation of a caught exception into a status code and a
// last error. No exception ever leaves a C function: each body runs inside one of the
// guards below, and everything they call to report a failure is noexcept.

#include <cstdint>
#include <exception>
#include <string>

#include "orvex_c.h"

namespace orvex {
namespace capi {

// The status codes of orvex_c.h as int64_t, the type every status function returns, so that
// a body returning both a code and fail(...) has one return type.
constexpr int64_t kOk = TS_OK;
constexpr int64_t kConnectionFailure = TS_ERR_CONNECTION;
constexpr int64_t kExecutionFailure = TS_ERR_EXECUTION;
constexpr int64_t kInvalidArgument = TS_ERR_INVALID_ARGUMENT;
constexpr int64_t kNullHandle = TS_ERR_NULL_HANDLE;
constexpr int64_t kOtherFailure = TS_ERR_OTHER;

// The calling thread's last error. Setting never throws: when the text cannot be stored
// (out of memory) the last error reads "std::bad_alloc" instead.
void clearLastError() noexcept;
void setLastError(const char* text) noexcept;
const char* lastError() noexcept;

// Stores `text` as the last error and returns `code`.
int64_t fail(int64_t code, const char* text) noexcept;

// Maps the exception being handled (call only inside a catch block) to its status code and
// stores its text as the last error: OrvexConnectionException kConnectionFailure;
// ExecutionException, StatementExecutionException, BatchExecutionException
// kExecutionFailure; std::out_of_range and std::invalid_argument kInvalidArgument; any other
// std::exception kOtherFailure; anything else kOtherFailure with "non-standard exception". A
// BatchWriteException gets the code of its cause and keeps its own text.
int64_t statusOfCurrentException() noexcept;

// The guard of status-returning functions: runs `body` (which returns the status) and turns
// any exception into its status.
template <class Body>
int64_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return statusOfCurrentException();
    }
}

// The guard of handle-returning functions: NULL and the last error set on a failure.
template <class Body>
auto guardedHandle(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        statusOfCurrentException();
        return nullptr;
    }
}

// The guard of getters and counters: `neutral` on a failure, the last error untouched.
template <class T, class Body>
T guardedValue(T neutral, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return neutral;
    }
}

// Copies `text` into one of the calling thread's result buffers and returns its characters;
// "" (a constant, the buffer untouched) when the copy cannot be made.
enum class Buffer { ColumnName, ColumnType, StringValue };
const char* keepInBuffer(Buffer buffer, const std::string& text) noexcept;

}  // namespace capi
}  // namespace orvex

#endif  // ORVEX_CAPI_FRAME_H
