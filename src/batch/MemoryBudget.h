#ifndef ORVEX_BATCH_MEMORY_BUDGET_H
#define ORVEX_BATCH_MEMORY_BUDGET_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>

#include "model/Mutex.h"
#include "model/ThreadAnnotations.h"

namespace orvex {
namespace batch {

// Room a shard has taken from the budget's pool and not used yet. Guarded by its shard's
// lock; the budget never reads it on its own.
struct Credit {
    size_t rows = 0;
    size_t bytes = 0;
};

// A writer's memory budget: maxBufferedRows rows and maxBufferedBytes bytes, of which a part
// (the send reserve) is kept for the tablets and requests of the send in progress.
//
// Where the room is, at any time (bytes; rows alike, without the reserve and what only
// bytes hold):
//   pool + the shards' credit + rows in shards + rows sending + failures kept + set aside
//     + borrowed = maxBufferedBytes - reserve
// Rows take room from the pool through their shard's credit (take) and hold it from their
// add until the call of their last tablet ends (done); a failure's tablets take it until they
// are raised (keep, unkeep). A send's tablets and requests count in flight against the
// reserve and the room set aside beside it for a call larger than the reserve (setAside: a
// row whose call alone passes the reserve has the difference set aside when it is added, and
// it stays for the budget's life, as large as the largest such difference); what passes
// both is borrowed from the pool while the pool has it. So while every call is of rows
// added with their room set aside, what is in flight never passes reserve + set aside and
// what is counted never passes maxBufferedBytes.
// heldBytes() is what is held outside the shards: the shards' own rows are counted by their
// owner.
//
// Thread-safe. The pool is a pair of atomics, so that producers of different shards share no
// lock; the waits for room take this budget's lock (rank BatchRoom), a leaf.
class MemoryBudget {
public:
    using Clock = std::chrono::steady_clock;

    // `reserve` (< maxBytes) is kept for the send in progress; a shard takes room in chunks
    // of `chunkRows` rows and `chunkBytes` bytes, or what a row needs when that is more.
    MemoryBudget(size_t maxRows, size_t maxBytes, size_t reserve, size_t chunkRows,
                 size_t chunkBytes);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    size_t maxBytes() const { return maxBytes_; }
    size_t reserve() const { return reserve_; }
    // The most a row may need: the bound less the reserve.
    size_t forRows() const { return maxBytes_ - reserve_; }

    // ---- rows into a shard ----
    // Takes room for one row of `bytes` out of `credit`, topping it up from the pool; false,
    // with `credit` as it was but for room moved into it, when the pool has too little.
    bool take(Credit& credit, size_t bytes);
    // Room take() gave a row that was then not stored goes back to the credit.
    static void untake(Credit& credit, size_t bytes) {
        credit.rows += 1;
        credit.bytes += bytes;
    }
    // Moves `credit` back to the pool, leaving it empty.
    void giveBack(Credit& credit);
    // Whether a row of `bytes` could take its room from the pool now.
    bool fits(size_t bytes) const;

    // ---- rows out of the shards, into a send ----
    // Rows of `bytes` leave their shard for a send: counted here until done().
    void sending(size_t rows, size_t bytes);
    // The send of such rows ended: their room goes back to the pool.
    void done(size_t rows, size_t bytes);
    // A send's tablets and requests of `bytes` are made (`made`) or freed.
    void inFlight(size_t bytes, bool made);

    // ---- room for a call larger than the reserve ----
    // Sets aside room for a call that takes `excess` more than the reserve, beside it and
    // for the budget's life: only what the room set aside so far lacks comes from the pool.
    // False, nothing taken, when the pool has not that much.
    bool setAside(size_t excess) EXCLUDES(borrowMu_);
    // The room set aside.
    size_t setAsideBytes() const { return setAside_.load(); }

    // ---- failures' tablets ----
    // Room for failed tablets of `bytes` until they are raised; false when the pool has not
    // that much.
    bool keep(size_t bytes);
    // Gives back room keep() took.
    void unkeep(size_t bytes);

    // Rows out of the shards, in a send.
    size_t sendingRows() const { return sendingRows_.load(); }
    // Bytes held outside the shards: rows sending, in flight, failures kept.
    size_t heldBytes() const;

    // ---- waits ----
    // Waits until a row of `bytes` fits, `stop()` (called under the budget's lock) says true,
    // or `until` passes; true when the row fits. A waiter woken for any reason re-checks.
    bool waitForRoom(size_t bytes, Clock::time_point until, const std::function<bool()>& stop)
        EXCLUDES(mu_);
    // Wakes every waiter: room came back, or what `stop` reads changed. REQUIRES: the
    // budget's lock not held.
    void notify() EXCLUDES(mu_);

private:
    // Borrows from the pool what in flight passes the reserve and the room set aside, or
    // returns what it no longer needs.
    void settleBorrowed() EXCLUDES(borrowMu_);

    const size_t maxBytes_;
    const size_t reserve_;
    const size_t chunkRows_;
    const size_t chunkBytes_;

    // The pool: room not handed to a shard, held by no row, failure or send.
    alignas(64) std::atomic<size_t> freeRows_;
    std::atomic<size_t> freeBytes_;
    alignas(64) std::atomic<size_t> sendingRows_{0};
    std::atomic<size_t> sendingBytes_{0};
    std::atomic<size_t> inFlight_{0};
    std::atomic<size_t> kept_{0};
    // Taken from the pool for what in flight passes the reserve and the room set aside;
    // changed under borrowMu_.
    std::atomic<size_t> borrowed_{0};
    // Set aside beside the reserve for a call larger than it; grows under borrowMu_.
    std::atomic<size_t> setAside_{0};
    Mutex borrowMu_{LockRank::BatchRoom, "MemoryBudget::borrowMu_"};

    Mutex mu_{LockRank::BatchRoom, "MemoryBudget::mu_"};
    std::condition_variable room_;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_MEMORY_BUDGET_H
