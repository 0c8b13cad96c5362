#ifndef ORVEX_BATCH_HELD_FAILURE_H
#define ORVEX_BATCH_HELD_FAILURE_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "BatchWriter.h"
#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"
#include "session/EncodedTablet.h"

namespace orvex {
namespace batch {

// A failure as the writer holds it until it is raised. When its rows came back as encoded
// request entries, their tablets are made on first use, by the thread that raises it or runs
// the error callback: the sending thread keeps only the entries, which are far smaller, and
// the tablets are made by the thread that will free them, in memory that thread reuses for
// its rows. The room the tablets take is counted from the entries before they are kept.
//
// The hand-over. A background failure is raised by whichever caller comes first, possibly
// while the error callback still reads it on the writer's thread. It is lent to the callback
// from the moment it is made until giveBack(); take() copies it while it is lent and moves it
// out otherwise. The lock orders the two: a move begins only after the callback's reads have
// ended.
//
// Its room. The room kept for its tablets is given back once both sides are done with it:
// the callback (giveBack(), or never lent) and the raiser (settle(), after take() or after
// giving it up). Whichever of the two comes last is told so, and gives the room back: a copy
// the callback still reads counts against the bound as the tablets do until it goes, while
// the raised copy is the caller's.
class HeldFailure {
public:
    // `lent`: the error callback reads it until giveBack().
    HeldFailure(BatchWriteFailure failure, std::vector<EncodedTablet> encoded, bool lent);
    HeldFailure(const HeldFailure&) = delete;
    HeldFailure& operator=(const HeldFailure&) = delete;

    using TimePoint = std::chrono::steady_clock::time_point;

    // The failure with its tablets (none, its rows still counted, when memory ran out while
    // they were made), to read: by the callback while lent, or by the thread that raises it
    // before take(). The first call makes them until `until` at most: those left then are
    // counted only, so that a closing writer does no work in proportion to what it gives up;
    // their entries are freed with the failure.
    const BatchWriteFailure& get(TimePoint until = TimePoint::max());
    // The callback reads it no more (or will not run). True when the raiser was done with it
    // before: the room is the caller's to give back, once it has let go of the failure.
    [[nodiscard]] bool giveBack() EXCLUDES(mu_);
    // The failure for raising, once: moved out when it is not lent, copied otherwise.
    BatchWriteFailure take(TimePoint until = TimePoint::max()) EXCLUDES(mu_);
    // The raiser is done with it: raised, or given up counted only. True when the callback
    // is done with it too: the room is the caller's to give back.
    [[nodiscard]] bool settle() EXCLUDES(mu_);
    // Its rows, whatever get() has made or take() has moved out.
    size_t rows() const { return rows_; }

private:
    const size_t rows_;
    std::once_flag made_;
    BatchWriteFailure failure_;
    std::vector<EncodedTablet> encoded_;
    Mutex mu_{LockRank::BatchFailure, "HeldFailure::mu_"};
    bool lent_ GUARDED_BY(mu_);
    bool settled_ GUARDED_BY(mu_) = false;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_HELD_FAILURE_H
