/*
 * Builds a new test cluster for each test from clusterOptions() and, at teardown, waits until
 * nothing is open on it, failing the test if anything remains, then destroys it.
 */
#include "support/ClusterFixture.h"

namespace orvex {
namespace cluster {

void ClusterFixture::SetUp() {
    ignoreSigpipe();
    cluster_ = std::make_unique<TestCluster>(clusterOptions());
}

void ClusterFixture::TearDown() {
    if (cluster_) expectNothingLeftOpen(*cluster_);
    cluster_.reset();
}

void expectNothingLeftOpen(const TestCluster& cluster) {
    std::string open = cluster.waitUntilNothingOpen();
    EXPECT_EQ(open, "") << "the test left sessions or queries open on the cluster";
}

}  // namespace cluster
}  // namespace orvex
