#ifndef ORVEX_BATCH_CELL_CHUNKS_H
#define ORVEX_BATCH_CELL_CHUNKS_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace orvex {
namespace batch {

// Fixed-size cells appended one at a time into chunks that are never moved: growing costs
// one allocation per chunk and no copy. Chunks double from kFirstCells up to kLargestCells
// cells, so a buffer of a few rows stays small and a large one makes few allocations.
class CellChunks {
public:
    explicit CellChunks(size_t cellSize) : cellSize_(cellSize) {}

    // Appends the cellSize bytes at `cell`, or a zero cell when `cell` is null.
    void push(const void* cell) {
        if (fill_ == capacity_) grow();
        char* at = last_ + fill_ * cellSize_;
        if (cell == nullptr) {
            std::memset(at, 0, cellSize_);
        } else if (cellSize_ == 8) {  // constant sizes: copied inline, not by a call
            std::memcpy(at, cell, 8);
        } else if (cellSize_ == 4) {
            std::memcpy(at, cell, 4);
        } else {
            std::memcpy(at, cell, cellSize_);
        }
        ++fill_;
        ++size_;
    }

    size_t size() const { return size_; }
    size_t cellSize() const { return cellSize_; }

    // Copies every cell, in order, to `out` (size() * cellSize bytes).
    void copyTo(void* out) const {
        char* into = static_cast<char*>(out);
        size_t left = size_;
        size_t cells = kFirstCells;
        for (const auto& chunk : chunks_) {
            const size_t n = left < cells ? left : cells;
            std::memcpy(into, chunk.get(), n * cellSize_);
            into += n * cellSize_;
            left -= n;
            cells = next(cells);
        }
    }

private:
    static constexpr size_t kFirstCells = 16;
    static constexpr size_t kLargestCells = 4096;

    static size_t next(size_t cells) { return cells < kLargestCells ? cells * 2 : cells; }

    void grow() {
        capacity_ = chunks_.empty() ? kFirstCells : next(capacity_);
        chunks_.emplace_back(new char[capacity_ * cellSize_]);
        last_ = chunks_.back().get();
        fill_ = 0;
    }

    size_t cellSize_;
    size_t size_ = 0;
    size_t fill_ = 0;      // cells used in the last chunk
    size_t capacity_ = 0;  // cells of the last chunk
    char* last_ = nullptr;
    std::vector<std::unique_ptr<char[]>> chunks_;
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_CELL_CHUNKS_H
