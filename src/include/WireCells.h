#ifndef ORVEX_WIRE_CELLS_H
#define ORVEX_WIRE_CELLS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "BigEndian.h"

// Internal: where the cells of one result column are, left in the bytes of the block that
// carried them, and how one cell is read from there. The result columns and the inline
// getters of SessionDataSet::DataIterator read cells this way; not for applications. Its
// layout is part of the C++ ABI that changes with each minor version.
namespace orvex {

namespace wire_detail {
// kPresentAhead.entries[byte][k]: the zero bits (rows that are not null) among the top k bits
// of a null bitmap byte, k from 0 to 8.
struct PresentAhead {
    uint8_t entries[256][9];
};
constexpr PresentAhead makePresentAhead() {
    PresentAhead table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        for (uint32_t k = 0; k <= 8; ++k) {
            uint32_t present = 0;
            for (uint32_t bit = 0; bit < k; ++bit) {
                present += ((byte >> (7 - bit)) & 1u) == 0 ? 1 : 0;
            }
            table.entries[byte][k] = static_cast<uint8_t>(present);
        }
    }
    return table;
}
inline constexpr PresentAhead kPresentAhead = makePresentAhead();
}  // namespace wire_detail

struct WireCells {
    // The stored values: big-endian numbers of a fixed width one after the other, one per
    // slot; for booleans one bit per slot, most significant bit first.
    const char* values = nullptr;
    // One bit per row, most significant bit first, set for a null row. Null when the column
    // has no null flags, and then every row r has slot r.
    const uint8_t* nullBits = nullptr;
    // With null flags: null when every row r has slot r, null rows included. Otherwise only
    // rows that are not null have a slot, in row order (as a block carries them), and entry b
    // counts those before row 8 * b.
    const uint32_t* presentBefore = nullptr;

    bool isNull(int32_t row) const { return nullBits != nullptr && flagged(row); }
    // REQUIRES: nullBits.
    bool flagged(int32_t row) const {
        const uint32_t r = static_cast<uint32_t>(row);
        return ((nullBits[r >> 3] >> (7 - (r & 7))) & 1u) != 0;
    }
    // The slot of a row; for the present-only layout, of a row that is not null.
    size_t slot(int32_t row) const {
        const uint32_t r = static_cast<uint32_t>(row);
        if (presentBefore == nullptr) return r;
        return presentBefore[r >> 3] + wire_detail::kPresentAhead.entries[nullBits[r >> 3]][r & 7];
    }

    uint32_t load32(size_t slot) const { return loadBigEndian32(values + 4 * slot); }
    uint64_t load64(size_t slot) const { return loadBigEndian64(values + 8 * slot); }
    bool loadBit(size_t slot) const {
        return ((static_cast<uint8_t>(values[slot >> 3]) >> (7 - (slot & 7))) & 1u) != 0;
    }
    // The value in a slot as T: bool, or a 4- or 8-byte integer or floating-point type.
    template <typename T>
    T load(size_t slot) const {
        if constexpr (std::is_same<T, bool>::value) {
            return loadBit(slot);
        } else if constexpr (sizeof(T) == 4) {
            const uint32_t bits = load32(slot);
            T value;
            std::memcpy(&value, &bits, sizeof(value));
            return value;
        } else {
            static_assert(sizeof(T) == 8, "cells are 1 bit, 4 or 8 bytes wide");
            const uint64_t bits = load64(slot);
            T value;
            std::memcpy(&value, &bits, sizeof(value));
            return value;
        }
    }

    // The value of a row as T; T() for a null row of the present-only layout.
    template <typename T>
    T valueOf(int32_t row) const {
        if (presentBefore != nullptr && isNull(row)) return T();
        return load<T>(slot(row));
    }
};

}  // namespace orvex

#endif  // ORVEX_WIRE_CELLS_H
