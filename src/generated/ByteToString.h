#ifndef ORVEX_GENERATED_BYTE_TO_STRING_H
#define ORVEX_GENERATED_BYTE_TO_STRING_H

// Force-included into every translation unit of the library and its users (see
// src/generated/CMakeLists.txt). Thrift's to_string streams an int8_t as a character; wire
// bytes (`byte` fields and the elements of `list<byte>`) print as numbers instead. The
// overload must be declared before <thrift/TToString.h> defines its templates: the vector
// and map printers look their element printer up at their definition, and int8_t brings no
// namespace of its own for a later lookup.

#ifdef _THRIFT_TOSTRING_H_
#error "ByteToString.h must be seen before <thrift/TToString.h>; it is meant to be force-included"
#endif

#include <cstdint>
#include <string>

namespace apache {
namespace thrift {

inline std::string to_string(const int8_t& t) {
  return std::to_string(static_cast<int>(t));
}

}  // namespace thrift
}  // namespace apache

#endif  // ORVEX_GENERATED_BYTE_TO_STRING_H
