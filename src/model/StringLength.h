#ifndef ORVEX_MODEL_STRING_LENGTH_H
#define ORVEX_MODEL_STRING_LENGTH_H

#include <cstddef>
#include <cstdint>

namespace orvex {

[[noreturn]] void throwStringTooLong(size_t size, const char* where);

// The value of a string's int32 length field. Throws OrvexException "<where>: string of N
// bytes does not fit a 32-bit length" for 2^31 bytes or more, before anything is written.
inline uint32_t stringLengthField(size_t size, const char* where) {
    if (size > static_cast<size_t>(INT32_MAX)) {
        throwStringTooLong(size, where);
    }
    return static_cast<uint32_t>(size);
}

}  // namespace orvex

#endif  // ORVEX_MODEL_STRING_LENGTH_H
