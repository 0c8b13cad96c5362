#ifndef ORVEX_TESTS_BATCH_SENDER_TEST_SUPPORT_H
#define ORVEX_TESTS_BATCH_SENDER_TEST_SUPPORT_H

// Helpers of the tests that drive a send directly, without a writer or a node.

#include <vector>

#include "batch/TabletSink.h"

namespace orvex {
namespace test {

// A tree-model sink whose node stores every call at once.
class StoringSink : public orvex::batch::TabletSink {
public:
    std::vector<orvex::batch::CallLoss> send(orvex::batch::CallTablets&,
                                             Clock::time_point) override {
        return {};
    }
    bool tableModel() const override { return false; }
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_BATCH_SENDER_TEST_SUPPORT_H
