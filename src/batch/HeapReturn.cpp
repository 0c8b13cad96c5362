#include "batch/HeapReturn.h"

#if defined(__GLIBC__)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#endif

namespace orvex {
namespace batch {

#if defined(__GLIBC__)
namespace {

// The shortest spacing of two trims in the process, from the end of one to the next.
constexpr std::chrono::milliseconds kTrimEvery{20};
// A trim is followed by a pause of this many times its length, when that is longer; and it
// starts only this many times its predecessor's length before the caller's deadline.
constexpr int kPauseFactor = 4;
// `next` while a trim runs: no other starts meanwhile.
constexpr int64_t kTrimming = INT64_MAX;

// One heap per process, so one schedule for all writers. Steady-clock ticks: before `next`
// no trim starts (a caller claims a trim by setting it to kTrimming); `lastLength`: how long
// the last trim took.
std::atomic<int64_t> next{0};
std::atomic<int64_t> lastLength{0};

int64_t ticks(HeapClock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

void returnFreeHeap(HeapClock::time_point deadline) noexcept {
    const HeapClock::time_point start = HeapClock::now();
    int64_t due = next.load(std::memory_order_relaxed);
    if (ticks(start) < due) return;
    const HeapClock::duration length(lastLength.load(std::memory_order_relaxed));
    if (deadline != HeapClock::time_point::max() && start + kPauseFactor * length > deadline) {
        return;
    }
    if (!next.compare_exchange_strong(due, kTrimming, std::memory_order_relaxed)) return;
    malloc_trim(0);
    const HeapClock::time_point end = HeapClock::now();
    lastLength.store((end - start).count(), std::memory_order_relaxed);
    const HeapClock::duration pause =
        std::max<HeapClock::duration>(kTrimEvery, kPauseFactor * (end - start));
    next.store(ticks(end + pause), std::memory_order_relaxed);
}
#else
void returnFreeHeap(HeapClock::time_point /*deadline*/) noexcept {}
#endif

}  // namespace batch
}  // namespace orvex
