/*
 * Maps each storage kind to its cell type through visitKind, then allocates, copies, frees or
 * sizes arrays of that type. A kind that visitKind does not map takes the second lambda, which
 * gives null, does nothing, or returns size zero.
 */
#include "model/ValueArray.h"

#include <algorithm>

#include "model/KindTraits.h"

namespace orvex {

void* allocateValueArray(StorageKind kind, size_t cells) {
    // The trailing () value-initialises every cell, which gives the zeroed cells the header
    // describes.
    return visitKind(
        kind, [cells](auto traits) -> void* { return new CellOf<decltype(traits)>[cells](); },
        []() -> void* { return nullptr; });
}

void* copyValueArray(StorageKind kind, const void* src, size_t cells) {
    return visitKind(
        kind,
        [src, cells](auto traits) -> void* {
            using Cell = CellOf<decltype(traits)>;
            // Default-initialised: every cell is written by the copy below.
            Cell* dst = new Cell[cells];
            // If copying a cell throws, the new array is freed before the exception propagates, so
            // it does not leak.
            try {
                std::copy_n(static_cast<const Cell*>(src), cells, dst);
            } catch (...) {
                delete[] dst;
                throw;
            }
            return dst;
        },
        []() -> void* { return nullptr; });
}

void releaseValueArray(StorageKind kind, void* array) noexcept {
    visitKind(
        kind, [array](auto traits) { delete[] static_cast<CellOf<decltype(traits)>*>(array); },
        [] {});
}

size_t valueCellSize(StorageKind kind) {
    return visitKind(
        kind, [](auto traits) { return sizeof(CellOf<decltype(traits)>); },
        [] { return size_t{0}; });
}

}  // namespace orvex
