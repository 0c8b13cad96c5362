#include "batch/OpenBuffers.h"

#include <algorithm>

namespace orvex {
namespace batch {

void OpenBuffers::reserveOne() {
    if (2 * (size_ + 1) <= slots_.size()) return;
    std::vector<Slot> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (Slot& slot : old) {
        if (slot.rows) place(std::move(slot));
    }
}

void OpenBuffers::place(Slot slot) {
    size_t i = slot.hash & mask_;
    while (slots_[i].rows) i = (i + 1) & mask_;
    slots_[i] = std::move(slot);
}

size_t OpenBuffers::insert(uint64_t hash, std::unique_ptr<RowBuffer> rows, Clock::time_point due) {
    size_t i = hash & mask_;
    while (slots_[i].rows) i = (i + 1) & mask_;
    slots_[i] = Slot{hash, std::move(rows), due};
    ++size_;
    return i;
}

std::unique_ptr<RowBuffer> OpenBuffers::remove(size_t slot) {
    std::unique_ptr<RowBuffer> rows = std::move(slots_[slot].rows);
    --size_;
    // Backward shift: a buffer after the hole whose probe started at or before it moves into
    // it, so that no lookup meets a hole before its buffer, and no slot is marked deleted.
    size_t hole = slot;
    for (size_t i = (hole + 1) & mask_; slots_[i].rows; i = (i + 1) & mask_) {
        const size_t home = slots_[i].hash & mask_;
        // Whether `home` lies cyclically in (hole, i]: then the buffer stays.
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        slots_[hole] = std::move(slots_[i]);
        hole = i;
    }
    return rows;
}

}  // namespace batch
}  // namespace orvex
