#ifndef ORVEX_BENCH_ALLOCATION_PEAK_H
#define ORVEX_BENCH_ALLOCATION_PEAK_H

// The heap that the threads which opt in hold, and its peak: replaces malloc and its kin
// (operator new and Thrift's buffers included), so include it in one file of one benchmark
// program only. Only allocations and frees made on a counting thread count: a test node or
// relay in the same process is left out.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace orvex {
namespace bench {

inline thread_local bool heapCounted = false;
inline std::atomic<int64_t> heapLive{0};
inline std::atomic<int64_t> heapPeak{0};

inline void heapGrew(void* p) {
    if (p == nullptr || !heapCounted) return;
    const int64_t size = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t live = heapLive.fetch_add(size) + size;
    int64_t peak = heapPeak.load(std::memory_order_relaxed);
    while (live > peak && !heapPeak.compare_exchange_weak(peak, live)) {
    }
}
inline void heapShrank(void* p) {
    if (p == nullptr || !heapCounted) return;
    heapLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

// Makes the calling thread count from now on, and starts a new peak from what is held now;
// returns that.
inline int64_t restartHeapPeak() {
    heapCounted = true;
    const int64_t live = heapLive.load();
    heapPeak.store(live);
    return live;
}

}  // namespace bench
}  // namespace orvex

extern "C" {
void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    orvex::bench::heapGrew(p);
    return p;
}
void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    orvex::bench::heapGrew(p);
    return p;
}
void* realloc(void* old, size_t size) {
    orvex::bench::heapShrank(old);
    void* p = __libc_realloc(old, size);
    if (p == nullptr && size != 0) {
        orvex::bench::heapGrew(old);  // the old block stays
    }
    orvex::bench::heapGrew(p);
    return p;
}
void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    orvex::bench::heapGrew(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) {
    orvex::bench::heapShrank(p);
    __libc_free(p);
}
}

#endif  // ORVEX_BENCH_ALLOCATION_PEAK_H
