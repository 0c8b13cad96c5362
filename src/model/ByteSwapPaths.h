#ifndef ORVEX_SESSION_BYTE_SWAP_PATHS_H
#define ORVEX_SESSION_BYTE_SWAP_PATHS_H

#include <cstddef>
#include <cstdint>

// The instruction-set variants behind storeBigEndian64Block/32Block and their masked forms,
// reachable one by one so that each is tested on any machine, whichever the dispatcher picks.
namespace orvex {
namespace byteswap {

void swap64Portable(char* out, const void* in, size_t n);
void swap32Portable(char* out, const void* in, size_t n);
void swap64MaskedPortable(char* out, const void* in, size_t n, const unsigned char* nulls,
                          uint64_t placeholder);
void swap32MaskedPortable(char* out, const void* in, size_t n, const unsigned char* nulls,
                          uint32_t placeholder);
bool swap64AscendingPortable(char* out, const int64_t* in, size_t n);
#if defined(__x86_64__) || defined(__i386__)
void swap64Sse2(char* out, const void* in, size_t n);
void swap32Sse2(char* out, const void* in, size_t n);
// Only to be called where the CPU has AVX2.
void swap64Avx2(char* out, const void* in, size_t n);
void swap32Avx2(char* out, const void* in, size_t n);
void swap64MaskedAvx2(char* out, const void* in, size_t n, const unsigned char* nulls,
                      uint64_t placeholder);
void swap32MaskedAvx2(char* out, const void* in, size_t n, const unsigned char* nulls,
                      uint32_t placeholder);
bool swap64AscendingAvx2(char* out, const int64_t* in, size_t n);
bool cpuHasAvx2();
#endif

}  // namespace byteswap
}  // namespace orvex

#endif  // ORVEX_SESSION_BYTE_SWAP_PATHS_H
