#include "connection/RetryLoop.h"

#include <string>

#include "model/Logging.h"

namespace orvex {

void logInterruptedWait(int32_t attempt, int64_t retryIntervalMs) {
    log_debug("Thread was interrupted during retry " + std::to_string(attempt) +
              " with wait time " + std::to_string(retryIntervalMs) + " ms. Exiting retry loop.");
}

}  // namespace orvex
