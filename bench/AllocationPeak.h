#ifndef ORVEX_BENCH_ALLOCATION_PEAK_H
#define ORVEX_BENCH_ALLOCATION_PEAK_H

// The heap a program holds through operator new, and its peak: replaces the global operator
// new and delete, so include it in one file of one benchmark program only. Every thread's
// allocations count (a test node in the same process too), at one atomic add per call.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvex {
namespace bench {

inline std::atomic<int64_t>& heapLive() {
    static std::atomic<int64_t> live{0};
    return live;
}
inline std::atomic<int64_t>& heapPeak() {
    static std::atomic<int64_t> peak{0};
    return peak;
}

inline void countAllocation(void* p) {
    const int64_t live =
        heapLive().fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
        static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = heapPeak().load(std::memory_order_relaxed);
    while (live > peak && !heapPeak().compare_exchange_weak(peak, live)) {
    }
}

// Starts a new peak from what is held now; returns that.
inline int64_t restartHeapPeak() {
    const int64_t live = heapLive().load();
    heapPeak().store(live);
    return live;
}

}  // namespace bench
}  // namespace orvex

void* operator new(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    orvex::bench::countAllocation(p);
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    orvex::bench::heapLive().fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

#endif  // ORVEX_BENCH_ALLOCATION_PEAK_H
