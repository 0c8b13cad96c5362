/*
 * These tests cover two things. RoundRobinPolicy::select hands out the nodes of a list in turn
 * from a counter shared by the whole process, and raises on an empty list. StaticNodesSupplier
 * returns its list unchanged and picks the query endpoint through the selection policy it is
 * given. An empty list or an OrvexException from the policy yields an empty Optional, and other
 * exceptions from the policy propagate to the caller.
 */
#include "connection/RoundRobinPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "connection/StaticNodesSupplier.h"
#include "support/OrvexMessage.h"
#include "support/TestEndpoint.h"

namespace {

using orvex::test::endpoint;

// The three nodes have distinct ip values, so a pick can be identified by its ip alone.
const std::vector<TEndPoint> kThree = {endpoint("a", 1), endpoint("b", 2), endpoint("c", 3)};

// Must stay the first test of this file: the counter is process-wide and starts at 0.
TEST(RoundRobinPolicyTest, FirstSelectionsOfTheProcessStartAtZeroAndWrapAround) {
    std::vector<std::string> picked;
    // The fourth pick wraps back to "a": counter value 3 over three nodes gives index 0.
    for (int i = 0; i < 4; ++i) picked.push_back(RoundRobinPolicy::select(kThree).ip);
    EXPECT_EQ(picked, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(RoundRobinPolicyTest, EmptyListRaises) {
    EXPECT_EQ(orvex::test::orvexMessage([] { RoundRobinPolicy::select({}); }),
              "No available nodes");
}

TEST(StaticNodesSupplierTest, KeepsTheListAsGiven) {
    // A duplicate entry and the order of entries both survive unchanged.
    const std::vector<TEndPoint> given = {endpoint("a", 1), endpoint("b", 2), endpoint("a", 1)};
    StaticNodesSupplier supplier(given);
    EXPECT_EQ(supplier.getEndPointList(), given);
}

TEST(StaticNodesSupplierTest, QueryEndPointComesFromThePolicy) {
    int calls = 0;
    StaticNodesSupplier supplier(kThree, [&calls](const std::vector<TEndPoint>& list) {
        ++calls;
        return list.back();
    });
    Optional<TEndPoint> chosen = supplier.getQueryEndPoint();
    ASSERT_TRUE(chosen.is_initialized());
    EXPECT_EQ(chosen.value(), endpoint("c", 3));
    EXPECT_EQ(calls, 1);
}

TEST(StaticNodesSupplierTest, EmptyListOrFailingPolicyGivesNoNode) {
    bool called = false;
    // With an empty list the policy is never called, so list.front() never runs on an empty
    // vector.
    StaticNodesSupplier empty({}, [&called](const std::vector<TEndPoint>& list) {
        called = true;
        return list.front();
    });
    EXPECT_FALSE(empty.getQueryEndPoint().is_initialized());
    EXPECT_FALSE(called);

    StaticNodesSupplier failing(
        kThree, [](const std::vector<TEndPoint>&) -> TEndPoint { throw OrvexException("no"); });
    EXPECT_FALSE(failing.getQueryEndPoint().is_initialized());
}

TEST(StaticNodesSupplierTest, OtherPolicyFailuresPassThrough) {
    // A default-constructed std::function throws bad_function_call when called, and
    // getQueryEndPoint lets that exception through, unlike OrvexException.
    StaticNodesSupplier noPolicy(kThree, StaticNodesSupplier::SelectionPolicy());
    EXPECT_THROW(noPolicy.getQueryEndPoint(), std::bad_function_call);
}

}  // namespace
