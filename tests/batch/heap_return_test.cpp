// Free heap a writer gives back to the system while its sends fail: pages freed in the middle
// of a thread's arena, which the heap itself never gives back, leave the process's resident
// memory; a trim that could not end by its deadline does not start.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "batch/HeapReturn.h"
#include "support/ProcessStatus.h"

using orvex::batch::HeapClock;
using orvex::batch::returnFreeHeap;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsTheLibrarys = false;  // the sanitizer's allocator serves malloc
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kHeapIsTheLibrarys = false;
#else
constexpr bool kHeapIsTheLibrarys = true;
#endif
#else
constexpr bool kHeapIsTheLibrarys = true;
#endif

long residentKib() { return orvex::test::statusKib("VmRSS"); }

constexpr size_t kChunk = 8 * 1024;  // below the heap's mapping threshold: from an arena
constexpr size_t kChunks = 4096;     // 32 MiB
constexpr size_t kKeepEvery = 16;    // one chunk in 16 stays: the arena's top cannot shrink

// Fills 32 MiB of a thread's arena, then frees all but one chunk in 16, from that thread (a
// producer dropping a raised failure's tablets). Returns the chunks still held.
std::vector<char*> arenaWithHoles() {
    std::vector<char*> kept;
    std::thread producer([&kept] {
        std::vector<char*> chunks(kChunks);
        for (char*& chunk : chunks) {
            chunk = static_cast<char*>(::operator new(kChunk));
            std::memset(chunk, 1, kChunk);
        }
        for (size_t i = 0; i < kChunks; ++i) {
            if (i % kKeepEvery == 0) {
                kept.push_back(chunks[i]);
            } else {
                ::operator delete(chunks[i]);
            }
        }
    });
    producer.join();
    return kept;
}

void release(std::vector<char*>& kept) {
    for (char* chunk : kept) ::operator delete(chunk);
    kept.clear();
}

TEST(HeapReturn, FreePagesInAnArenaLeaveTheProcessOnlyWhenATrimMayEndByItsDeadline) {
    if (!kHeapIsTheLibrarys) GTEST_SKIP() << "the heap is the sanitizer's";
    std::vector<char*> kept = arenaWithHoles();
    const long holes = residentKib();

    // Nothing else in this process trims, so the schedule holds no trim back.
    returnFreeHeap(HeapClock::now() - std::chrono::seconds(1));  // its deadline has passed
    EXPECT_GT(residentKib(), holes - 8 * 1024) << "a trim started past its deadline";

    returnFreeHeap();
    // 30 MiB free in holes of 120 KiB: nearly all of it whole pages.
    EXPECT_LT(residentKib(), holes - 20 * 1024);
    release(kept);
}

}  // namespace
