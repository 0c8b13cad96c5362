#include "batch/HeldFailure.h"

#include <utility>

#include "batch/PieceEncoding.h"

namespace orvex {
namespace batch {

HeldFailure::HeldFailure(BatchWriteFailure failure, std::vector<EncodedTablet> encoded, bool lent)
    : rows_(failure.rows), failure_(std::move(failure)), encoded_(std::move(encoded)), lent_(lent) {}

const BatchWriteFailure& HeldFailure::get(TimePoint until) {
    std::call_once(made_, [this, until] {
        bool all = false;
        try {
            failure_.tablets.reserve(failure_.tablets.size() + encoded_.size());
            size_t made = 0;
            for (EncodedTablet& encoded : encoded_) {
                if (until != TimePoint::max() && std::chrono::steady_clock::now() >= until) {
                    break;
                }
                failure_.tablets.push_back(tabletOf(std::move(encoded)));
                encoded = EncodedTablet();
                ++made;
            }
            all = made == encoded_.size();
        } catch (...) {
            std::vector<Tablet>().swap(failure_.tablets);
        }
        // Entries left unmade (past `until`) are freed with the failure, by whoever lets go
        // of it last: a closing writer does so off close()'s path.
        if (all) std::vector<EncodedTablet>().swap(encoded_);
    });
    return failure_;
}

bool HeldFailure::giveBack() {
    MutexLock lock(mu_);
    const bool wasLent = lent_;
    lent_ = false;
    return wasLent && settled_;
}

bool HeldFailure::settle() {
    MutexLock lock(mu_);
    settled_ = true;
    return !lent_;
}

BatchWriteFailure HeldFailure::take(TimePoint until) {
    get(until);
    {
        MutexLock lock(mu_);
        if (!lent_) return std::move(failure_);
    }
    // The callback only reads it: a copy made beside its reads is safe.
    return failure_;
}

}  // namespace batch
}  // namespace orvex
