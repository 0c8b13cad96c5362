#ifndef ORVEX_MODEL_TYPE_NAMES_H
#define ORVEX_MODEL_TYPE_NAMES_H

#include <cstdint>
#include <string>

namespace orvex {

// The name of a type code as the server writes it ("DOUBLE"); null for a code without one.
const char* typeNameOf(int32_t code);
// The name of a type code, or "of code <n>" for a code without one, as failure texts write a
// type ("has type DOUBLE").
std::string typeTextOf(int32_t code);

}  // namespace orvex

#endif  // ORVEX_MODEL_TYPE_NAMES_H
