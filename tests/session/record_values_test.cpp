// The record value encoding: one type byte and a big-endian value per measurement, and the
// checks that refuse a record before anything is encoded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "OrvexDate.h"
#include "session/WritePath.h"
#include "support/HexDigits.h"

using orvex::hextest::hex;
using Types = std::vector<TSDataType::TSDataType>;

namespace {

// Encodes one record for device root.sg.d with no measurement names into a fresh buffer and
// returns its bytes as hex text, two digits a byte.
std::string encode(const Types& types, const std::vector<char*>& values) {
    std::string buffer;
    WritePath::putValuesIntoBuffer("root.sg.d", {}, types, values, buffer);
    return hex(buffer);
}

// Each case gives types, value pointers and the expected hex: a type byte, then the value most
// significant byte first. INT32 1 gives 01 00000001; TEXT "abc" gives 05, the length 00000003,
// then 616263; FLOAT and DOUBLE 1.0 give their IEEE 754 bits 3F800000 and 3FF0000000000000;
// TIMESTAMP -1 gives eight FF bytes.
TEST(RecordValuesTest, EncodesEveryTypeBigEndian) {
    bool yes = true;
    int32_t one = 1;
    int64_t big = 0x0102030405060708LL;
    float f = 1.0f;
    double d = 1.0;
    char text[] = "abc";
    OrvexDate date(2024, 3, 5);
    int64_t stamp = -1;
    struct Case {
        Types types;
        std::vector<char*> values;
        std::string bytes;
    } cases[] = {
        {{TSDataType::INT32, TSDataType::TEXT},
         {reinterpret_cast<char*>(&one), text},
         "0100000001"
         "0500000003616263"},
        {{TSDataType::BOOLEAN}, {reinterpret_cast<char*>(&yes)}, "0001"},
        {{TSDataType::INT64}, {reinterpret_cast<char*>(&big)}, "020102030405060708"},
        {{TSDataType::FLOAT}, {reinterpret_cast<char*>(&f)}, "033F800000"},
        {{TSDataType::DOUBLE}, {reinterpret_cast<char*>(&d)}, "043FF0000000000000"},
        {{TSDataType::DATE}, {reinterpret_cast<char*>(&date)}, "090134D7B1"},
        {{TSDataType::TIMESTAMP}, {reinterpret_cast<char*>(&stamp)}, "08FFFFFFFFFFFFFFFF"},
        {{TSDataType::BLOB, TSDataType::STRING, TSDataType::OBJECT},
         {text, text, text},
         "0A00000003616263"
         "0B00000003616263"
         "0C00000003616263"},
        // Types without a value give the byte FF alone; their pointer is never read.
        {{static_cast<TSDataType::TSDataType>(6), TSDataType::UNKNOWN, TSDataType::INT32},
         {nullptr, nullptr, reinterpret_cast<char*>(&one)},
         "FFFF0100000001"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.types, c.values), c.bytes);
}

// The second byte is zero, so only 'a' is written, as the length 00000001 then 61; the 'b' after
// it is dropped.
TEST(RecordValuesTest, TextStopsAtItsFirstZeroByte) {
    char blob[] = {'a', '\0', 'b', '\0'};
    EXPECT_EQ(encode({TSDataType::BLOB}, {blob}), "0A0000000161");
}

// The buffer starts as "x", hex 78, and the encoded INT32 is appended after it rather than
// replacing it.
TEST(RecordValuesTest, AppendsToWhatTheBufferHolds) {
    int32_t one = 1;
    std::string buffer = "x";
    WritePath::putValuesIntoBuffer("root.sg.d", {"s"}, {TSDataType::INT32},
                                   {reinterpret_cast<char*>(&one)}, buffer);
    EXPECT_EQ(hex(buffer), "780100000001");
}

// These numbers are the type bytes seen above: OBJECT 12 is 0C and TIMESTAMP 8 is 08, while -1,
// stored in one byte, is the FF written for type 6, UNKNOWN and an out-of-range 99.
TEST(RecordValuesTest, TypeBytes) {
    EXPECT_EQ(WritePath::getDataTypeNumber(TSDataType::OBJECT), 12);
    EXPECT_EQ(WritePath::getDataTypeNumber(TSDataType::TIMESTAMP), 8);
    EXPECT_EQ(WritePath::getDataTypeNumber(static_cast<TSDataType::TSDataType>(6)), -1);
    EXPECT_EQ(WritePath::getDataTypeNumber(TSDataType::UNKNOWN), -1);
    EXPECT_EQ(WritePath::getDataTypeNumber(static_cast<TSDataType::TSDataType>(99)), -1);
}

// The int32 1 comes out as 00 00 00 01, whatever order the host keeps its bytes in.
TEST(RecordValuesTest, AppendValuesWritesMostSignificantByteFirst) {
    int32_t one = 1;
    std::string buffer;
    WritePath::appendValues(buffer, reinterpret_cast<const char*>(&one), 4);
    EXPECT_EQ(hex(buffer), "00000001");
}

// A refused record leaves the buffer as it was: nothing is half-encoded.
TEST(RecordValuesTest, RefusesRecordsItCannotEncode) {
    int32_t one = 1;
    char* p = reinterpret_cast<char*>(&one);
    struct Case {
        Types types;
        std::vector<char*> values;
        std::string message;
    } cases[] = {
        {{TSDataType::INT32},
         {p, p},
         "A record of device root.sg.d needs one type per value, got 1 type for 2 values"},
        {{TSDataType::INT32, TSDataType::INT32},
         {p},
         "A record of device root.sg.d needs one type per value, got 2 types for 1 value"},
        {{TSDataType::INT32, TSDataType::TEXT},
         {p, nullptr},
         "Value 1 of type TEXT (measurement t of device root.sg.d) is null"},
    };
    // Each case starts from "kept", and the check after the catch shows a refused record neither
    // appends nor clears. The messages give the type count before the value count, in singular or
    // plural, and name the measurement of the null value by its index in {"s", "t"}.
    for (const Case& c : cases) {
        std::string buffer = "kept";
        try {
            WritePath::putValuesIntoBuffer("root.sg.d", {"s", "t"}, c.types, c.values, buffer);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const OrvexException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(buffer, "kept");
    }
}

// A default-built OrvexDate fails with an OrvexException and year 999 with a
// DateTimeParseException; both reach the caller with their own class.
TEST(RecordValuesTest, DateFailuresPassThrough) {
    OrvexDate notADate;
    OrvexDate tooEarly(999, 1, 1);
    std::string buffer;
    EXPECT_THROW(WritePath::putValuesIntoBuffer("root.sg.d", {"day"}, {TSDataType::DATE},
                                                {reinterpret_cast<char*>(&notADate)}, buffer),
                 OrvexException);
    EXPECT_THROW(WritePath::putValuesIntoBuffer("root.sg.d", {"day"}, {TSDataType::DATE},
                                                {reinterpret_cast<char*>(&tooEarly)}, buffer),
                 DateTimeParseException);
}

}  // namespace
