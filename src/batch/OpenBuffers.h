#ifndef ORVEX_BATCH_OPEN_BUFFERS_H
#define ORVEX_BATCH_OPEN_BUFFERS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch/RowBuffer.h"

namespace orvex {
namespace batch {

// The open buffers of one shard, found by their key (which each buffer holds): a table of
// (hash, buffer, due) slots probed linearly and kept at most half full. A lookup reads one
// slot and, when the hashes agree, the buffer's key, which the add reads next anyway: with
// many devices of few rows each this is the add's largest cost, where a node-based map
// misses the cache three or four times.
//
// Not thread-safe: the writer guards each shard's table with the shard's lock.
class OpenBuffers {
public:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        uint64_t hash = 0;
        std::unique_ptr<RowBuffer> rows;  // null: the slot is free
        Clock::time_point due;            // maxDelayMs after the buffer's first row
    };

    static uint64_t hashOf(const std::string& key) { return std::hash<std::string>()(key); }

    // The slot of the buffer of `key` (with hash `hash`), or npos.
    size_t find(const std::string& key, uint64_t hash) const {
        if (slots_.empty()) return npos;
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (!slot.rows) return npos;
            if (slot.hash == hash && slot.rows->key() == key) return i;
        }
    }
    RowBuffer& at(size_t slot) const { return *slots_[slot].rows; }

    // Makes room for one more buffer, so that insert() allocates nothing.
    void reserveOne();
    // Adds `rows`, whose key has hash `hash` and is not in the table; returns its slot.
    // REQUIRES: reserveOne() since the last insert.
    size_t insert(uint64_t hash, std::unique_ptr<RowBuffer> rows, Clock::time_point due);
    // Takes the buffer out of `slot`; other buffers may move to other slots.
    std::unique_ptr<RowBuffer> remove(size_t slot);
    // Takes out every buffer for which keep(slot) is false, handing it to take(buffer);
    // returns the earliest due time of those kept (max when none).
    template <class Keep, class Take>
    Clock::time_point removeUnless(Keep&& keep, Take&& take);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Visits every buffer, in no order.
    template <class F>
    void forEach(F&& f) {
        for (Slot& slot : slots_) {
            if (slot.rows) f(slot);
        }
    }
    void swap(OpenBuffers& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(mask_, other.mask_);
        std::swap(size_, other.size_);
    }

    static constexpr size_t npos = SIZE_MAX;
    // A buffer counts its slots as RowBuffer::kSlotBytes, four of them.
    static_assert(4 * sizeof(Slot) == RowBuffer::kSlotBytes, "a buffer's slots as counted");

private:
    void place(Slot slot);

    std::vector<Slot> slots_;  // a power of two in size, or empty
    size_t mask_ = 0;
    size_t size_ = 0;
};

template <class Keep, class Take>
OpenBuffers::Clock::time_point OpenBuffers::removeUnless(Keep&& keep, Take&& take) {
    Clock::time_point earliest = Clock::time_point::max();
    // remove() shifts a later buffer into the slot it frees: the slot is looked at again. A
    // buffer shifted from the table's start to its end is looked at twice; it was kept.
    for (size_t i = 0; i < slots_.size();) {
        Slot& slot = slots_[i];
        if (!slot.rows) {
            ++i;
        } else if (keep(slot)) {
            if (slot.due < earliest) earliest = slot.due;
            ++i;
        } else {
            take(remove(i));
        }
    }
    return earliest;
}

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_OPEN_BUFFERS_H
