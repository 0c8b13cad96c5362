#ifndef ORVEX_MODEL_TYPE_NAMES_H
#define ORVEX_MODEL_TYPE_NAMES_H

#include <cstdint>
#include <string>

namespace orvex {

// The name of a type code as the server writes it ("DOUBLE"); null for a code without one.
const char* typeNameOf(int32_t code);
// The same as text for messages: the name, or "of code 99" for a code without one (so that
// "has type " + typeText(code) reads either way).
std::string typeText(int32_t code);

}  // namespace orvex

#endif  // ORVEX_MODEL_TYPE_NAMES_H
