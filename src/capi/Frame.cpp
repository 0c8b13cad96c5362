#include "capi/Frame.h"

#include <new>
#include <stdexcept>
#include <string>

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
        s.lastError.assign(text != nullptr ? text : "");
        s.lastErrorLost = false;
    } catch (...) {
        s.lastError.clear();
        s.lastErrorLost = true;
    }
}

const char* lastError() noexcept {
    const ThreadStrings& s = threadStrings();
    return s.lastErrorLost ? kOutOfMemory : s.lastError.c_str();
}

int64_t fail(int64_t code, const char* text) noexcept {
    setLastError(text);
    return code;
}

int64_t statusOfCurrentException() noexcept {
    try {
        throw;
    } catch (const OrvexConnectionException& e) {
        return fail(kConnectionFailure, e.what());
    } catch (const ExecutionException& e) {
        return fail(kExecutionFailure, e.what());
    } catch (const StatementExecutionException& e) {
        return fail(kExecutionFailure, e.what());
    } catch (const BatchExecutionException& e) {
        return fail(kExecutionFailure, e.what());
    } catch (const std::out_of_range& e) {
        return fail(kInvalidArgument, e.what());
    } catch (const std::invalid_argument& e) {
        return fail(kInvalidArgument, e.what());
    } catch (const std::exception& e) {
        return fail(kOtherFailure, e.what());
    } catch (...) {
        return fail(kOtherFailure, "non-standard exception");
    }
}

const char* keepInBuffer(Buffer buffer, const std::string& text) noexcept {
    ThreadStrings& s = threadStrings();
    std::string& target = buffer == Buffer::ColumnName   ? s.columnName
                          : buffer == Buffer::ColumnType ? s.columnType
                                                         : s.stringValue;
    try {
        target.assign(text);
    } catch (...) {
        return kEmpty;
    }
    return target.c_str();
}

}  // namespace capi
}  // namespace orvex

const char* ts_get_last_error(void) { return orvex::capi::lastError(); }
