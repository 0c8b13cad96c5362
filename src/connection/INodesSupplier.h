#ifndef ORVEX_CONNECTION_INODES_SUPPLIER_H
#define ORVEX_CONNECTION_INODES_SUPPLIER_H

#include <vector>

#include "Optional.h"
#include "common_types.h"

// The source of the server nodes a session and its connections may use. One supplier is
// shared (by shared_ptr) by a session and every connection of that session.
//
// Thread-safety: both calls may be made from any thread at any time. An implementation
// that refreshes its list takes only its own mutex inside these calls and does no network
// I/O under it: the supplier's mutex is the last lock of the order in ConnectionOwner.h,
// so callers may hold a connection's call lock and the session mutex while calling.
class INodesSupplier {
public:
    virtual ~INodesSupplier() = default;

    // The node a query should go to by the supplier's selection policy; empty when the
    // list is empty or the policy fails.
    virtual Optional<TEndPoint> getQueryEndPoint() = 0;

    // A copy of the current node list.
    virtual std::vector<TEndPoint> getEndPointList() = 0;
};

#endif  // ORVEX_CONNECTION_INODES_SUPPLIER_H
