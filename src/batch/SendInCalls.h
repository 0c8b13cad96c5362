#ifndef ORVEX_BATCH_SEND_IN_CALLS_H
#define ORVEX_BATCH_SEND_IN_CALLS_H

#include <memory>
#include <vector>

#include "BatchWriter.h"
#include "batch/RowBuffer.h"
#include "batch/TabletSink.h"

namespace orvex {
namespace batch {

// Bytes of values and times one call carries at most, unless a single buffer is larger: well
// below the frame a node accepts, and large enough that a call's round trip is small beside
// its transfer.
constexpr size_t kCallBytes = 4 * 1024 * 1024;

// Sends the buffers through `sink` in calls of about kCallBytes, in order, and returns the
// failures. The next call's tablets are made (rows sorted, cells copied) on a thread of
// their own while the current call is on the wire. Each buffer is released once its tablet
// is made. Raises nothing.
std::vector<BatchWriteFailure> sendInCalls(std::vector<std::unique_ptr<RowBuffer>>& buffers,
                                           TabletSink& sink);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_SEND_IN_CALLS_H
