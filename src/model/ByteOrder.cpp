/*
 * Writes arrays of 64-bit or 32-bit values as big-endian bytes. On x86 each call picks an AVX2
 * kernel or an SSE2 kernel; elsewhere it uses a scalar loop, and a big-endian host copies the
 * bytes unchanged. The masked entry points put a placeholder in place of each value whose bit is
 * set in a null bitmap, and the ascending entry point also reports whether the int64 input never
 * decreases. Vector kernels handle whole vectors and hand the leftover values to the scalar loops,
 * and the AVX2 check runs once and is cached.
 */
#include "model/ByteOrder.h"

#include <type_traits>

#include "model/ByteSwapPaths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVEX_X86 1
#endif

namespace orvex {

namespace {

template <size_t Width>
void swapScalar(char* out, const char* src, size_t n) {
    // memcpy reads each value at any alignment of src.
    for (size_t i = 0; i < n; ++i) {
        if constexpr (Width == 8) {
            uint64_t v;
            std::memcpy(&v, src + 8 * i, 8);
            storeBigEndian64(out + 8 * i, v);
        } else {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            storeBigEndian32(out + 4 * i, v);
        }
    }
}

template <size_t Width>
using Word = std::conditional_t<Width == 8, uint64_t, uint32_t>;

template <size_t Width>
void swapMaskedScalar(char* out, const char* src, size_t n, const unsigned char* nulls,
                      Word<Width> placeholder) {
    for (size_t i = 0; i < n; ++i) {
        Word<Width> v;
        std::memcpy(&v, src + Width * i, Width);
        // Null bits use the same layout as the bitmap: value i is bit i & 7 of byte i >> 3, least
        // significant first. The placeholder arrives in host order and is converted like any other
        // value.
        if ((nulls[i >> 3] >> (i & 7)) & 1) v = placeholder;
        if constexpr (Width == 8) {
            storeBigEndian64(out + 8 * i, v);
        } else {
            storeBigEndian32(out + 4 * i, v);
        }
    }
}

// Whether in[0..n) never decreases. A block's comparisons carry no branch.
bool neverDecreasesScalar(const int64_t* in, size_t n) {
    int decreases = 0;
    // Using |= instead of an early return keeps the loop free of data-dependent branches; n of 0
    // or 1 has no pairs and yields true. The comparison is signed.
    for (size_t i = 0; i + 1 < n; ++i) decreases |= in[i] > in[i + 1] ? 1 : 0;
    return decreases == 0;
}

#if ORVEX_X86

// SSE2 is part of every x86-64 CPU: bytes swapped inside 16-bit words, then the words
// reversed inside each value.
template <size_t Width>
void swapSse2(char* out, const char* src, size_t n) {
    constexpr size_t perVector = 16 / Width;
    size_t i = 0;
    for (; i + perVector <= n; i += perVector) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + Width * i));
        // Example for one 64-bit value with bytes 0 to 7: swapping inside 16-bit words gives 1 0 3
        // 2 5 4 7 6, and reversing the four words then gives 7 6 5 4 3 2 1 0. For 32-bit values
        // only the two words of each value are exchanged.
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        if constexpr (Width == 8) {
            v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
            v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        } else {
            v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
            v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + Width * i), v);
    }
    // Fewer than 16 / Width values remain here, for example one 64-bit value when n is odd.
    swapScalar<Width>(out + Width * i, src + Width * i, n - i);
}

// The byte shuffle that reverses each Width-byte value of a 32-byte vector.
template <size_t Width>
__attribute__((target("avx2"))) inline __m256i reverseOrderAvx2() {
    // _mm256_shuffle_epi8 picks bytes only within each 16-byte half, so the second half repeats
    // indices 0 to 15 rather than using 16 to 31.
    return Width == 8 ? _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                         5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8)
                      : _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

// One byte shuffle per 32 bytes where the CPU has AVX2.
template <size_t Width>
__attribute__((target("avx2"))) void swapAvx2(char* out, const char* src, size_t n) {
    const __m256i order = reverseOrderAvx2<Width>();
    constexpr size_t perVector = 32 / Width;
    size_t i = 0;
    // Two vectors, 64 bytes, per pass: with Width 8 and n of 20 the loop covers 16 values and the
    // scalar loop covers the last 4.
    for (; i + 2 * perVector <= n; i += 2 * perVector) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + Width * i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + Width * i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + Width * i),
                            _mm256_shuffle_epi8(a, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + Width * i + 32),
                            _mm256_shuffle_epi8(b, order));
    }
    swapScalar<Width>(out + Width * i, src + Width * i, n - i);
}

// swapAvx2<8> that also compares each value with the next one, read unaligned from the same
// cache lines: two comparisons and two ORs per eight values.
__attribute__((target("avx2"))) bool swapAscendingAvx2(char* out, const int64_t* in, size_t n) {
    const __m256i order = reverseOrderAvx2<8>();
    const char* src = reinterpret_cast<const char*>(in);
    __m256i decreases = _mm256_setzero_si256();
    size_t i = 0;
    // Values i to i + 7 against i + 1 to i + 8: the last of them must exist.
    for (; i + 9 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i + 32));
        const __m256i nextA = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i + 8));
        const __m256i nextB =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i + 40));
        // _mm256_cmpgt_epi64 is a signed comparison, matching neverDecreasesScalar; any all-ones
        // lane left in decreases makes testz see set bits and the result false.
        decreases = _mm256_or_si256(
            decreases, _mm256_or_si256(_mm256_cmpgt_epi64(a, nextA), _mm256_cmpgt_epi64(b, nextB)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i), _mm256_shuffle_epi8(a, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i + 32),
                            _mm256_shuffle_epi8(b, order));
    }
    // Example: n of 20 runs the loop at i 0 and 8, comparing pairs up to (15, 16); at i 16 the
    // loop would need value 24, so values 16 to 19 are swapped here and their pairs checked by the
    // scalar test.
    swapScalar<8>(out + 8 * i, src + 8 * i, n - i);
    // The pair (i - 1, i) was compared in the loop; the tail's pairs start at i.
    return _mm256_testz_si256(decreases, decreases) != 0 && neverDecreasesScalar(in + i, n - i);
}

// Eight values per mask byte: each value's bit is spread over its lane, and the lanes of null
// values take the placeholder in one blend. No branch depends on the mask, so scattered
// nulls cost no mispredictions.
template <size_t Width>
__attribute__((target("avx2"))) void swapMaskedAvx2(char* out, const char* src, size_t n,
                                                    const unsigned char* nulls,
                                                    Word<Width> placeholder) {
    const __m256i order = reverseOrderAvx2<Width>();
    size_t i = 0;
    if constexpr (Width == 8) {
        // The placeholder is converted before broadcasting because it is blended into lanes that
        // are already byte-reversed.
        const __m256i fill = _mm256_set1_epi64x(static_cast<long long>(toBigEndian(placeholder)));
        const __m256i low = _mm256_setr_epi64x(1, 2, 4, 8);
        const __m256i high = _mm256_setr_epi64x(16, 32, 64, 128);
        for (; i + 8 <= n; i += 8) {
            // The mask byte for values i to i + 7 is broadcast. Lane k of a tests bit 1 << k and
            // lane k of b tests bit 16 << k, and cmpeq turns a set bit into an all-ones lane that
            // blendv fills with the placeholder. For mask 0x05, values i and i + 2 become the
            // placeholder.
            const __m256i bits = _mm256_set1_epi64x(nulls[i / 8]);
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * i + 32));
            a = _mm256_blendv_epi8(_mm256_shuffle_epi8(a, order), fill,
                                   _mm256_cmpeq_epi64(_mm256_and_si256(bits, low), low));
            b = _mm256_blendv_epi8(_mm256_shuffle_epi8(b, order), fill,
                                   _mm256_cmpeq_epi64(_mm256_and_si256(bits, high), high));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i + 32), b);
        }
    } else {
        const __m256i fill = _mm256_set1_epi32(static_cast<int>(toBigEndian(placeholder)));
        const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        for (; i + 8 <= n; i += 8) {
            // One 32-byte vector holds all eight 32-bit values of a mask byte, so a single lane
            // table covers bits 1 to 128.
            const __m256i bits = _mm256_set1_epi32(nulls[i / 8]);
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
            a = _mm256_blendv_epi8(_mm256_shuffle_epi8(a, order), fill,
                                   _mm256_cmpeq_epi32(_mm256_and_si256(bits, lanes), lanes));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), a);
        }
    }
    // i is a multiple of 8 here, so nulls + i / 8 starts the tail on bit 0 of the right mask byte.
    swapMaskedScalar<Width>(out + Width * i, src + Width * i, n - i, nulls + i / 8, placeholder);
}

bool hasAvx2Cached() {
    // The CPU model is initialised here too: a first call may come from a static initialiser
    // that runs before the runtime has done so.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

#endif

template <size_t Width>
void swapBlock(char* out, const void* in, size_t n) {
    const char* src = static_cast<const char*>(in);
    if (kHostIsBigEndian) {
        // On a big-endian host the stored bytes already are big-endian, so they are copied whole.
        std::memcpy(out, src, n * Width);
        return;
    }
#if ORVEX_X86
    if (hasAvx2Cached()) {
        swapAvx2<Width>(out, src, n);
    } else {
        swapSse2<Width>(out, src, n);
    }
#else
    swapScalar<Width>(out, src, n);
#endif
}

template <size_t Width>
void swapMaskedBlock(char* out, const void* in, size_t n, const unsigned char* nulls,
                     Word<Width> placeholder) {
    const char* src = static_cast<const char*>(in);
#if ORVEX_X86
    if (hasAvx2Cached()) {
        swapMaskedAvx2<Width>(out, src, n, nulls, placeholder);
        return;
    }
#endif
    swapMaskedScalar<Width>(out, src, n, nulls, placeholder);
}

}  // namespace

void storeBigEndian64Block(char* out, const void* in, size_t n) { swapBlock<8>(out, in, n); }

void storeBigEndian32Block(char* out, const void* in, size_t n) { swapBlock<4>(out, in, n); }

bool storeBigEndian64BlockAscending(char* out, const int64_t* in, size_t n) {
#if ORVEX_X86
    if (!kHostIsBigEndian && hasAvx2Cached()) return swapAscendingAvx2(out, in, n);
#endif
    // Without AVX2 the swap and the ordering check are two separate passes over the input.
    swapBlock<8>(out, in, n);
    return neverDecreasesScalar(in, n);
}

void storeBigEndian64BlockMasked(char* out, const void* in, size_t n, const unsigned char* nullBits,
                                 uint64_t placeholder) {
    swapMaskedBlock<8>(out, in, n, nullBits, placeholder);
}

void storeBigEndian32BlockMasked(char* out, const void* in, size_t n, const unsigned char* nullBits,
                                 uint32_t placeholder) {
    swapMaskedBlock<4>(out, in, n, nullBits, placeholder);
}

namespace byteswap {

// These functions each run one fixed kernel, with no host byte-order test and no CPU check.
void swap64Portable(char* out, const void* in, size_t n) {
    swapScalar<8>(out, static_cast<const char*>(in), n);
}
void swap32Portable(char* out, const void* in, size_t n) {
    swapScalar<4>(out, static_cast<const char*>(in), n);
}
void swap64MaskedPortable(char* out, const void* in, size_t n, const unsigned char* nulls,
                          uint64_t placeholder) {
    swapMaskedScalar<8>(out, static_cast<const char*>(in), n, nulls, placeholder);
}
void swap32MaskedPortable(char* out, const void* in, size_t n, const unsigned char* nulls,
                          uint32_t placeholder) {
    swapMaskedScalar<4>(out, static_cast<const char*>(in), n, nulls, placeholder);
}
bool swap64AscendingPortable(char* out, const int64_t* in, size_t n) {
    swapScalar<8>(out, reinterpret_cast<const char*>(in), n);
    return neverDecreasesScalar(in, n);
}
#if ORVEX_X86
void swap64Sse2(char* out, const void* in, size_t n) {
    swapSse2<8>(out, static_cast<const char*>(in), n);
}
void swap32Sse2(char* out, const void* in, size_t n) {
    swapSse2<4>(out, static_cast<const char*>(in), n);
}
// The Avx2 forms are compiled for AVX2 and must only be called when cpuHasAvx2() returns true.
void swap64Avx2(char* out, const void* in, size_t n) {
    swapAvx2<8>(out, static_cast<const char*>(in), n);
}
void swap32Avx2(char* out, const void* in, size_t n) {
    swapAvx2<4>(out, static_cast<const char*>(in), n);
}
void swap64MaskedAvx2(char* out, const void* in, size_t n, const unsigned char* nulls,
                      uint64_t placeholder) {
    swapMaskedAvx2<8>(out, static_cast<const char*>(in), n, nulls, placeholder);
}
void swap32MaskedAvx2(char* out, const void* in, size_t n, const unsigned char* nulls,
                      uint32_t placeholder) {
    swapMaskedAvx2<4>(out, static_cast<const char*>(in), n, nulls, placeholder);
}
bool swap64AscendingAvx2(char* out, const int64_t* in, size_t n) {
    return swapAscendingAvx2(out, in, n);
}
bool cpuHasAvx2() { return hasAvx2Cached(); }
#endif

}  // namespace byteswap

}  // namespace orvex
