/*
 * Checks that each byte-swap path writes big-endian output matching a reference built here, across
 * the dispatched entry points and their portable, SSE2 and AVX2 variants. Plain block swaps,
 * masked swaps that write a placeholder in null slots, and an ascending variant that also reports
 * whether the int64 input ever falls are each run over lengths 0 to 40. A guard byte after each
 * output catches writes past the end. AVX2 variants are tried only on x86 and only when cpuHasAvx2
 * reports support.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/ByteOrder.h"
#include "model/ByteSwapPaths.h"

namespace {

using SwapFn = void (*)(char*, const void*, size_t);

// Values whose bytes all differ, so any misplaced byte shows.
template <typename T>
std::vector<T> pattern(size_t n) {
    std::vector<T> values(n);
    for (size_t i = 0; i < n; ++i) {
        // Byte b of value i is (i*8 + b*29 + 1) mod 256, built from the low end. For example,
        // value 0 of a uint32 has the bytes 01, 1E, 3B and 58 from low to high.
        uint64_t v = 0;
        for (size_t b = 0; b < sizeof(T); ++b)
            v |= uint64_t((i * 8 + b * 29 + 1) & 0xFF) << (8 * b);
        values[i] = static_cast<T>(v);
    }
    return values;
}

template <typename T>
void checkPath(SwapFn swap, const char* name) {
    // Lengths around every vector width and unroll factor, to reach each tail.
    for (size_t n = 0; n <= 40; ++n) {
        const std::vector<T> in = pattern<T>(n);
        // One extra byte filled with 0x5A follows the n values; any write past them changes it.
        std::string out(n * sizeof(T) + 1, '\x5A');
        swap(&out[0], in.data(), n);
        for (size_t i = 0; i < n; ++i) {
            for (size_t b = 0; b < sizeof(T); ++b) {
                // Output byte b is expected to be input byte sizeof(T)-1-b, so the first byte
                // written is the top byte of the value.
                const auto expected =
                    static_cast<unsigned char>(in[i] >> (8 * (sizeof(T) - 1 - b)));
                ASSERT_EQ(expected, static_cast<unsigned char>(out[i * sizeof(T) + b]))
                    << name << " n=" << n << " value " << i << " byte " << b;
            }
        }
        EXPECT_EQ('\x5A', out.back()) << name << " wrote past the end, n=" << n;
    }
}

template <typename T>
using MaskedFn = void (*)(char*, const void*, size_t, const unsigned char*, T);

// Null masks of every shape: none, all, alternating, and a pseudo-random scatter.
std::vector<unsigned char> maskFor(size_t n, int shape) {
    std::vector<unsigned char> bits((n + 7) / 8);  // exactly the bytes the path may read
    // The seed mixes n and shape so that each case gets its own scatter, and each slot then
    // advances it with a linear congruential step.
    uint32_t seed = static_cast<uint32_t>(n) * 2654435761u + static_cast<uint32_t>(shape);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Shape 0 has no nulls, shape 1 makes every slot null, shape 2 makes odd slots null, and
        // shape 3 makes a slot null when the seed's top four bits are below 3, roughly 3 slots in
        // 16. Null slot i is bit i%8 of byte i/8, lowest bit first.
        const bool isNull =
            shape == 1 || (shape == 2 && i % 2 == 1) || (shape == 3 && (seed >> 28) < 3);
        if (isNull) bits[i / 8] = static_cast<unsigned char>(bits[i / 8] | (1u << (i % 8)));
    }
    return bits;
}

template <typename T>
void checkMaskedPath(MaskedFn<T> swap, const char* name) {
    // The placeholder's bytes all differ, and for uint32 the cast keeps its low 32 bits, so a
    // placeholder put in the wrong slot or byte order shows.
    const T placeholder = static_cast<T>(0x80F1E2D3C4B5A697ull);
    for (size_t n = 0; n <= 40; ++n) {
        for (int shape = 0; shape < 4; ++shape) {
            const std::vector<T> in = pattern<T>(n);
            const std::vector<unsigned char> nulls = maskFor(n, shape);
            std::string out(n * sizeof(T) + 1, '\x5A');
            swap(&out[0], in.data(), n, nulls.data(), placeholder);
            for (size_t i = 0; i < n; ++i) {
                // The null test reads the mask with the same layout that maskFor used to write it.
                const bool isNull = (nulls[i / 8] >> (i % 8)) & 1;
                const T value = isNull ? placeholder : in[i];
                for (size_t b = 0; b < sizeof(T); ++b) {
                    const auto expected =
                        static_cast<unsigned char>(value >> (8 * (sizeof(T) - 1 - b)));
                    ASSERT_EQ(expected, static_cast<unsigned char>(out[i * sizeof(T) + b]))
                        << name << " n=" << n << " shape " << shape << " value " << i << " byte "
                        << b;
                }
            }
            EXPECT_EQ('\x5A', out.back()) << name << " wrote past the end, n=" << n;
        }
    }
}

using AscendingFn = bool (*)(char*, const int64_t*, size_t);

// Writes what storeBigEndian64Block writes, and tells a fall at any position (each vector
// lane, the pair between two vectors, the tail) from none; signed comparison.
void checkAscendingPath(AscendingFn swap, const char* name) {
    for (size_t n = 0; n <= 40; ++n) {
        std::vector<int64_t> in(n);
        // Rising through zero with repeats, every byte of a value different.
        for (size_t i = 0; i < n; ++i) {
            // Because of i/2 each value appears twice, so equal neighbours must count as no fall.
            in[i] = static_cast<int64_t>(i / 2) * 0x0102030405060708LL - 0x0A0B0C0D0E0F1011LL;
        }
        std::string expected(n * 8, '\0');
        // The expected bytes come from the dispatched non-checking block swap, so the ascending
        // path must write exactly what that path writes.
        orvex::storeBigEndian64Block(&expected[0], in.data(), n);
        std::string out(n * 8 + 1, '\x5A');
        EXPECT_TRUE(swap(&out[0], in.data(), n)) << name << " n=" << n;
        EXPECT_EQ(out.substr(0, n * 8), expected) << name << " n=" << n;
        EXPECT_EQ('\x5A', out.back()) << name << " wrote past the end, n=" << n;
        for (size_t at = 1; at < n; ++at) {
            // Setting one value below its predecessor makes a single strict fall at position at,
            // which must make the swap return false; the bytes it writes in that case are not
            // checked.
            std::vector<int64_t> fall = in;
            fall[at] = fall[at - 1] - 1;
            EXPECT_FALSE(swap(&out[0], fall.data(), n)) << name << " n=" << n << " fall at " << at;
        }
    }
    // Under signed order -1 then 0 rises, 0 then INT64_MIN falls, and INT64_MIN then INT64_MAX
    // rises; unsigned order would give the middle pair the opposite result.
    const std::vector<int64_t> signs{-1, 0, INT64_MIN, INT64_MAX};
    char out[32];
    EXPECT_TRUE(swap(out, signs.data(), 2)) << name;
    EXPECT_FALSE(swap(out, signs.data(), 3)) << name;
    EXPECT_TRUE(swap(out, signs.data() + 2, 2)) << name;
}

}  // namespace

TEST(ByteOrderTest, EveryAscendingSwapPathTellsAFall) {
    checkAscendingPath(orvex::storeBigEndian64BlockAscending, "dispatched");
    checkAscendingPath(orvex::byteswap::swap64AscendingPortable, "portable");
#if defined(__x86_64__) || defined(__i386__)
    if (orvex::byteswap::cpuHasAvx2()) {
        checkAscendingPath(orvex::byteswap::swap64AscendingAvx2, "avx2");
    }
#endif
}

TEST(ByteOrderTest, EveryMaskedSwapPathWritesPlaceholdersForNulls) {
    checkMaskedPath<uint64_t>(orvex::storeBigEndian64BlockMasked, "dispatched 64");
    checkMaskedPath<uint32_t>(orvex::storeBigEndian32BlockMasked, "dispatched 32");
    checkMaskedPath<uint64_t>(orvex::byteswap::swap64MaskedPortable, "portable 64");
    checkMaskedPath<uint32_t>(orvex::byteswap::swap32MaskedPortable, "portable 32");
#if defined(__x86_64__) || defined(__i386__)
    if (orvex::byteswap::cpuHasAvx2()) {
        checkMaskedPath<uint64_t>(orvex::byteswap::swap64MaskedAvx2, "avx2 64");
        checkMaskedPath<uint32_t>(orvex::byteswap::swap32MaskedAvx2, "avx2 32");
    }
#endif
}

TEST(ByteOrderTest, EveryBlockSwapPathWritesBigEndian) {
    checkPath<uint64_t>(orvex::storeBigEndian64Block, "dispatched 64");
    checkPath<uint32_t>(orvex::storeBigEndian32Block, "dispatched 32");
    checkPath<uint64_t>(orvex::byteswap::swap64Portable, "portable 64");
    checkPath<uint32_t>(orvex::byteswap::swap32Portable, "portable 32");
#if defined(__x86_64__) || defined(__i386__)
    // The SSE2 paths are called on any x86 build, while the AVX2 paths below wait on cpuHasAvx2.
    checkPath<uint64_t>(orvex::byteswap::swap64Sse2, "sse2 64");
    checkPath<uint32_t>(orvex::byteswap::swap32Sse2, "sse2 32");
    if (orvex::byteswap::cpuHasAvx2()) {
        checkPath<uint64_t>(orvex::byteswap::swap64Avx2, "avx2 64");
        checkPath<uint32_t>(orvex::byteswap::swap32Avx2, "avx2 32");
    }
#endif
}

TEST(ByteOrderTest, SingleValuesRoundTrip) {
    char bytes[8];
    // The single-value store puts the most significant byte first, the load reads it back, and
    // doubleBits and doubleFromBits round-trip 1.0.
    orvex::storeBigEndian64(bytes, 0x0102030405060708ull);
    EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), std::string(bytes, 8));
    EXPECT_EQ(0x0102030405060708ull, orvex::loadBigEndian64(bytes));
    orvex::storeBigEndian32(bytes, 0xA1B2C3D4u);
    EXPECT_EQ(std::string("\xA1\xB2\xC3\xD4", 4), std::string(bytes, 4));
    EXPECT_EQ(0xA1B2C3D4u, orvex::loadBigEndian32(bytes));
    EXPECT_EQ(1.0, orvex::doubleFromBits(orvex::doubleBits(1.0)));
}
