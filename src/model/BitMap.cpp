/*
 * Keeps a fixed number of flags packed eight per byte, least significant bit first, so flag i is
 * bit i & 7 of byte i >> 3. The buffer holds size / 8 + 1 bytes, so bits past size exist and
 * markAll sets them; the queries mask them off. resize clears every flag rather than keeping old
 * ones.
 */
#include "BitMap.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Whether every bit of mask is set in byte.
inline bool hasAll(char byte, unsigned mask) {
    return (static_cast<unsigned char>(byte) & mask) == mask;
}

// Mask of the lowest n bits of a byte, capped at a full byte: lowBits(3) is 0x07, and any n of 8
// or more gives 0xFF.
inline unsigned lowBits(uint64_t n) { return n >= 8 ? 0xFFu : ((1u << n) - 1u); }

}  // namespace

BitMap::BitMap(uint64_t size) : size_(size), bits_(size / 8 + 1, 0) {}

bool BitMap::mark(uint64_t index) {
    if (index >= size_) {
        return false;
    }
    bits_[index >> 3] = static_cast<char>(bits_[index >> 3] | (1 << (index & 7)));
    return true;
}

bool BitMap::unmark(uint64_t index) {
    if (index >= size_) {
        return false;
    }
    bits_[index >> 3] = static_cast<char>(bits_[index >> 3] & ~(1 << (index & 7)));
    return true;
}

void BitMap::markAll() { bits_.assign(bits_.size(), static_cast<char>(0xFF)); }

void BitMap::reset() { bits_.assign(bits_.size(), 0); }

void BitMap::resize(uint64_t size) {
    size_ = size;
    bits_.assign(size / 8 + 1, 0);
}

bool BitMap::isAllUnmarked() const {
    const uint64_t whole = size_ / 8;
    // The encoder asks this of every column it sends: 64 bytes ORed together per test, then
    // eight at a time.
    uint64_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= whole; i += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(bits_.data() + i);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        // cmpeq against zero puts 0xFF in each zero byte, so a movemask of 0xFFFF means the ORed
        // 64 bytes were all zero.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return false;
    }
#else
    for (; i + 64 <= whole; i += 64) {
        uint64_t words[8];
        std::memcpy(words, bits_.data() + i, sizeof(words));
        if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] |
             words[7]) != 0) {
            return false;
        }
    }
#endif
    for (; i + 8 <= whole; i += 8) {
        uint64_t word;
        std::memcpy(&word, bits_.data() + i, sizeof(word));
        if (word != 0) {
            return false;
        }
    }
    for (; i < whole; ++i) {
        if (bits_[i] != 0) {
            return false;
        }
    }
    const uint64_t rest = size_ % 8;
    // Only the low rest bits of this byte belong to the map; when size_ is a multiple of 8 the
    // byte is padding and is not read.
    return rest == 0 || (static_cast<unsigned char>(bits_[whole]) & lowBits(rest)) == 0;
}

bool BitMap::isAllMarked() const { return isRangeAllMarked(0, size_); }

bool BitMap::isRangeAllMarked(uint64_t start, uint64_t count) const {
    // Testing count > size_ - start keeps start + count from overflowing; an empty range inside
    // the map counts as marked.
    if (start > size_ || count > size_ - start) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    const uint64_t first = start / 8;
    const uint64_t last = (start + count - 1) / 8;
    const unsigned shift = static_cast<unsigned>(start % 8);
    if (first == last) {
        return hasAll(bits_[first], (lowBits(count) << shift) & 0xFFu);
    }
    if (!hasAll(bits_[first], (0xFFu << shift) & 0xFFu)) {
        return false;
    }
    for (uint64_t i = first + 1; i < last; ++i) {
        if (static_cast<unsigned char>(bits_[i]) != 0xFFu) {
            return false;
        }
    }
    // Example: start 3, count 10 needs 0xF8 in byte 0 and, with endBits 5, 0x1F in byte 1, bits 3
    // to 12; endBits 0 means the range fills its last byte.
    const uint64_t endBits = (start + count) % 8;
    return hasAll(bits_[last], endBits == 0 ? 0xFFu : lowBits(endBits));
}
