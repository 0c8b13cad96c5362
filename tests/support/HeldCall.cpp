/*
 * Forwards waiting and releasing for one latch to the shared ClusterState, which holds the call.
 */
#include "support/HeldCall.h"

#include <utility>

#include "support/ClusterState.h"

namespace orvex {
namespace cluster {

HeldCall::HeldCall(std::shared_ptr<ClusterState> state, size_t latch)
    : state_(std::move(state)), latch_(latch) {}

HeldCall::~HeldCall() {
    // A moved-from handle has null state and releases nothing.
    if (state_) state_->release(latch_);
}

bool HeldCall::waitEntered(std::chrono::milliseconds limit) {
    return state_->waitEntered(latch_, limit);
}

void HeldCall::release() { state_->release(latch_); }

}  // namespace cluster
}  // namespace orvex
