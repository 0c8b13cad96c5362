#include "batch/HeldFailure.h"

#include <utility>

#include "batch/PieceEncoding.h"

namespace orvex {
namespace batch {

HeldFailure::HeldFailure(BatchWriteFailure failure, std::vector<EncodedTablet> encoded)
    : rows_(failure.rows), failure_(std::move(failure)), encoded_(std::move(encoded)) {}

BatchWriteFailure& HeldFailure::get(std::chrono::steady_clock::time_point until) {
    std::call_once(made_, [this, until] {
        try {
            failure_.tablets.reserve(failure_.tablets.size() + encoded_.size());
            for (EncodedTablet& encoded : encoded_) {
                if (until != std::chrono::steady_clock::time_point::max() &&
                    std::chrono::steady_clock::now() >= until) {
                    break;
                }
                failure_.tablets.push_back(tabletOf(std::move(encoded)));
                encoded = EncodedTablet();
            }
        } catch (...) {
            std::vector<Tablet>().swap(failure_.tablets);
        }
        std::vector<EncodedTablet>().swap(encoded_);
    });
    return failure_;
}

}  // namespace batch
}  // namespace orvex
