#ifndef ORVEX_BATCH_HELD_FAILURE_H
#define ORVEX_BATCH_HELD_FAILURE_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "BatchWriter.h"
#include "session/EncodedTablet.h"

namespace orvex {
namespace batch {

// A failure as the writer holds it until it is raised. When its rows came back as encoded
// request entries, their tablets are made on first use, by the thread that raises it or runs
// the error callback: the sending thread keeps only the entries, which are far smaller, and
// the tablets are made by the thread that will free them, in memory that thread reuses for
// its rows. The room the tablets take is counted from the entries before they are kept.
//
// Thread-safe: the callback and a raising caller may ask for it at once; the tablets are made
// once.
class HeldFailure {
public:
    HeldFailure(BatchWriteFailure failure, std::vector<EncodedTablet> encoded);
    HeldFailure(const HeldFailure&) = delete;
    HeldFailure& operator=(const HeldFailure&) = delete;

    // The failure with its tablets; out of memory while they are made, with none (its rows
    // still counted). The first call makes them until `until` at most: those left then are
    // counted only, so that a closing writer does no work in proportion to what it gives up.
    BatchWriteFailure& get(
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // Its rows, whatever get() has made or a raiser has moved out.
    size_t rows() const { return rows_; }

private:
    const size_t rows_;
    std::once_flag made_;
    BatchWriteFailure failure_;
    std::vector<EncodedTablet> encoded_;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_HELD_FAILURE_H
