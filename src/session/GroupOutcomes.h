#ifndef ORVEX_SESSION_GROUP_OUTCOMES_H
#define ORVEX_SESSION_GROUP_OUTCOMES_H

// The outcome of each group (one request, one node) of a grouped tablet write, as the write
// path hands it back to a caller that needs to tell what one node stored from what another
// refused or left unknown.

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "Tablet.h"

namespace orvex {

// What became of one group (one request, one node) of a tree-model write of encoded tablets.
struct EncodedGroupOutcome {
    // Positions among the write's tablets of the group's, in the order its request holds
    // them.
    std::vector<size_t> tablets;
    // Null when the group was stored; otherwise the failure as the connection raised it: a
    // refusal keeps its class (ExecutionException with its status, BatchExecutionException
    // with one sub-status per tablet, in the order above), a lost connection or an exhausted
    // deadline is an OrvexConnectionException.
    std::exception_ptr failure;
};

// What became of one group of a table-model tablet write: the rows one node was sent.
struct RowGroupOutcome {
    // The group's rows as a tablet of their own, in the caller's row order; null when the
    // group is the caller's whole tablet (no split: the tablet went to one node as it is).
    std::unique_ptr<Tablet> rows;
    // As EncodedGroupOutcome::failure, a refusal being an ExecutionException or a
    // BatchExecutionException as the node answered.
    std::exception_ptr failure;
};

}  // namespace orvex

#endif  // ORVEX_SESSION_GROUP_OUTCOMES_H
