#ifndef ORVEX_CONNECTION_STATIC_NODES_SUPPLIER_H
#define ORVEX_CONNECTION_STATIC_NODES_SUPPLIER_H

#include <functional>
#include <vector>

#include "connection/INodesSupplier.h"
#include "connection/RoundRobinPolicy.h"

// A node list fixed at construction, kept as given (repeated entries included). Nothing
// changes the list, so it needs no lock; the policy must itself be safe to call from
// several threads (RoundRobinPolicy::select is).
class StaticNodesSupplier : public INodesSupplier {
public:
    using SelectionPolicy = std::function<TEndPoint(const std::vector<TEndPoint>&)>;

    explicit StaticNodesSupplier(const std::vector<TEndPoint>& endpoints,
                                 SelectionPolicy selectionPolicy = RoundRobinPolicy::select);

    // Empty for an empty list or when the policy raises OrvexException; other exceptions
    // of the policy pass through.
    Optional<TEndPoint> getQueryEndPoint() override;
    std::vector<TEndPoint> getEndPointList() override;

private:
    const std::vector<TEndPoint> endpoints_;
    const SelectionPolicy selectionPolicy_;
};

#endif  // ORVEX_CONNECTION_STATIC_NODES_SUPPLIER_H
