#ifndef ORVEX_BATCH_SEND_IN_CALLS_H
#define ORVEX_BATCH_SEND_IN_CALLS_H

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "BatchWriter.h"
#include "batch/RowBuffer.h"
#include "batch/TabletSink.h"

namespace orvex {
namespace batch {

// Sends the buffers through `sink` in calls of about kCallTarget request bytes (never more
// than kRequestLimit), in order, and returns the failures. A buffer too large for one call
// is cut into several tablets, each in a call of its own; a call holds at most one tablet
// per device or table. The next call's tablets, when they are few, are made on a thread of
// their own while the current call is on the wire; each buffer is released once its last
// tablet is made.
// Each call runs under the deadline `callEnd` gives as it starts (max: none); a call whose
// deadline has passed already is not sent, and its rows are reported lost. Raises nothing.
std::vector<BatchWriteFailure> sendInCalls(
    std::vector<std::unique_ptr<RowBuffer>>& buffers, TabletSink& sink,
    const std::function<std::chrono::steady_clock::time_point()>& callEnd);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_SEND_IN_CALLS_H
