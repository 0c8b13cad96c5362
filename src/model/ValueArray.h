#ifndef ORVEX_SESSION_VALUE_ARRAY_H
#define ORVEX_SESSION_VALUE_ARRAY_H

#include <cstddef>

#include "DataTypes.h"

// Untyped tablet value arrays, allocated, copied and released by storage kind. The kind
// passed to release must be the one the array was allocated with.
namespace orvex {

// `cells` zero-initialised cells (false, 0, empty strings, unset dates); null for kind None.
void* allocateValueArray(StorageKind kind, size_t cells);
// A new array holding a copy of the first `cells` cells of src; null for kind None.
void* copyValueArray(StorageKind kind, const void* src, size_t cells);
void releaseValueArray(StorageKind kind, void* array) noexcept;
// Bytes one cell occupies in memory.
size_t valueCellSize(StorageKind kind);

}  // namespace orvex

#endif  // ORVEX_SESSION_VALUE_ARRAY_H
