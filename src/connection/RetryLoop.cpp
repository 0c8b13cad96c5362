/*
 * Holds the retry loops' out-of-line helpers: the debug line for a status loop whose wait threw,
 * and the failure a loop reports once its deadline has passed.
 */
#include "connection/RetryLoop.h"

#include <string>

#include <thrift/transport/TTransportException.h>

#include "model/Logging.h"

namespace orvex {

void logInterruptedWait(int32_t attempt, int64_t retryIntervalMs) {
    log_debug("Thread was interrupted during retry " + std::to_string(attempt) +
              " with wait time " + std::to_string(retryIntervalMs) + " ms. Exiting retry loop.");
}

std::exception_ptr timedOutFailure(const CallDeadline& deadline) {
    using apache::thrift::transport::TTransportException;
    // Wrapped as an exception_ptr, so the loops store it as their failure without throwing it.
    return std::make_exception_ptr(TTransportException(TTransportException::TIMED_OUT, deadline.text()));
}

}  // namespace orvex
