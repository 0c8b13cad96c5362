#ifndef ORVEX_DATA_TYPES_H
#define ORVEX_DATA_TYPES_H

#include <cstdint>
#include <string>

#include "OrvexExport.h"

// Value type codes shared with the server. The numbers travel on the wire (as int32 in
// requests, as one byte in template and record encodings) and must never change.
namespace TSDataType {
enum TSDataType : int32_t {
    BOOLEAN = 0,
    INT32 = 1,
    INT64 = 2,
    FLOAT = 3,
    DOUBLE = 4,
    TEXT = 5,
    // 6 is unassigned.
    UNKNOWN = 7,
    TIMESTAMP = 8,
    DATE = 9,
    BLOB = 10,
    STRING = 11,
    OBJECT = 12,
};
}  // namespace TSDataType

// Series value encodings and compressors. The library gives these numbers no meaning: any
// int32 a caller casts to the enum is carried to the server unchanged.
namespace TSEncoding {
enum TSEncoding : int32_t {
    PLAIN = 0,
};
}  // namespace TSEncoding

namespace CompressionType {
enum CompressionType : int32_t {
    UNCOMPRESSED = 0,
};
}  // namespace CompressionType

// Role of a tablet column. Values other than these are stored and sent unchanged.
enum ColumnCategory : int32_t {
    TAG = 0,
    FIELD = 1,
};

// Exact, case-sensitive lookup of a type name; anything unrecognised gives UNKNOWN.
ORVEX_EXPORT TSDataType::TSDataType getDataTypeByStr(const std::string& typeStr);
// Same lookup under its second public name.
ORVEX_EXPORT TSDataType::TSDataType getTSDataTypeFromString(const std::string& typeStr);

namespace orvex {

// How a value of a type code is held and encoded. Every tablet operation dispatches on
// this once per column, never on the raw code.
enum class StorageKind {
    Boolean,
    Int32,
    Int64,
    Float,
    Double,
    ByteString,
    Date,
    None,  // codes 6, 7 and anything outside 0..12
};

inline StorageKind storageKindOf(int32_t typeCode) noexcept {
    switch (typeCode) {
        case TSDataType::BOOLEAN:
            return StorageKind::Boolean;
        case TSDataType::INT32:
            return StorageKind::Int32;
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP:
            return StorageKind::Int64;
        case TSDataType::FLOAT:
            return StorageKind::Float;
        case TSDataType::DOUBLE:
            return StorageKind::Double;
        case TSDataType::TEXT:
        case TSDataType::BLOB:
        case TSDataType::STRING:
        case TSDataType::OBJECT:
            return StorageKind::ByteString;
        case TSDataType::DATE:
            return StorageKind::Date;
        default:
            return StorageKind::None;
    }
}

}  // namespace orvex

#endif  // ORVEX_DATA_TYPES_H
