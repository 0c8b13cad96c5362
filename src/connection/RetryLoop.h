#ifndef ORVEX_CONNECTION_RETRY_LOOP_H
#define ORVEX_CONNECTION_RETRY_LOOP_H

// The one retry engine of the library: how a server call is repeated, when the connection
// logs in again before a repetition, and how long it waits in between. Two policies:
//  - writes (retryWrites): repeat after any failure and after a status asking for a retry,
//    waiting and then reconnecting before every repetition; a failure that a repetition
//    would meet again (endsRetries: a request too large for a node's frame) ends it at once;
//  - status calls (retryOnStatus): repeat only after a status asking for a retry; a failed
//    attempt ends the loop at once. The caller decides whether to reconnect before the wait.
// Both run attempts 0 to maxRetryCount inclusive and keep their state in locals. Both end
// early once the call's deadline passes: a wait is cut to the time left, no attempt or
// login again starts after it, and the loop's failure is then a TIMED_OUT transport failure
// with the deadline's text.

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "common_types.h"
#include "connection/Sleep.h"
#include "rpc/CallDeadline.h"
#include "rpc/ThriftFailure.h"

namespace orvex {

// Outcome of one loop run.
template <class T>
class RetryResult {
public:
    RetryResult(T result, std::exception_ptr exception, int32_t retryAttempts)
        : result_(std::move(result)),
          exception_(std::move(exception)),
          retryAttempts_(retryAttempts) {}

    // The last reply received; a default T when the last attempt failed or none was made.
    const T& getResult() const { return result_; }
    // The same, moved out: a query's reply and its result blocks go on to the data set
    // without a copy. getResult() is unspecified afterwards.
    T takeResult() { return std::move(result_); }
    // The failure of the last attempt; empty when it returned a reply.
    std::exception_ptr getException() const { return exception_; }
    // Index of the attempt that ended the loop; maxRetryCount + 1 when all were used.
    int32_t getRetryAttempts() const { return retryAttempts_; }

private:
    T result_;
    std::exception_ptr exception_;
    int32_t retryAttempts_;
};

struct RetrySettings {
    int32_t maxRetryCount = 0;
    int64_t retryIntervalMs = 0;
};

// The status a reply carries: the reply itself for TSStatus, its `status` field otherwise.
inline const TSStatus& statusOf(const TSStatus& status) { return status; }
template <class Reply>
const TSStatus& statusOf(const Reply& reply) {
    return reply.status;
}

// A status asks for a retry only when needRetry is both set and true.
inline bool asksForRetry(const TSStatus& status) {
    return status.__isset.needRetry && status.needRetry;
}

// Logs the wait of a status loop that failed and so ended the loop.
void logInterruptedWait(int32_t attempt, int64_t retryIntervalMs);

// The failure of a loop ended by its call's deadline. REQUIRES: deadline.passed().
std::exception_ptr timedOutFailure(const CallDeadline& deadline);

// Write loop. `reconnect` logs in again and says whether it succeeded; a repetition whose
// reconnect failed makes no attempt and keeps the outcome of the attempt before it.
template <class T>
RetryResult<T> retryWrites(const RetrySettings& settings, const std::function<T()>& attempt,
                           const std::function<bool()>& reconnect,
                           const CallDeadline& deadline = CallDeadline()) {
    T result{};
    std::exception_ptr failure;
    int32_t i = 0;
    for (; i <= settings.maxRetryCount; ++i) {
        if (i > 0) {
            if (deadline.passed()) {
                result = T{};
                failure = timedOutFailure(deadline);
                break;
            }
            try {
                sleepMs(deadline.clip(settings.retryIntervalMs));
            } catch (const std::exception&) {
                break;
            }
            if (deadline.passed()) {
                result = T{};
                failure = timedOutFailure(deadline);
                break;
            }
            if (!reconnect()) {
                continue;
            }
            failure = nullptr;
            result = T{};
        }
        try {
            result = attempt();
        } catch (...) {
            failure = std::current_exception();
            if (endsRetries(failure)) break;  // sent again, it would fail again
            continue;
        }
        if (!asksForRetry(statusOf(result))) {
            break;
        }
    }
    return RetryResult<T>(std::move(result), std::move(failure), i);
}

// Status loop. After an attempt whose status asks for a retry, `beforeWait` runs with that
// status (the caller reconnects there when it must; the next attempt is made either way),
// then the loop waits. A failed attempt leaves a default status and so ends the loop.
template <class T>
RetryResult<T> retryOnStatus(const RetrySettings& settings, const std::function<T()>& attempt,
                             const std::function<void(const TSStatus&)>& beforeWait,
                             const CallDeadline& deadline = CallDeadline()) {
    T result{};
    std::exception_ptr failure;
    int32_t i = 0;
    for (; i <= settings.maxRetryCount; ++i) {
        try {
            result = attempt();
            failure = nullptr;
        } catch (...) {
            result = T{};
            failure = std::current_exception();
        }
        if (!asksForRetry(statusOf(result))) {
            break;
        }
        if (deadline.passed()) {
            result = T{};
            failure = timedOutFailure(deadline);
            break;
        }
        beforeWait(statusOf(result));
        try {
            sleepMs(deadline.clip(settings.retryIntervalMs));
        } catch (const std::exception&) {
            logInterruptedWait(i, settings.retryIntervalMs);
            break;
        }
        if (deadline.passed()) {
            result = T{};
            failure = timedOutFailure(deadline);
            break;
        }
    }
    return RetryResult<T>(std::move(result), std::move(failure), i);
}

}  // namespace orvex

#endif  // ORVEX_CONNECTION_RETRY_LOOP_H
