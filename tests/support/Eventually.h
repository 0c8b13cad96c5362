#ifndef ORVEX_TEST_EVENTUALLY_H
#define ORVEX_TEST_EVENTUALLY_H

// Waits for a condition that another thread, or a test node, makes true in its own time:
//
//   ASSERT_TRUE(eventually("the node noticed the closed socket",
//                          [&] { return cluster().counters().liveConnections == 0; }));
//
// The assertion fails with `what` when the condition never holds within the bound.

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/Promptly.h"

namespace orvex {
namespace test {

template <class Pred>
::testing::AssertionResult eventually(const std::string& what, Pred holds,
                                      std::chrono::milliseconds limit = kPromptly) {
    if (holdsWithin(limit, std::move(holds))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "never came to pass within " << limit.count() << " ms: " << what;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_EVENTUALLY_H
