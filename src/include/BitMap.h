#ifndef ORVEX_BIT_MAP_H
#define ORVEX_BIT_MAP_H

#include <cstdint>
#include <utility>
#include <vector>

#include "OrvexExport.h"

// Null mask of one tablet column: a set bit means the row holds no value. Bit i lives in
// byte i/8 under 1 << (i % 8), least significant bit first, and is sent that way. There are
// always size/8 + 1 bytes, so a multiple of 8 rows still gets a trailing spare byte.
class ORVEX_EXPORT BitMap {
public:
    explicit BitMap(uint64_t size = 0);
    BitMap(const BitMap&) = default;
    BitMap& operator=(const BitMap&) = default;
    // The moved-from bitmap is left with size 0 and no bytes: every query on it is in range.
    BitMap(BitMap&& other) noexcept : size_(other.size_), bits_(std::move(other.bits_)) {
        other.size_ = 0;
    }
    BitMap& operator=(BitMap&& other) noexcept {
        if (this != &other) {
            size_ = other.size_;
            bits_ = std::move(other.bits_);
            other.size_ = 0;
        }
        return *this;
    }
    ~BitMap() = default;

    // Out-of-range indexes change nothing and give false.
    bool mark(uint64_t index);
    bool unmark(uint64_t index);
    bool isMarked(uint64_t index) const {
        return index < size_ && (bits_[index >> 3] >> (index & 7) & 1) != 0;
    }

    // Sets every byte, spare bits past size-1 included.
    void markAll();
    void reset();
    // Changes the size and clears every bit, old marks included.
    void resize(uint64_t size);

    // These look only at bits 0..size-1; both are true for size 0.
    bool isAllMarked() const;
    bool isAllUnmarked() const;
    // False when the range does not lie within 0..size; true for an empty range that does.
    bool isRangeAllMarked(uint64_t start, uint64_t count) const;

    uint64_t getSize() const { return size_; }
    const std::vector<char>& getByteArray() const { return bits_; }

private:
    uint64_t size_;
    std::vector<char> bits_;
};

#endif  // ORVEX_BIT_MAP_H
