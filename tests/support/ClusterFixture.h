#ifndef ORVEX_TEST_CLUSTER_FIXTURE_H
#define ORVEX_TEST_CLUSTER_FIXTURE_H

// GoogleTest fixture with a fresh TestCluster per test. After the test body it checks that
// no session and no query was left open on the cluster (clients close their connections
// asynchronously, so it waits a little for them). Fixtures that keep sessions or data sets
// as members must release them in their own TearDown before calling this one's.
//
//   class MyTest : public orvex::cluster::ClusterFixture {
//       ClusterOptions clusterOptions() const override { ClusterOptions o; o.nodes = 3; return o; }
//   };

#include <memory>

#include <gtest/gtest.h>

#include "support/TestCluster.h"

namespace orvex {
namespace cluster {

class ClusterFixture : public ::testing::Test {
protected:
    virtual ClusterOptions clusterOptions() const { return ClusterOptions(); }

    void SetUp() override;
    void TearDown() override;

    TestCluster& cluster() { return *cluster_; }

    std::unique_ptr<TestCluster> cluster_;
};

// The same check for clusters a test makes itself.
void expectNothingLeftOpen(const TestCluster& cluster);

}  // namespace cluster
}  // namespace orvex

#endif
