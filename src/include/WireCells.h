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

struct WireCells {
    // The stored values: big-endian numbers of a fixed width one after the other, one per
    // slot; for booleans one bit per slot, most significant bit first.
    const char* values = nullptr;
    // One bit per row, most significant bit first, set for a null row; row r is bit
    // firstRow + r. Null when the column has no null flags.
    const uint8_t* nullBits = nullptr;
    // Null: every row has a slot, firstRow + r, null rows included. Otherwise only rows that
    // are not null have a slot, in row order (as a block carries them), and entry b counts
    // those before bit 8 * b; firstRow is 0 then.
    const uint32_t* presentBefore = nullptr;
    int32_t firstRow = 0;

    bool isNull(int32_t row) const {
        if (nullBits == nullptr) return false;
        const uint32_t bit = static_cast<uint32_t>(firstRow + row);
        return ((nullBits[bit >> 3] >> (7 - (bit & 7))) & 1u) != 0;
    }
    // The slot of a row; for the present-only layout, of a row that is not null.
    size_t slot(int32_t row) const {
        const uint32_t bit = static_cast<uint32_t>(firstRow + row);
        if (presentBefore == nullptr) return bit;
        const uint32_t within = bit & 7;
        // The null rows ahead of this one in its byte.
        const uint32_t nullsAhead =
            countBits(static_cast<uint32_t>(nullBits[bit >> 3]) >> (8 - within));
        return presentBefore[bit >> 3] + within - nullsAhead;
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

    // Set bits of a byte.
    static uint32_t countBits(uint32_t byte) {
        byte = byte - ((byte >> 1) & 0x55u);
        byte = (byte & 0x33u) + ((byte >> 2) & 0x33u);
        return (byte + (byte >> 4)) & 0x0fu;
    }
};

}  // namespace orvex

#endif  // ORVEX_WIRE_CELLS_H
