#include "batch/MemoryBudget.h"

#include <algorithm>

namespace orvex {
namespace batch {

namespace {

// Moves at least `need` and up to `chunk` out of `pool` into `credit`; false when the pool
// holds less than `need`.
bool takeRoom(std::atomic<size_t>& pool, size_t need, size_t chunk, size_t& credit) {
    size_t free = pool.load(std::memory_order_relaxed);
    size_t grant;
    do {
        if (free < need) return false;
        grant = std::min(free, std::max(need, chunk));
    } while (!pool.compare_exchange_weak(free, free - grant));
    credit += grant;
    return true;
}

// Takes `bytes` out of `pool` whole; false when it holds less.
bool takeExactly(std::atomic<size_t>& pool, size_t bytes) {
    size_t free = pool.load(std::memory_order_relaxed);
    do {
        if (free < bytes) return false;
    } while (!pool.compare_exchange_weak(free, free - bytes));
    return true;
}

}  // namespace

MemoryBudget::MemoryBudget(size_t maxRows, size_t maxBytes, size_t reserve, size_t chunkRows,
                           size_t chunkBytes)
    : maxBytes_(maxBytes),
      reserve_(std::min(reserve, maxBytes)),
      chunkRows_(std::max<size_t>(1, chunkRows)),
      chunkBytes_(std::max<size_t>(1, chunkBytes)),
      freeRows_(maxRows),
      freeBytes_(maxBytes - reserve_) {}

bool MemoryBudget::take(Credit& credit, size_t bytes) {
    if (credit.rows == 0 && !takeRoom(freeRows_, 1, chunkRows_, credit.rows)) return false;
    if (credit.bytes < bytes &&
        !takeRoom(freeBytes_, bytes - credit.bytes, chunkBytes_, credit.bytes)) {
        return false;
    }
    credit.rows -= 1;
    credit.bytes -= bytes;
    return true;
}

void MemoryBudget::giveBack(Credit& credit) {
    if (credit.rows != 0) freeRows_.fetch_add(credit.rows);
    if (credit.bytes != 0) freeBytes_.fetch_add(credit.bytes);
    credit = Credit();
}

bool MemoryBudget::fits(size_t bytes) const {
    return freeRows_.load() >= 1 && freeBytes_.load() >= bytes;
}

void MemoryBudget::sending(size_t rows, size_t bytes) {
    sendingRows_.fetch_add(rows);
    sendingBytes_.fetch_add(bytes);
}

void MemoryBudget::done(size_t rows, size_t bytes) {
    if (rows == 0 && bytes == 0) return;
    sendingRows_.fetch_sub(rows);
    sendingBytes_.fetch_sub(bytes);
    freeRows_.fetch_add(rows);
    freeBytes_.fetch_add(bytes);
    notify();
}

void MemoryBudget::inFlight(size_t bytes, bool made) {
    if (bytes == 0) return;
    if (made) {
        inFlight_.fetch_add(bytes);
    } else {
        inFlight_.fetch_sub(bytes);
    }
    // Only a call larger than the reserve (one of a single large tablet) borrows.
    if (inFlight_.load() > reserve_ + setAside_.load() || borrowed_.load() != 0) {
        settleBorrowed();
    }
}

bool MemoryBudget::setAside(size_t excess) {
    bool returned = false;
    {
        MutexLock lock(borrowMu_);
        const size_t have = setAside_.load();
        if (excess <= have) return true;
        if (!takeExactly(freeBytes_, excess - have)) return false;
        setAside_.store(excess);
        // What was borrowed for a call in flight may now lie within the room set aside.
        const size_t flying = inFlight_.load();
        const size_t covered = reserve_ + excess;
        const size_t want = flying > covered ? flying - covered : 0;
        const size_t borrowed = borrowed_.load();
        if (borrowed > want) {
            borrowed_.store(want);
            freeBytes_.fetch_add(borrowed - want);
            returned = true;
        }
    }
    if (returned) notify();
    return true;
}

void MemoryBudget::settleBorrowed() {
    size_t returned = 0;
    {
        MutexLock lock(borrowMu_);
        const size_t flying = inFlight_.load();
        const size_t covered = reserve_ + setAside_.load();
        const size_t want = flying > covered ? flying - covered : 0;
        const size_t have = borrowed_.load();
        if (have < want) {
            // What the pool has, up to what is wanted: rows added meanwhile wait for the rest.
            size_t free = freeBytes_.load(std::memory_order_relaxed);
            size_t grant;
            do {
                grant = std::min(free, want - have);
            } while (grant != 0 && !freeBytes_.compare_exchange_weak(free, free - grant));
            borrowed_.store(have + grant);
        } else if (have > want) {
            returned = have - want;
            borrowed_.store(want);
            freeBytes_.fetch_add(returned);
        }
    }
    if (returned != 0) notify();
}

bool MemoryBudget::keep(size_t bytes) {
    if (!takeExactly(freeBytes_, bytes)) return false;
    kept_.fetch_add(bytes);
    return true;
}

void MemoryBudget::unkeep(size_t bytes) {
    if (bytes == 0) return;
    kept_.fetch_sub(bytes);
    freeBytes_.fetch_add(bytes);
    notify();
}

size_t MemoryBudget::heldBytes() const {
    return sendingBytes_.load() + inFlight_.load() + kept_.load();
}

bool MemoryBudget::waitForRoom(size_t bytes, Clock::time_point until,
                               const std::function<bool()>& stop) {
    MutexLock lock(mu_);
    while (!fits(bytes)) {
        if (stop()) return false;
        if (lock.waitUntil(room_, until) == std::cv_status::timeout) return fits(bytes);
    }
    return true;
}

void MemoryBudget::notify() {
    // Taking the lock orders this after a waiter's check of the pool: it waits already, or
    // it sees the room.
    { MutexLock lock(mu_); }
    room_.notify_all();
}

}  // namespace batch
}  // namespace orvex
