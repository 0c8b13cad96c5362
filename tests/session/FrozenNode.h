#ifndef ORVEX_TESTS_SESSION_FROZEN_NODE_H
#define ORVEX_TESTS_SESSION_FROZEN_NODE_H

// A test node that freezes: it accepts and never answers the calls of one kind (each waits
// kFrozenMs, past every bound the tests check), until it is thawed by a restart, which ends
// the delayed calls and the sessions they belong to.

#include <cstddef>
#include <string>

#include "support/TestCluster.h"

namespace orvex {
namespace test {

// Far above every bound checked: only a wait for the node itself comes near it.
constexpr int kFrozenMs = 12000;

// The next `count` calls of `op` on `node` wait kFrozenMs.
inline void freezeCalls(cluster::TestCluster& cluster, const std::string& op, int count = 4,
                        size_t node = 0) {
    for (int i = 0; i < count; ++i) cluster.script(node, op, cluster::Scripted::delay(kFrozenMs));
}

inline void thawNode(cluster::TestCluster& cluster, size_t node = 0) {
    cluster.clearScripts();
    cluster.stopNode(node);
    cluster.startNode(node);
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_SESSION_FROZEN_NODE_H
