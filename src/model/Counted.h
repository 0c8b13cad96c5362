#ifndef ORVEX_MODEL_COUNTED_H
#define ORVEX_MODEL_COUNTED_H

#include <cstddef>
#include <string>

namespace orvex {

// A count and its noun in the number the count asks for, for messages: "1 column",
// "0 columns", "3 columns".
inline std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace orvex

#endif  // ORVEX_MODEL_COUNTED_H
