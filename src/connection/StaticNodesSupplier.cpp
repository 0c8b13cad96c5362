/*
 * Hands out end points from a list fixed at construction, choosing each query end point through
 * the given policy.
 */
#include "connection/StaticNodesSupplier.h"

#include <utility>

#include "Exceptions.h"

StaticNodesSupplier::StaticNodesSupplier(const std::vector<TEndPoint>& endpoints,
                                         SelectionPolicy selectionPolicy)
    : endpoints_(endpoints), selectionPolicy_(std::move(selectionPolicy)) {}

Optional<TEndPoint> StaticNodesSupplier::getQueryEndPoint() {
    // Checked first so that the policy never sees an empty list.
    if (endpoints_.empty()) {
        return Optional<TEndPoint>::none();
    }
    try {
        return Optional<TEndPoint>(selectionPolicy_(endpoints_));
    } catch (const OrvexException&) {
        return Optional<TEndPoint>::none();
    }
}

std::vector<TEndPoint> StaticNodesSupplier::getEndPointList() { return endpoints_; }
