#ifndef ORVEX_TEST_HELD_CALL_H
#define ORVEX_TEST_HELD_CALL_H

// A latch on the next call of one operation on one test node (TestCluster::hold). The call
// arrives, is logged, and then waits in its handler, so that a test can act while it is
// known to be in flight:
//
//   HeldCall login = cluster.hold(0, "openSession");
//   auto opening = std::async(std::launch::async, [&] { session.open(); });
//   ASSERT_TRUE(login.waitEntered());   // the login is on the node, unanswered
//   ... act while it waits ...
//   login.release();                    // it is served as usual
//
// A held call ends without being served when its node stops (its connection is cut), and
// waits 10 s at most. Destroying the handle releases the call, so a test that fails midway
// leaves nothing held. Thread-safe.

#include <chrono>
#include <cstddef>
#include <memory>

#include "support/Promptly.h"

namespace orvex {
namespace cluster {

class ClusterState;

class HeldCall {
public:
    HeldCall(std::shared_ptr<ClusterState> state, size_t latch);
    ~HeldCall();
    HeldCall(HeldCall&& other) noexcept = default;
    HeldCall& operator=(HeldCall&&) = delete;
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;

    // Waits until the call has reached its handler and is held there; false when no call
    // arrived within `limit`.
    [[nodiscard]] bool waitEntered(std::chrono::milliseconds limit = test::kPromptly);
    // Lets the held call go on; a call that has not arrived yet will pass at once.
    void release();

private:
    std::shared_ptr<ClusterState> state_;  // null once moved from
    size_t latch_;
};

}  // namespace cluster
}  // namespace orvex

#endif  // ORVEX_TEST_HELD_CALL_H
