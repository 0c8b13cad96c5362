#ifndef ORVEX_TESTS_HEX_DIGITS_H
#define ORVEX_TESTS_HEX_DIGITS_H

#include <cstdio>
#include <string>

namespace orvex {
namespace hextest {

// "0B0001": upper-case hex without separators, for byte-exact expectations written as
// adjacent string literals.
inline std::string hex(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        out += digits;
    }
    return out;
}

}  // namespace hextest
}  // namespace orvex

#endif  // ORVEX_TESTS_HEX_DIGITS_H
