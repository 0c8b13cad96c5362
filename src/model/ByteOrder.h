#ifndef ORVEX_BYTE_ORDER_H
#define ORVEX_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "BigEndian.h"

// Big-endian loads (BigEndian.h) and stores through raw pointers: the single place where the
// library's own encodings (tablets, templates, result blocks) swap bytes.
namespace orvex {

inline void storeBigEndian32(char* dst, uint32_t v) {
    v = toBigEndian(v);
    std::memcpy(dst, &v, sizeof(v));
}

inline void storeBigEndian64(char* dst, uint64_t v) {
    v = toBigEndian(v);
    std::memcpy(dst, &v, sizeof(v));
}

inline uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

inline uint64_t doubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

inline float floatFromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

inline double doubleFromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

// Big-endian copies of n consecutive host-order 64-bit (or 32-bit) values from `in` to `out`
// (the same operation turns big-endian bytes back into host order). The tablet encoder's hot
// loops; vectorised, with the instruction set chosen once at run time.
void storeBigEndian64Block(char* out, const void* in, size_t n);
void storeBigEndian32Block(char* out, const void* in, size_t n);

// storeBigEndian64Block of n signed values that also tells whether they never decrease
// (in[i] <= in[i + 1] for every i + 1 below n): the time column's encoding tests the row
// order on the values it already holds in registers, so a tablet in order needs no pass of
// its own for that test.
bool storeBigEndian64BlockAscending(char* out, const int64_t* in, size_t n);

// The same copies with nulls: value i is written as `placeholder` where bit i of `nullBits`
// is set (least significant bit first within each byte). Reads (n + 7) / 8 mask bytes.
void storeBigEndian64BlockMasked(char* out, const void* in, size_t n, const unsigned char* nullBits,
                                 uint64_t placeholder);
void storeBigEndian32BlockMasked(char* out, const void* in, size_t n, const unsigned char* nullBits,
                                 uint32_t placeholder);

}  // namespace orvex

#endif  // ORVEX_BYTE_ORDER_H
