/*
 * Keeps a per-thread last error and three per-thread result strings, and turns the exception being
 * handled into a status code plus error text. threadStrings hands each thread its own thread_local
 * ThreadStrings, and every other function here reads or writes that one object. A pointer from
 * lastError or keepInBuffer therefore stays valid only until the same thread writes that same
 * string again. statusOfCurrentException must run inside a catch block: codeOfCurrentException
 * rethrows the active exception to pick the code, and fail then stores the text.
 */
#include "capi/Frame.h"

#include <new>
#include <stdexcept>
#include <string>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "orvex_c.h"

namespace orvex {
namespace capi {

namespace {

const char kEmpty[] = "";
const char kOutOfMemory[] = "std::bad_alloc";

// One per thread, created on the thread's first use and destroyed when it ends.
struct ThreadStrings {
    std::string lastError;
    bool lastErrorLost = false;  // the text could not be stored: report kOutOfMemory
    std::string columnName;
    std::string columnType;
    std::string stringValue;
};

ThreadStrings& threadStrings() noexcept {
    thread_local ThreadStrings strings;
    return strings;
}

}  // namespace

void clearLastError() noexcept {
    ThreadStrings& s = threadStrings();
    s.lastError.clear();
    s.lastErrorLost = false;
}

void setLastError(const char* text) noexcept {
    ThreadStrings& s = threadStrings();
    try {
        // A null text is stored as the empty string. If assign throws (out of memory), the catch
        // below drops the text and raises the flag instead.
        s.lastError.assign(text != nullptr ? text : "");
        s.lastErrorLost = false;
    } catch (...) {
        s.lastError.clear();
        s.lastErrorLost = true;
    }
}

const char* lastError() noexcept {
    const ThreadStrings& s = threadStrings();
    // A lost text reads as the constant kOutOfMemory, so callers always get a non-null pointer.
    return s.lastErrorLost ? kOutOfMemory : s.lastError.c_str();
}

int64_t fail(int64_t code, const char* text) noexcept {
    setLastError(text);
    return code;
}

namespace {

// The status code of the exception being handled. A writer's failure takes the code of the
// session failure behind it.
int64_t codeOfCurrentException() noexcept {
    try {
        // This rethrows the exception being handled so the catch clauses below can match it by
        // type. It is only valid while a handler is active.
        throw;
    } catch (const BatchWriteException& e) {
        // A BatchWriteException with no cause has nothing to unwrap and is reported as
        // kOtherFailure.
        if (!e.cause()) return kOtherFailure;
        try {
            std::rethrow_exception(e.cause());
        } catch (...) {
            // The cause is classified by the same rules, so a chain of BatchWriteExceptions is
            // unwrapped down to its first non-writer cause.
            return codeOfCurrentException();
        }
    } catch (const OrvexConnectionException&) {
        return kConnectionFailure;
    } catch (const ExecutionException&) {
        return kExecutionFailure;
    } catch (const StatementExecutionException&) {
        return kExecutionFailure;
    } catch (const BatchExecutionException&) {
        return kExecutionFailure;
    } catch (const std::out_of_range&) {
        return kInvalidArgument;
    } catch (const std::invalid_argument&) {
        return kInvalidArgument;
    } catch (...) {
        return kOtherFailure;
    }
}

}  // namespace

int64_t statusOfCurrentException() noexcept {
    // The code is taken first and the text comes from the outer exception, so a
    // BatchWriteException keeps its own message while taking its cause's code.
    const int64_t code = codeOfCurrentException();
    try {
        throw;
    } catch (const std::exception& e) {
        return fail(code, e.what());
    } catch (...) {
        return fail(code, "non-standard exception");
    }
}

const char* keepInBuffer(Buffer buffer, const std::string& text) noexcept {
    ThreadStrings& s = threadStrings();
    // Any Buffer value other than ColumnName or ColumnType selects stringValue.
    std::string& target = buffer == Buffer::ColumnName   ? s.columnName
                          : buffer == Buffer::ColumnType ? s.columnType
                                                         : s.stringValue;
    try {
        target.assign(text);
    } catch (...) {
        // A failed copy returns the constant kEmpty rather than pointing into the buffer.
        return kEmpty;
    }
    return target.c_str();
}

}  // namespace capi
}  // namespace orvex

// Reads the calling thread's error, so errors from other threads are never seen here.
const char* ts_get_last_error(void) { return orvex::capi::lastError(); }
