#ifndef ORVEX_TEST_NODE_LIST_ANSWER_H
#define ORVEX_TEST_NODE_LIST_ANSWER_H

#include <vector>

#include "common_types.h"
#include "support/ClusterStore.h"

namespace orvex {
namespace cluster {

// A "SHOW AVAILABLE URLS" answer naming `nodes` in order, shaped like a node's own:
// "RpcAddress" (TEXT) and "RpcPort" (INT32), no time column.
inline ResultSet nodeListAnswer(const std::vector<TEndPoint>& nodes) {
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    rs.addColumn("RpcAddress", kText);
    rs.addColumn("RpcPort", kInt32);
    for (const TEndPoint& node : nodes) {
        rs.times.push_back(0);
        rs.rows.push_back({Value::bytes(kText, node.ip), Value::integer(kInt32, node.port)});
    }
    return rs;
}

// The same answer without end: every batch names the nodes again and promises more.
inline ResultSet endlessNodeListAnswer(const std::vector<TEndPoint>& nodes) {
    ResultSet rs = nodeListAnswer(nodes);
    rs.endless = true;
    return rs;
}

}  // namespace cluster
}  // namespace orvex

#endif  // ORVEX_TEST_NODE_LIST_ANSWER_H
