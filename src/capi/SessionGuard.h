#ifndef ORVEX_CAPI_SESSION_GUARD_H
#define ORVEX_CAPI_SESSION_GUARD_H

// The common steps of every status function over a session handle: clear the last error,
// refuse a NULL handle, then run the body (its own checks, conversions and the call) inside
// the guard. The body returns the status (kOk, or fail(...) from a check).

#include "capi/Frame.h"
#include "capi/Handles.h"

namespace orvex {
namespace capi {

template <class Handle, class Body>
int64_t onHandle(Handle* handle, const char* nullText, Body&& body) noexcept {
    clearLastError();
    if (handle == nullptr) return fail(kNullHandle, nullText);
    return guarded([&]() -> int64_t { return body(*handle); });
}

template <class Body>
int64_t onSession(CSession_* session, Body&& body) noexcept {
    return onHandle(session, "session is null", [&](CSession_& s) { return body(*s.session); });
}

template <class Body>
int64_t onTableSession(CTableSession_* session, Body&& body) noexcept {
    return onHandle(session, "session is null",
                    [&](CTableSession_& s) { return body(*s.session); });
}

// Runs a query body that returns the data set; writes *out on success, NULL on a failure
// after the checks, and leaves it alone when `out` itself is NULL.
template <class Query>
int64_t runQuery(CSessionDataSet_** out, Query&& query) {
    if (out == nullptr) return fail(kInvalidArgument, "dataSet pointer is null");
    try {
        auto handle = std::make_unique<CSessionDataSet_>();
        handle->dataSet = query();
        *out = handle.release();
        return kOk;
    } catch (...) {
        *out = nullptr;
        throw;
    }
}

}  // namespace capi
}  // namespace orvex

#endif  // ORVEX_CAPI_SESSION_GUARD_H
