#ifndef ORVEX_CONNECTION_ROUND_ROBIN_POLICY_H
#define ORVEX_CONNECTION_ROUND_ROBIN_POLICY_H

#include <vector>

#include "common_types.h"

// Query-node choice shared by every supplier and session of the process: one process-wide
// atomic counter, so concurrent callers get different positions.
class RoundRobinPolicy {
public:
    RoundRobinPolicy() = delete;

    // The entry at (counter++ mod size), counter an unsigned 32-bit value that wraps.
    // Throws OrvexException "No available nodes" for an empty list.
    static TEndPoint select(const std::vector<TEndPoint>& nodes);
};

#endif  // ORVEX_CONNECTION_ROUND_ROBIN_POLICY_H
