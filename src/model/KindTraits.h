#ifndef ORVEX_MODEL_KIND_TRAITS_H
#define ORVEX_MODEL_KIND_TRAITS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "DataTypes.h"
#include "OrvexDate.h"

// The table of storage kinds: for each kind, the type one cell is held as in memory and the
// form one value takes on the wire (tablets and records). Code that differs between kinds
// only by these reads them here, through visitKind, instead of switching on the kind. A new
// kind adds its row below and its case to visitKind; only the places that treat a kind apart
// (text, dates, printing) need more.
//
// Every row has:
//   Cell        the type of one cell of a tablet value array, and of one record value.
//   kWireWidth  bytes one value takes on the wire; for a byte string, those of its length
//               field, which its contents follow.
//   kPlainWire  true when the wire value is the cell's own bytes in big-endian order: the
//               cell travels as one byte swap of kWireWidth bytes (none for one byte).
//               Dates travel converted (yyyymmdd as an int32), byte strings as length and
//               contents.
// Plain rows also have:
//   Bits        the unsigned integer of kWireWidth bytes.
//   kNullBits   what a tablet carries on the wire for a null cell.
namespace orvex {

template <StorageKind K>
struct KindTraits;

template <>
struct KindTraits<StorageKind::Boolean> {
    using Cell = bool;
    using Bits = uint8_t;
    static constexpr size_t kWireWidth = 1;
    static constexpr bool kPlainWire = true;
    static constexpr Bits kNullBits = 0;
};

template <>
struct KindTraits<StorageKind::Int32> {
    using Cell = int32_t;
    using Bits = uint32_t;
    static constexpr size_t kWireWidth = 4;
    static constexpr bool kPlainWire = true;
    static constexpr Bits kNullBits = 0x80000000u;  // INT32_MIN
};

template <>
struct KindTraits<StorageKind::Int64> {
    using Cell = int64_t;
    using Bits = uint64_t;
    static constexpr size_t kWireWidth = 8;
    static constexpr bool kPlainWire = true;
    static constexpr Bits kNullBits = 0x8000000000000000u;  // INT64_MIN
};

template <>
struct KindTraits<StorageKind::Float> {
    using Cell = float;
    using Bits = uint32_t;
    static constexpr size_t kWireWidth = 4;
    static constexpr bool kPlainWire = true;
    static constexpr Bits kNullBits = 0x00800000u;  // 2^-126
};

template <>
struct KindTraits<StorageKind::Double> {
    using Cell = double;
    using Bits = uint64_t;
    static constexpr size_t kWireWidth = 8;
    static constexpr bool kPlainWire = true;
    static constexpr Bits kNullBits = 0x0010000000000000u;  // 2^-1022
};

template <>
struct KindTraits<StorageKind::ByteString> {
    using Cell = std::string;
    static constexpr size_t kWireWidth = 4;
    static constexpr bool kPlainWire = false;
};

template <>
struct KindTraits<StorageKind::Date> {
    using Cell = OrvexDate;
    static constexpr size_t kWireWidth = 4;
    static constexpr bool kPlainWire = false;
    static constexpr int32_t kNullDay = 10000101;  // a null cell on the wire: 1000-01-01
};

// The cell type of a row, as a visitKind callback names it: CellOf<decltype(traits)>.
template <class Traits>
using CellOf = typename Traits::Cell;

// Calls f(KindTraits<K>()) for the kind K that `kind` names and returns what it returns, or
// onNone() for StorageKind::None; the two must return the same type.
template <class F, class G>
decltype(auto) visitKind(StorageKind kind, F&& f, G&& onNone) {
    switch (kind) {
        case StorageKind::Boolean:
            return f(KindTraits<StorageKind::Boolean>());
        case StorageKind::Int32:
            return f(KindTraits<StorageKind::Int32>());
        case StorageKind::Int64:
            return f(KindTraits<StorageKind::Int64>());
        case StorageKind::Float:
            return f(KindTraits<StorageKind::Float>());
        case StorageKind::Double:
            return f(KindTraits<StorageKind::Double>());
        case StorageKind::ByteString:
            return f(KindTraits<StorageKind::ByteString>());
        case StorageKind::Date:
            return f(KindTraits<StorageKind::Date>());
        case StorageKind::None:
            break;
    }
    return onNone();
}

// A plain row's cell, bits and wire value are one size.
template <StorageKind K>
constexpr bool plainRowIsOneSize() {
    using T = KindTraits<K>;
    if constexpr (T::kPlainWire) {
        return sizeof(typename T::Cell) == T::kWireWidth &&
               sizeof(typename T::Bits) == T::kWireWidth;
    } else {
        return true;
    }
}
static_assert(plainRowIsOneSize<StorageKind::Boolean>() &&
                  plainRowIsOneSize<StorageKind::Int32>() &&
                  plainRowIsOneSize<StorageKind::Int64>() &&
                  plainRowIsOneSize<StorageKind::Float>() &&
                  plainRowIsOneSize<StorageKind::Double>(),
              "a plain kind's cell is its wire value");

// Bytes one value of the kind takes on the wire (kWireWidth); 0 for StorageKind::None.
inline size_t wireWidth(StorageKind kind) {
    return visitKind(
        kind, [](auto traits) { return decltype(traits)::kWireWidth; }, [] { return size_t{0}; });
}

}  // namespace orvex

#endif  // ORVEX_MODEL_KIND_TRAITS_H
