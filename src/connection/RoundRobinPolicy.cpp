/*
 * Picks query nodes in turn from one process-wide counter.
 */
#include "connection/RoundRobinPolicy.h"

#include <atomic>
#include <cstdint>

#include "Exceptions.h"

namespace {

std::atomic<uint32_t> selectionCounter{0};

}  // namespace

TEndPoint RoundRobinPolicy::select(const std::vector<TEndPoint>& nodes) {
    if (nodes.empty()) {
        throw OrvexException("No available nodes");
    }
    // Relaxed order is enough, since only distinct positions matter; for example, position 5 over
    // 3 nodes gives index 2.
    uint32_t position = selectionCounter.fetch_add(1, std::memory_order_relaxed);
    return nodes[position % nodes.size()];
}
