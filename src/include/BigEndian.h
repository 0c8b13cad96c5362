#ifndef ORVEX_BIG_ENDIAN_H
#define ORVEX_BIG_ENDIAN_H

#include <cstdint>
#include <cstring>

// Internal: big-endian loads through raw pointers, for the inline cell reads of the public
// headers (WireCells.h). The library's own code uses them through model/ByteOrder.h, which
// adds the stores and block copies.
namespace orvex {

constexpr bool kHostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline uint16_t toBigEndian(uint16_t v) { return kHostIsBigEndian ? v : __builtin_bswap16(v); }
inline uint32_t toBigEndian(uint32_t v) { return kHostIsBigEndian ? v : __builtin_bswap32(v); }
inline uint64_t toBigEndian(uint64_t v) { return kHostIsBigEndian ? v : __builtin_bswap64(v); }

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

}  // namespace orvex

#endif  // ORVEX_BIG_ENDIAN_H
