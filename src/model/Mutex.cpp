#include "model/Mutex.h"

#if ORVEX_LOCK_RANKS

#include <cstdio>
#include <cstdlib>

namespace orvex {
namespace lock_ranks {

namespace {

struct Held {
    const void* lock;
    LockRank rank;
    const char* name;
};

// Plain data, so that the record needs no destructor: locks are still taken while a thread
// or the process exits. More locks than this held at once is a fault of its own.
constexpr int kMaxHeld = 16;
thread_local Held tHeld[kMaxHeld];
thread_local int tHeldCount = 0;

[[noreturn]] void fail(const char* what, const char* name, LockRank rank, const Held& held) {
    std::fprintf(stderr,
                 "orvex lock order violated: %s \"%s\" (rank %d) while holding \"%s\" (rank %d); "
                 "locks are taken in increasing rank only (model/LockRank.h)\n",
                 what, name, static_cast<int>(rank), held.name, static_cast<int>(held.rank));
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void acquiring(const void* lock, LockRank rank, const char* name) {
    for (int i = 0; i < tHeldCount; ++i) {
        const Held& held = tHeld[i];
        if (held.lock == lock) {
            fail("taking again", name, rank, held);
        }
        if (held.rank >= rank) {
            fail("taking", name, rank, held);
        }
    }
    if (tHeldCount == kMaxHeld) {
        std::fprintf(stderr, "orvex lock order: more than %d locks held at once, taking \"%s\"\n",
                     kMaxHeld, name);
        std::fflush(stderr);
        std::abort();
    }
    tHeld[tHeldCount++] = Held{lock, rank, name};
}

void released(const void* lock) {
    // Usually the last one taken; MutexLock::unlock may let an outer one go first.
    for (int i = tHeldCount - 1; i >= 0; --i) {
        if (tHeld[i].lock == lock) {
            for (int j = i + 1; j < tHeldCount; ++j) {
                tHeld[j - 1] = tHeld[j];
            }
            --tHeldCount;
            return;
        }
    }
    std::fprintf(stderr, "orvex lock order: releasing a lock this thread does not hold\n");
    std::fflush(stderr);
    std::abort();
}

}  // namespace lock_ranks
}  // namespace orvex

#endif  // ORVEX_LOCK_RANKS
