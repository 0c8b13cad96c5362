/*
 * Checks how type names map to numeric codes through two lookup functions, which must agree on
 * every name, and how codes group into storage kinds.
 */
#include <gtest/gtest.h>

#include <string>

#include "DataTypes.h"

TEST(DataTypesTest, NameLookupIsExactAndCaseSensitive) {
    const struct {
        std::string name;
        int32_t code;
    } cases[] = {
        {"BOOLEAN", 0},
        {"INT32", 1},
        {"INT64", 2},
        {"FLOAT", 3},
        {"DOUBLE", 4},
        {"TEXT", 5},
        {"TIMESTAMP", 8},
        {"DATE", 9},
        {"BLOB", 10},
        {"STRING", 11},
        {"OBJECT", 12},
        // Anything else is UNKNOWN.
        {"int64", 7},
        {"Int64", 7},
        {"INT64 ", 7},
        {" INT64", 7},
        {"", 7},
        {"UNKNOWN", 7},
        {"INT", 7},
        {"INT640", 7},
        {std::string("INT64\0", 6), 7},
    };
    for (const auto& c : cases) {
        // Only an exact, case-sensitive match counts. The length-6 string with a trailing NUL
        // gives 7, so the whole std::string is compared, not a C string cut at the NUL.
        EXPECT_EQ(c.code, getDataTypeByStr(c.name)) << '"' << c.name << '"';
        EXPECT_EQ(c.code, getTSDataTypeFromString(c.name)) << '"' << c.name << '"';
    }
}

TEST(DataTypesTest, StorageKindsGroupTheCodes) {
    using orvex::StorageKind;
    EXPECT_EQ(StorageKind::Int64, orvex::storageKindOf(TSDataType::TIMESTAMP));
    EXPECT_EQ(StorageKind::ByteString, orvex::storageKindOf(TSDataType::OBJECT));
    EXPECT_EQ(StorageKind::ByteString, orvex::storageKindOf(TSDataType::BLOB));
    EXPECT_EQ(StorageKind::Date, orvex::storageKindOf(TSDataType::DATE));
    // Codes 6 and 7, code 13 past the last listed code, and negative codes have no storage kind.
    for (int32_t code : {6, 7, 13, -1}) {
        EXPECT_EQ(StorageKind::None, orvex::storageKindOf(code)) << code;
    }
}
