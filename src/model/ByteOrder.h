#ifndef ORVEX_BYTE_ORDER_H
#define ORVEX_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Big-endian loads and stores through raw pointers: the single place where the library's
// own encodings (tablets, templates, result blocks) swap bytes.
namespace orvex {

constexpr bool kHostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline uint16_t toBigEndian(uint16_t v) { return kHostIsBigEndian ? v : __builtin_bswap16(v); }
inline uint32_t toBigEndian(uint32_t v) { return kHostIsBigEndian ? v : __builtin_bswap32(v); }
inline uint64_t toBigEndian(uint64_t v) { return kHostIsBigEndian ? v : __builtin_bswap64(v); }

inline void storeBigEndian32(char* dst, uint32_t v) {
    v = toBigEndian(v);
    std::memcpy(dst, &v, sizeof(v));
}

inline void storeBigEndian64(char* dst, uint64_t v) {
    v = toBigEndian(v);
    std::memcpy(dst, &v, sizeof(v));
}

inline uint32_t loadBigEndian32(const char* src) {
    uint32_t v;
    std::memcpy(&v, src, sizeof(v));
    return toBigEndian(v);
}

inline uint64_t loadBigEndian64(const char* src) {
    uint64_t v;
    std::memcpy(&v, src, sizeof(v));
    return toBigEndian(v);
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

// The same copies with nulls: value i is written as `placeholder` where bit i of `nullBits`
// is set (least significant bit first within each byte). Reads (n + 7) / 8 mask bytes.
void storeBigEndian64BlockMasked(char* out, const void* in, size_t n, const unsigned char* nullBits,
                                 uint64_t placeholder);
void storeBigEndian32BlockMasked(char* out, const void* in, size_t n, const unsigned char* nullBits,
                                 uint32_t placeholder);

}  // namespace orvex

#endif  // ORVEX_BYTE_ORDER_H
