#ifndef ORVEX_MODEL_TYPE_NAMES_H
#define ORVEX_MODEL_TYPE_NAMES_H

#include <cstdint>

namespace orvex {

// The name of a type code as the server writes it ("DOUBLE"); null for a code without one.
const char* typeNameOf(int32_t code);

}  // namespace orvex

#endif  // ORVEX_MODEL_TYPE_NAMES_H
