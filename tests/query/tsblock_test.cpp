// Result columns, the TsBlock byte format and its decoders, including malformed input.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

#include <memory>
#include "Exceptions.h"

#include "MyStringBuffer.h"
#include "query/Column.h"
#include "query/ColumnDecoder.h"
#include "query/TsBlock.h"
#include "support/OrvexMessage.h"
#include "support/TsBlockBuilder.h"

using orvex::test::appendInt32;
using orvex::test::appendInt64;
using orvex::test::Cell;
using orvex::test::intCell;
using orvex::test::nullCell;
using orvex::test::orvexMessage;
using orvex::test::realCell;
using orvex::test::textCell;
using orvex::test::TsBlockBuilder;

namespace {

// Exercises the result columns and the TsBlock decoder. Array, time and run-length columns are
// built directly and checked for bounds, widening and refused reads. Blocks are then assembled as
// bytes, by TsBlockBuilder or by hand with header and timeBody, and passed to
// TsBlock::deserialize. A header is the value column count, one type byte per value column, the
// row count, then one encoding byte per column with the time column first; column bodies follow in
// the same order. Well-formed blocks are read back cell by cell, including after their input
// buffer is gone, while malformed ones must fail with the exact texts asserted, before allocating
// for absurd counts, and random corruption may only decode or throw OrvexException or
// std::invalid_argument.
std::shared_ptr<Binary> bin(const std::string& s) {
    return std::make_shared<Binary>(std::vector<uint8_t>(s.begin(), s.end()));
}

// Builds a one-row IntColumn holding v, the single position that RunLengthEncodedColumn requires
// of its inner column; with null set it carries one true flag, otherwise no flags at all.
std::shared_ptr<Column> oneInt(int32_t v, bool null = false) {
    return std::make_shared<IntColumn>(0, 1, null ? std::vector<bool>{true} : std::vector<bool>{},
                                       std::vector<int32_t>{v});
}

// Header of a block with the given value types and encodings (time column first).
std::string header(const std::vector<uint8_t>& types, int32_t rows,
                   const std::vector<uint8_t>& encodings) {
    // The callers pass the time column's encoding first, so encodings has one more entry than
    // types; for example header({INT32}, 1, {2, 1}) is 4 + 1 + 4 + 2 = 11 bytes.
    std::string out;
    appendInt32(out, static_cast<int32_t>(types.size()));
    for (uint8_t t : types) out.push_back(static_cast<char>(t));
    appendInt32(out, rows);
    for (uint8_t e : encodings) out.push_back(static_cast<char>(e));
    return out;
}

// The leading zero is the null flag byte, so no bitmap follows and one 8-byte value is written per
// time; a single time gives 9 bytes.
std::string timeBody(const std::vector<int64_t>& times) {
    std::string out(1, '\0');
    for (int64_t t : times) appendInt64(out, t);
    return out;
}

}  // namespace

// ---- Columns --------------------------------------------------------------------------

TEST(ColumnTest, ArrayColumnReadsFromItsOffset) {
    // Offset 2 with 3 positions maps row 0 to stored index 2, so row 2 reads the last stored
    // value, 14, and the two values before the offset are never reached by row.
    IntColumn column(2, 3, {}, {10, 11, 12, 13, 14});
    EXPECT_EQ(column.getInt(0), 12);
    EXPECT_EQ(column.getInt(2), 14);
    EXPECT_EQ(column.getPositionCount(), 3);
    // Whole-column reads hand out the stored vector as it is, offset not applied.
    EXPECT_EQ(column.getInts(), (std::vector<int32_t>{10, 11, 12, 13, 14}));
}

TEST(ColumnTest, ConstructorChecksInOrder) {
    // Each case breaks only the check it is meant to reach, so the order of the messages shows the
    // order of the checks; an empty expected text marks a case that constructs without error.
    // Lengths are compared with offset plus count: with offset 2 and count 3, 4 values or 4 flags
    // fall short of the 5 needed.
    struct Case {
        int32_t offset, count;
        size_t values, nulls;
        const char* message;
    } cases[] = {
        {-1, -1, 0, 0, "arrayOffset is negative"},
        {0, -1, 0, 0, "positionCount is negative"},
        {2, 3, 4, 0, "values length is less than positionCount"},
        {2, 3, 5, 4, "isNull length is less than positionCount"},
        {2, 3, 5, 0, ""},  // empty null flags pass whatever the count
        {2, 3, 5, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<int32_t> values(c.values);
        std::vector<bool> nulls(c.nulls);
        // Both array column kinds must report the same text for the same case, so their checks run
        // in the same order.
        EXPECT_EQ(orvexMessage([&] { IntColumn(c.offset, c.count, nulls, values); }), c.message);
        EXPECT_EQ(orvexMessage([&] {
                      BinaryColumn(c.offset, c.count, nulls,
                                   std::vector<std::shared_ptr<Binary>>(c.values));
                  }),
                  c.message);
    }
    // TimeColumn takes no null flags but applies the same offset and length checks as the array
    // columns.
    EXPECT_EQ(orvexMessage([] { TimeColumn(0, 2, std::vector<int64_t>{1}); }),
              "values length is less than positionCount");
    EXPECT_EQ(orvexMessage([] { TimeColumn(-1, 0, std::vector<int64_t>{}); }),
              "arrayOffset is negative");
}

TEST(ColumnTest, WideningReads) {
    // (1 << 24) + 1 is 16777217, which a float cannot represent; getFloat lands on the nearest
    // float, 16777216, while getDouble of row 0 stays exact.
    IntColumn ints(0, 2, {}, {-1, (1 << 24) + 1});
    EXPECT_EQ(ints.getLong(0), -1);
    EXPECT_EQ(ints.getDouble(0), -1.0);
    EXPECT_EQ(ints.getFloat(1), 16777216.0f);  // nearest float
    FloatColumn floats(0, 1, {}, {1.5f});
    EXPECT_EQ(floats.getDouble(0), 1.5);
    // 2^53 + 1 lies past the range where doubles hold every integer, so getDouble gives 2^53,
    // 9007199254740992.
    LongColumn longs(0, 1, {}, {(int64_t{1} << 53) + 1});
    EXPECT_EQ(longs.getDouble(0), 9007199254740992.0);
}

TEST(ColumnTest, UnsupportedReadsNameTheGetter) {
    IntColumn ints(0, 1, {}, {1});
    TimeColumn times(0, 1, std::vector<int64_t>{5});
    LongColumn longs(0, 1, {}, {5});
    BooleanColumn bools(0, 1, {}, {true});
    BinaryColumn bins(0, 1, {}, {bin("x")});
    // Each getter a column type does not serve throws, and the text ends with that getter's name,
    // for per-row and whole-column reads alike.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { ints.getLongs(); }, "Unsupported operation: getLongs"},
        {[&] { ints.getBoolean(0); }, "Unsupported operation: getBoolean"},
        {[&] { times.getDouble(0); }, "Unsupported operation: getDouble"},
        {[&] { longs.getBinary(0); }, "Unsupported operation: getBinary"},
        {[&] { longs.getInt(0); }, "Unsupported operation: getInt"},
        {[&] { bools.getInts(); }, "Unsupported operation: getInts"},
        {[&] { bins.getFloats(); }, "Unsupported operation: getFloats"},
        {[&] { bins.getDoubles(); }, "Unsupported operation: getDoubles"},
        {[&] { bools.getBinaries(); }, "Unsupported operation: getBinaries"},
        {[&] { ints.getBooleans(); }, "Unsupported operation: getBooleans"},
        {[&] { bools.getLong(0); }, "Unsupported operation: getLong"},
        {[&] { bins.getFloat(0); }, "Unsupported operation: getFloat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvexMessage(c.first), c.second);
    }
}

TEST(ColumnTest, NullFlags) {
    // Without flags, isNulls still returns one false per row while mayHaveNull is false.
    LongColumn plain(0, 3, {}, {1, 2, 3});
    EXPECT_FALSE(plain.mayHaveNull());
    EXPECT_FALSE(plain.isNull(1));
    EXPECT_EQ(plain.isNulls(), std::vector<bool>(3, false));

    // The offset applies to the flags too: row 0 reads flag 1 (false) and row 1 reads flag 2
    // (true); flag 0 is never consulted.
    DoubleColumn withNulls(1, 2, {true, false, true}, {0, 1, 0});
    EXPECT_TRUE(withNulls.mayHaveNull());
    EXPECT_FALSE(withNulls.isNull(0));
    EXPECT_TRUE(withNulls.isNull(1));

    // A time column has no null flags, so isNulls is empty rather than a row of falses, and its
    // start and end times are its first and last values.
    TimeColumn times(0, 2, std::vector<int64_t>{4, 9});
    EXPECT_FALSE(times.mayHaveNull());
    EXPECT_TRUE(times.isNulls().empty());
    EXPECT_EQ(times.getStartTime(), 4);
    EXPECT_EQ(times.getEndTime(), 9);
}

TEST(ColumnTest, RunLengthConstruction) {
    // Two positions cannot stand for one repeated row, so the constructor refuses the inner column
    // before looking at the count.
    auto two = std::make_shared<IntColumn>(0, 2, std::vector<bool>{}, std::vector<int32_t>{1, 2});
    EXPECT_EQ(orvexMessage([&] { RunLengthEncodedColumn(two, 3); }),
              "Expected value to contain a single position");
    // With both a null inner column and a negative count, the null inner column is the one
    // reported.
    EXPECT_EQ(orvexMessage([] { RunLengthEncodedColumn(nullptr, -1); }), "value is null");
    EXPECT_EQ(orvexMessage([] { RunLengthEncodedColumn(oneInt(1), -1); }),
              "positionCount is negative");
}

TEST(ColumnTest, RunLengthRepeatsItsInnerRow) {
    RunLengthEncodedColumn column(oneInt(-7), 4);
    EXPECT_EQ(column.getDataType(), TSDataType::INT32);
    EXPECT_EQ(column.getEncoding(), ColumnEncoding::RUN_LENGTH);
    // Any row within the count reads the inner column's single row.
    EXPECT_EQ(column.getInt(3), -7);
    // The inner column answers getLong, so the expansion answers getLongs although an
    // IntColumn itself refuses getLongs.
    EXPECT_EQ(column.getLongs(), std::vector<int64_t>(4, -7));
    EXPECT_EQ(column.getDoubles(), std::vector<double>(4, -7.0));
    // The refusal names the per-row getBoolean the inner IntColumn lacks, not the whole-column
    // getBooleans that was called.
    EXPECT_EQ(orvexMessage([&] { column.getBooleans(); }), "Unsupported operation: getBoolean");

    RunLengthEncodedColumn empty(oneInt(1), 0);
    EXPECT_EQ(empty.getPositionCount(), 0);
    EXPECT_TRUE(empty.getInts().empty());
    // With zero rows the expansion still consults the inner column, so an unsupported read fails
    // even though no row would be returned.
    EXPECT_EQ(orvexMessage([&] { empty.getBinaries(); }), "Unsupported operation: getBinary");

    // A null inner row makes every repeated row null, and mayHaveNull reports it.
    RunLengthEncodedColumn nulls(oneInt(0, true), 3);
    EXPECT_TRUE(nulls.mayHaveNull());
    EXPECT_TRUE(nulls.isNull(2));
    EXPECT_EQ(nulls.isNulls(), std::vector<bool>(3, true));

    auto text = std::make_shared<BinaryColumn>(0, 1, std::vector<bool>{},
                                               std::vector<std::shared_ptr<Binary>>{bin("ab")});
    RunLengthEncodedColumn texts(text, 3);
    auto all = texts.getBinaries();
    ASSERT_EQ(all.size(), 3u);
    // The expansion hands out the same Binary object for each row, so rows 0 and 2 hold one
    // pointer.
    EXPECT_EQ(all[0].get(), all[2].get());
    EXPECT_EQ(all[1]->getStringValue(), "ab");
}

TEST(ColumnTest, BinaryKeepsZeroBytes) {
    // The value is built from the byte count, not a terminator, so the zero byte in the middle
    // survives and the result has length 3.
    EXPECT_EQ(Binary(std::vector<uint8_t>{0x61, 0x00, 0x62}).getStringValue(),
              std::string("a\0b", 3));
    EXPECT_EQ(Binary(std::vector<uint8_t>{}).getStringValue(), "");
}

// ---- Decoding well-formed blocks -----------------------------------------------------

TEST(TsBlockTest, DecodesEveryTypeWithNulls) {
    // Three rows and eleven value columns, one per type, each with its own mix of null rows; DATE,
    // TIMESTAMP and the byte-string types decode into the stored types the data type checks below
    // show.
    const std::string bytes =
        TsBlockBuilder()
            .times({100, 200, 300})
            .column(TSDataType::BOOLEAN, {intCell(1), nullCell(), intCell(0)})
            .column(TSDataType::INT32, {intCell(-5), intCell(INT32_MAX), nullCell()})
            .column(TSDataType::DATE, {intCell(20240229), nullCell(), intCell(10000101)})
            .column(TSDataType::FLOAT, {realCell(1.5), nullCell(), realCell(-0.25)})
            .column(TSDataType::INT64, {nullCell(), intCell(INT64_MIN), intCell(7)})
            .column(TSDataType::TIMESTAMP, {intCell(1700000000000), nullCell(), nullCell()})
            .column(TSDataType::DOUBLE, {realCell(0.1), realCell(-1e300), nullCell()})
            .column(TSDataType::TEXT, {textCell("abc"), nullCell(), textCell("")})
            .column(TSDataType::BLOB, {textCell(std::string("\0\xff", 2)), nullCell(), nullCell()})
            .column(TSDataType::STRING, {nullCell(), textCell("s"), nullCell()})
            .column(TSDataType::OBJECT, {textCell("o"), textCell("p"), textCell("q")})
            .build();
    auto block = TsBlock::deserialize(bytes);
    ASSERT_EQ(block->getPositionCount(), 3);
    ASSERT_EQ(block->getValueColumnCount(), 11);
    EXPECT_FALSE(block->isEmpty());
    EXPECT_EQ(block->getStartTime(), 100);
    EXPECT_EQ(block->getEndTime(), 300);
    EXPECT_EQ(block->getTimeByIndex(1), 200);

    auto col = [&](int i) { return block->getColumn(i); };
    EXPECT_TRUE(col(0)->getBoolean(0));
    EXPECT_TRUE(col(0)->isNull(1));
    EXPECT_FALSE(col(0)->getBoolean(2));

    EXPECT_EQ(col(1)->getDataType(), TSDataType::INT32);
    EXPECT_EQ(col(1)->getInt(0), -5);
    EXPECT_EQ(col(1)->getInt(1), INT32_MAX);
    EXPECT_TRUE(col(1)->isNull(2));
    EXPECT_EQ(col(1)->getInt(2), 0);  // a null row takes no bytes and holds 0

    EXPECT_EQ(col(2)->getDataType(), TSDataType::INT32);  // DATE is held as int
    EXPECT_EQ(col(2)->getInt(2), 10000101);

    EXPECT_EQ(col(3)->getFloat(0), 1.5f);
    EXPECT_EQ(col(3)->getFloat(2), -0.25f);
    // A null FLOAT row reads as zero, as the null INT32 row does.
    EXPECT_EQ(col(3)->getFloat(1), 0.0f);

    EXPECT_TRUE(col(4)->isNull(0));
    EXPECT_EQ(col(4)->getLong(0), 0);
    EXPECT_EQ(col(4)->getLong(1), INT64_MIN);
    EXPECT_EQ(col(5)->getDataType(), TSDataType::INT64);  // TIMESTAMP is held as long
    EXPECT_EQ(col(5)->getLong(0), 1700000000000);
    EXPECT_EQ(col(6)->getDouble(0), 0.1);
    EXPECT_EQ(col(6)->getDouble(1), -1e300);
    EXPECT_EQ(col(6)->getDouble(2), 0.0);

    EXPECT_EQ(col(7)->getDataType(), TSDataType::TEXT);
    EXPECT_EQ(col(7)->getBinary(0)->getStringValue(), "abc");
    EXPECT_EQ(col(7)->getBinary(1), nullptr);
    ASSERT_NE(col(7)->getBinary(2), nullptr);  // length 0 is an empty value, not a null
    EXPECT_FALSE(col(7)->isNull(2));
    EXPECT_EQ(col(7)->getBinary(2)->getStringValue(), "");
    // BLOB also decodes into a TEXT column and keeps its zero byte and high byte as sent.
    EXPECT_EQ(col(8)->getDataType(), TSDataType::TEXT);
    EXPECT_EQ(col(8)->getBinary(0)->getStringValue(), std::string("\0\xff", 2));
    EXPECT_EQ(col(9)->getBinary(1)->getStringValue(), "s");
    EXPECT_EQ(col(10)->getBinary(2)->getStringValue(), "q");
}

TEST(TsBlockTest, NullBitmapIsMostSignificantBitFirst) {
    // P = 10: the bitmap is 2 bytes; rows 8 and 9 are bits 7 and 6 of the second byte.
    std::string bytes = header({TSDataType::INT32}, 10, {2, 1});
    // After header and times, the INT32 column is flag 1, two bitmap bytes, then values for the
    // seven present rows only (rows 1 to 6 and 8).
    bytes += timeBody({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    bytes.push_back(1);
    bytes.push_back(static_cast<char>(0x81));  // rows 0 and 7
    bytes.push_back(static_cast<char>(0x40));  // row 9; the low bits are ignored
    // The values skip the null row 7, so the seventh stored value, 80, belongs to row 8.
    for (int v : {1, 2, 3, 4, 5, 6, 8}) appendInt32(bytes, v * 10);
    auto column = TsBlock::deserialize(bytes)->getColumn(0);
    const std::vector<bool> expected = {true,  false, false, false, false,
                                        false, false, true,  false, true};
    EXPECT_EQ(column->isNulls(), expected);
    EXPECT_EQ(column->getInt(1), 10);
    // Row 8 reads 80 only because the decoder counts present rows before it: rows 1 to 6 give six
    // values, so row 8 takes the seventh.
    EXPECT_EQ(column->getInt(8), 80);
}

TEST(TsBlockTest, NullFlagWithoutNullRowsStillReportsMayHaveNull) {
    // The builder's last argument sets the null flag byte although no cell is null, so a bitmap of
    // zero bits follows.
    const std::string flagged =
        TsBlockBuilder()
            .times({1, 2})
            .column(TSDataType::INT64, {intCell(3), intCell(4)}, ColumnEncoding::INT64_ARRAY, true)
            .build();
    auto column = TsBlock::deserialize(flagged)->getColumn(0);
    // The flag alone makes mayHaveNull true; the all-clear bitmap still keeps every isNull false.
    EXPECT_TRUE(column->mayHaveNull());
    EXPECT_FALSE(column->isNull(0));
    EXPECT_EQ(column->getLong(1), 4);

    const std::string plain =
        TsBlockBuilder().times({1, 2}).column(TSDataType::INT64, {intCell(3), intCell(4)}).build();
    EXPECT_FALSE(TsBlock::deserialize(plain)->getColumn(0)->mayHaveNull());
}

// A flag byte may announce a bitmap for a column of no rows; the bitmap then holds no flag,
// so the column has no null, as for an array column built without flags.
TEST(TsBlockTest, ZeroRowColumnWithNullFlagHasNoNull) {
    // Each kind pairs a type with the array encoding whose decoder handles it; FLOAT travels as
    // INT32_ARRAY and DOUBLE as INT64_ARRAY.
    const std::pair<TSDataType::TSDataType, ColumnEncoding> kinds[] = {
        {TSDataType::BOOLEAN, ColumnEncoding::BYTE_ARRAY},
        {TSDataType::INT32, ColumnEncoding::INT32_ARRAY},
        {TSDataType::FLOAT, ColumnEncoding::INT32_ARRAY},
        {TSDataType::INT64, ColumnEncoding::INT64_ARRAY},
        {TSDataType::DOUBLE, ColumnEncoding::INT64_ARRAY},
        {TSDataType::TEXT, ColumnEncoding::BINARY_ARRAY},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind.first));
        // An empty times list gives P = 0, so the set flag is followed by ceil(0 / 8) = 0 bitmap
        // bytes.
        const std::string bytes =
            TsBlockBuilder().times({}).column(kind.first, {}, kind.second, true).build();
        auto block = TsBlock::deserialize(bytes);
        ASSERT_EQ(block->getPositionCount(), 0);
        auto column = block->getColumn(0);
        EXPECT_EQ(column->getPositionCount(), 0);
        EXPECT_FALSE(column->mayHaveNull());
        EXPECT_TRUE(column->isNulls().empty());
    }

    // Built from vectors the rule is the same: flags given make it true, whatever the rows.
    EXPECT_FALSE(LongColumn(0, 0, {}, {}).mayHaveNull());
    // A single flag with zero rows still counts as flags given, so mayHaveNull is true.
    EXPECT_TRUE(LongColumn(0, 0, {true}, {1}).mayHaveNull());
    // Offset 1 with two flags and zero rows passes the length checks, and the flags alone make
    // mayHaveNull true.
    EXPECT_TRUE(BinaryColumn(1, 0, {false, true}, {nullptr, nullptr}).mayHaveNull());
}

TEST(TsBlockTest, BooleanBodyCarriesBitsForNullRows) {
    // P = 9 flagged: flag, 2 bitmap bytes, 2 value bytes; the INT32 column after it must
    // start exactly there.
    std::vector<orvex::test::Cell> flags(9, intCell(1));
    // Row 4 is null, yet the boolean body still holds all nine value bits in 2 bytes; if fewer
    // bytes were consumed, the INT32 column would start early and not read 0 to 8.
    flags[4] = nullCell();
    std::vector<orvex::test::Cell> ints;
    for (int i = 0; i < 9; ++i) ints.push_back(intCell(i));
    const std::string bytes = TsBlockBuilder()
                                  .times({1, 2, 3, 4, 5, 6, 7, 8, 9})
                                  .column(TSDataType::BOOLEAN, flags)
                                  .column(TSDataType::INT32, ints)
                                  .build();
    auto block = TsBlock::deserialize(bytes);
    // Row 8 is the ninth bit, the only one in the second value byte.
    EXPECT_TRUE(block->getColumn(0)->getBoolean(8));
    EXPECT_TRUE(block->getColumn(0)->isNull(4));
    EXPECT_EQ(block->getColumn(1)->getInts(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TsBlockTest, RunLengthColumnsStandForEveryRow) {
    // Times are one run of 42 over 3 rows; each value column is a single run, and the INT32 one is
    // nested three levels deep by the builder's last argument.
    const std::string bytes = TsBlockBuilder()
                                  .runLengthTimes(42, 3)
                                  .runLengthColumn(TSDataType::DOUBLE, realCell(2.5))
                                  .runLengthColumn(TSDataType::TEXT, nullCell())
                                  .runLengthColumn(TSDataType::INT32, intCell(9), 3)
                                  .build();
    auto block = TsBlock::deserialize(bytes);
    ASSERT_EQ(block->getPositionCount(), 3);
    EXPECT_EQ(block->getTimeByIndex(0), 42);
    EXPECT_EQ(block->getTimeByIndex(2), 42);
    EXPECT_EQ(block->getColumn(0)->getEncoding(), ColumnEncoding::RUN_LENGTH);
    EXPECT_EQ(block->getColumn(0)->getDataType(), TSDataType::DOUBLE);
    EXPECT_EQ(block->getColumn(0)->getDouble(2), 2.5);
    // A null inner cell makes every row of the TEXT run null.
    EXPECT_TRUE(block->getColumn(1)->isNull(0));
    EXPECT_TRUE(block->getColumn(1)->isNull(2));
    EXPECT_EQ(block->getColumn(2)->getInt(1), 9);
    EXPECT_EQ(block->getColumn(2)->getPositionCount(), 3);
}

TEST(TsBlockTest, ZeroRowsAndTrailingBytes) {
    // Two value columns and zero rows: three encoding bytes, then one flag byte per column and no
    // values at all.
    std::string bytes = header({TSDataType::INT32, TSDataType::TEXT}, 0, {2, 1, 3});
    bytes += std::string(1, '\0');  // time column: flag only
    bytes += std::string(1, '\1');  // a set flag adds no bitmap bytes at P = 0
    bytes += std::string(1, '\0');
    // Bytes after the last column are never read, so the block still decodes.
    bytes += "trailing garbage";
    auto block = TsBlock::deserialize(bytes);
    EXPECT_TRUE(block->isEmpty());
    EXPECT_EQ(block->getValueColumnCount(), 2);
}

// A block decoded from bytes inside a larger buffer (a reply frame) reads only its own
// bytes and keeps nothing of them: the buffer may go once the block is decoded.
TEST(TsBlockTest, BlockInsideALargerBufferDecodesAndOutlivesIt) {
    const std::string bytes =
        TsBlockBuilder().times({5}).column(TSDataType::TEXT, {textCell("v")}).build();
    // The block sits 4 bytes into the frame, and the frame is freed before any cell is read.
    auto frame = std::make_unique<std::string>("head" + bytes + "tail");
    auto block = TsBlock::deserialize(frame->data() + 4, bytes.size());
    frame.reset();
    EXPECT_EQ(block->getColumn(0)->getBinary(0)->getStringValue(), "v");
    EXPECT_EQ(block->getTimeByIndex(0), 5);
}

namespace {

// Bytes handed to a decoder the way a reply frame hands them: one allocation of their exact
// size (so that a read past the block shows under AddressSanitizer), kept only by the owner,
// whose release overwrites them before freeing (so that a cell read after they went shows).
struct FrameBytes {
    // Start of the copied bytes; it stays valid only while owner or a share of it lives.
    const char* data;
    // The only initial owner of the allocation; its deleter overwrites the bytes with a fixed
    // value before freeing them, so a stale read sees changed data.
    std::shared_ptr<const void> owner;
};

FrameBytes likeAFrame(const std::string& bytes) {
    // An exact-size heap copy, so a read even one byte past the block leaves the allocation.
    char* copy = new char[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    const size_t size = bytes.size();
    // The deleter captures the size because a shared_ptr deleter receives only the pointer.
    return {copy, std::shared_ptr<const void>(copy, [size](const void* p) {
                std::memset(const_cast<void*>(p), 0xA5, size);
                delete[] static_cast<const char*>(p);
            })};
}

// The cell of row r of a test column of `type`.
Cell cellOf(TSDataType::TSDataType type, int32_t r) {
    // Values differ by row and type, so a cell read from the wrong row fails its comparison; text
    // begins with a zero byte, so only a length, not a terminator, ends it.
    switch (type) {
        case TSDataType::BOOLEAN:
            return intCell(r % 3 == 0 ? 1 : 0);
        case TSDataType::INT32:
            // Row 0 gives -7, so a lost sign would show.
            return intCell(int64_t{r} * 1000 - 7);
        case TSDataType::DATE:
            return intCell(20240101 + r);
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP:
            // 2^40 plus the row needs more than 32 bits, so a value cut to int32 would fail.
            return intCell((int64_t{1} << 40) + r);
        case TSDataType::FLOAT:
        case TSDataType::DOUBLE:
            // Quarter steps from -3 are exact in both float and double, so the FLOAT case compares
            // exactly after narrowing.
            return realCell(r * 0.25 - 3);
        default:
            return textCell(std::string("\0v", 2) + std::to_string(r));
    }
}

}  // namespace

// Decoded columns read every cell where the block has it, whatever the type and wherever
// the null rows fall (either side of a bitmap byte's edge, all, none, or a bitmap without a
// null row), by row and as a whole; a column copied out of the block keeps reading after the
// block and the caller's hold on the bytes have gone.
TEST(TsBlockTest, CellsAreReadInPlaceForEveryTypeAndNullPattern) {
    // 20 rows make a 3-byte bitmap whose last byte is only half used; rows 7, 8 and 15 sit on
    // either side of byte edges and 19 is the last row.
    constexpr int32_t kRows = 20;
    struct Pattern {
        const char* name;
        std::vector<int32_t> nullRows;
        bool forceBitmap;
    };
    const Pattern patterns[] = {
        {"no nulls", {}, false},
        {"nulls at byte edges", {0, 7, 8, 15, 19}, false},
        {"all null", {}, false},
        {"bitmap without a null", {}, true},
    };
    const TSDataType::TSDataType types[] = {
        TSDataType::BOOLEAN, TSDataType::INT32,     TSDataType::DATE,   TSDataType::FLOAT,
        TSDataType::INT64,   TSDataType::TIMESTAMP, TSDataType::DOUBLE, TSDataType::TEXT,
        TSDataType::BLOB,    TSDataType::STRING,    TSDataType::OBJECT};
    std::vector<int64_t> times(kRows);
    for (int32_t r = 0; r < kRows; ++r) times[static_cast<size_t>(r)] = 100 + r;

    for (const Pattern& pattern : patterns) {
        for (TSDataType::TSDataType type : types) {
            SCOPED_TRACE(std::string(pattern.name) + ", type " + std::to_string(type));
            // The all-null pattern lists no rows; it starts every flag true instead.
            const bool allNull = std::string(pattern.name) == "all null";
            std::vector<bool> isNull(kRows, allNull);
            for (int32_t r : pattern.nullRows) isNull[static_cast<size_t>(r)] = true;
            std::vector<Cell> cells;
            for (int32_t r = 0; r < kRows; ++r) {
                cells.push_back(isNull[static_cast<size_t>(r)] ? nullCell() : cellOf(type, r));
            }
            // encodingFor chooses the array encoding for the type, and forceBitmap sets the null
            // flag byte even when no row is null.
            const std::string bytes =
                TsBlockBuilder()
                    .times(times)
                    .column(type, cells, TsBlockBuilder::encodingFor(type), pattern.forceBitmap)
                    .build();
            // The block is decoded from the frame copy and given a share of its owner; the test
            // drops its own hold at once, so only what the decoder kept can keep those bytes
            // alive.
            FrameBytes frame = likeAFrame(bytes);
            auto block = TsBlock::deserialize(frame.data, bytes.size(), frame.owner);
            frame.owner.reset();
            const std::shared_ptr<Column> column = block->getColumn(0);
            EXPECT_EQ(block->getTimeByIndex(kRows - 1), 100 + kRows - 1);
            // After this the column is the only handle left; the reads below must still see the
            // original cells and not the overwritten frame.
            block.reset();

            // The flag byte is set whenever a row is null or the bitmap is forced, and mayHaveNull
            // follows that flag rather than the rows.
            const bool flagged = allNull || !pattern.nullRows.empty() || pattern.forceBitmap;
            EXPECT_EQ(column->mayHaveNull(), flagged);
            EXPECT_EQ(column->isNulls(), isNull);
            for (int32_t r = 0; r < kRows; ++r) {
                SCOPED_TRACE(r);
                const bool null = isNull[static_cast<size_t>(r)];
                ASSERT_EQ(column->isNull(r), null);
                const Cell expected = cellOf(type, r);
                switch (type) {
                    case TSDataType::BOOLEAN:
                        // A null boolean row's value bit is not checked by row.
                        if (!null) {
                            EXPECT_EQ(column->getBoolean(r), std::get<int64_t>(expected) == 1);
                        }
                        break;
                    case TSDataType::INT32:
                    case TSDataType::DATE:
                        // A null INT32 or DATE row reads 0, and the whole-column copy must agree
                        // with the per-row read at every row.
                        EXPECT_EQ(column->getInt(r), null ? 0 : std::get<int64_t>(expected));
                        EXPECT_EQ(column->getInts()[static_cast<size_t>(r)], column->getInt(r));
                        break;
                    case TSDataType::INT64:
                    case TSDataType::TIMESTAMP:
                        EXPECT_EQ(column->getLong(r), null ? 0 : std::get<int64_t>(expected));
                        EXPECT_EQ(column->getLongs()[static_cast<size_t>(r)], column->getLong(r));
                        break;
                    case TSDataType::FLOAT:
                        EXPECT_EQ(column->getFloat(r),
                                  null ? 0.0f : static_cast<float>(std::get<double>(expected)));
                        EXPECT_EQ(column->getFloats()[static_cast<size_t>(r)], column->getFloat(r));
                        break;
                    case TSDataType::DOUBLE:
                        EXPECT_EQ(column->getDouble(r), null ? 0.0 : std::get<double>(expected));
                        EXPECT_EQ(column->getDoubles()[static_cast<size_t>(r)],
                                  column->getDouble(r));
                        break;
                    default: {
                        // A null text row has no Binary, while getBinaryText gives an empty string
                        // for it.
                        const std::string text = null ? "" : std::get<std::string>(expected);
                        EXPECT_EQ(column->getBinary(r) == nullptr, null);
                        if (!null) {
                            EXPECT_EQ(column->getBinary(r)->getStringValue(), text);
                        }
                        EXPECT_EQ(column->getBinaryText(r), text);
                        EXPECT_EQ(column->getBinaries()[static_cast<size_t>(r)] == nullptr, null);
                        break;
                    }
                }
            }
            if (type == TSDataType::BOOLEAN) {
                // Value bits are sent for null rows too, and read as sent.
                const std::vector<bool> all = column->getBooleans();
                for (int32_t r = 0; r < kRows; ++r) {
                    if (!isNull[static_cast<size_t>(r)]) {
                        EXPECT_EQ(all[static_cast<size_t>(r)], r % 3 == 0);
                    }
                }
            }
        }
    }
}

// Null rows are paid for by one bitmap bit each; what the decoded block holds must stay in
// proportion to that, however many rows a run-length time column claims.
TEST(TsBlockTest, NullRowsCostTheirFlagsNotAValueEach) {
    // 2^18 = 262144 rows behind a run-length time column of a few bytes; each all-null column body
    // is a set flag and a 32768-byte bitmap with no values.
    constexpr int32_t kRows = 1 << 18;
    const std::vector<Cell> nulls(kRows, nullCell());
    const std::string bytes = TsBlockBuilder()
                                  .runLengthTimes(5, kRows)
                                  .column(TSDataType::TEXT, nulls)
                                  .column(TSDataType::INT64, nulls)
                                  .column(TSDataType::DOUBLE, nulls)
                                  .build();
    const auto block = TsBlock::deserialize(bytes);
    // The block is about 98 KB, so the bound is about 1.57 million bytes, while a value slot per
    // row for the INT64 column alone would be 262144 × 8 = 2097152 bytes.
    EXPECT_LE(block->retainedBytes(), 16 * bytes.size());
    // Rows on either side of 64, plus the first and last rows, are read through each column's null
    // path.
    for (int32_t row : {0, 63, 64, kRows - 1}) {
        EXPECT_TRUE(block->getColumn(0)->isNull(row));
        EXPECT_EQ(block->getColumn(0)->getBinary(row), nullptr);
        EXPECT_EQ(block->getColumn(1)->getLong(row), 0);
        EXPECT_EQ(block->getColumn(2)->getDouble(row), 0.0);
    }
}

// A column with null rows keeps its values as the block sends them, the present ones only,
// and finds a row's value through its index of present rows per bitmap byte: mostly null and
// mostly present columns read the right cells, by row and as a whole, across the index's steps.
TEST(TsBlockTest, SparseAndPerRowColumnsReadTheSameCells) {
    constexpr int32_t kRows = 1000;
    // Present rows straddle rows 64 and 128 and include the first and last rows, so lookups cross
    // the per-byte index at several steps.
    const std::vector<int32_t> present = {0, 63, 64, 65, 127, 128, 500, 999};
    struct Case {
        TSDataType::TSDataType type;
        bool sparse;
    };
    for (const Case& c : {Case{TSDataType::INT32, true}, Case{TSDataType::INT64, true},
                          Case{TSDataType::DOUBLE, true}, Case{TSDataType::TEXT, true},
                          Case{TSDataType::INT64, false}}) {
        SCOPED_TRACE(std::to_string(c.type) + (c.sparse ? " sparse" : " per row"));
        // Sparse cases start all null and then set the present rows; the per-row case starts all
        // present with value 1 and later nulls row 3.
        std::vector<Cell> cells(kRows, c.sparse ? nullCell() : intCell(1));
        std::vector<bool> isNull(kRows, c.sparse);
        for (int32_t row : present) {
            isNull[static_cast<size_t>(row)] = false;
            cells[static_cast<size_t>(row)] = c.type == TSDataType::TEXT
                                                  ? textCell("r" + std::to_string(row))
                                              : c.type == TSDataType::DOUBLE ? realCell(row + 0.5)
                                                                             : intCell(row + 7);
        }
        if (!c.sparse) {
            cells[3] = nullCell();
            isNull[3] = true;
        }
        std::vector<int64_t> times(kRows);
        for (int32_t r = 0; r < kRows; ++r) times[static_cast<size_t>(r)] = r;
        const auto block =
            TsBlock::deserialize(TsBlockBuilder().times(times).column(c.type, cells).build());
        const Column& column = *block->getColumn(0);
        // fixedWidthCells exposes the decoded fixed-width storage; TEXT has none, and every other
        // case must carry the present-before index, since each case has at least one null row.
        const orvex::WireCells* wire = column.fixedWidthCells();
        ASSERT_EQ(wire == nullptr, c.type == TSDataType::TEXT);
        if (wire != nullptr) {
            EXPECT_NE(wire->presentBefore, nullptr);
        }
        EXPECT_EQ(column.isNulls(), isNull);
        for (int32_t r = 0; r < kRows; ++r) {
            const auto& cell = cells[static_cast<size_t>(r)];
            if (std::holds_alternative<std::monostate>(cell)) {
                ASSERT_TRUE(column.isNull(r)) << r;
            } else if (c.type == TSDataType::TEXT) {
                ASSERT_EQ(column.getBinary(r)->getStringValue(), std::get<std::string>(cell)) << r;
            } else if (c.type == TSDataType::DOUBLE) {
                ASSERT_EQ(column.getDouble(r), std::get<double>(cell)) << r;
            } else {
                ASSERT_EQ(column.getLong(r), std::get<int64_t>(cell)) << r;
            }
        }
        if (c.type == TSDataType::INT64) {
            const std::vector<int64_t> all = column.getLongs();
            ASSERT_EQ(all.size(), static_cast<size_t>(kRows));
            // Row 64 is present with value 64 + 7 = 71; row 3 is null in both INT64 cases and
            // reads 0 in the whole-column copy.
            EXPECT_EQ(all[64], 71);
            EXPECT_EQ(all[3], 0);
        }
        if (c.type == TSDataType::TEXT) {
            const auto all = column.getBinaries();
            ASSERT_EQ(all.size(), static_cast<size_t>(kRows));
            EXPECT_EQ(all[999]->getStringValue(), "r999");
            // Row 998 is null in the sparse TEXT case, so its slot in the whole-column copy is
            // empty.
            EXPECT_EQ(all[998], nullptr);
        }
    }
}

TEST(TsBlockTest, CreateNeedsValueColumns) {
    auto time = std::make_shared<TimeColumn>(0, 0, std::vector<int64_t>{});
    // Zero value columns are refused both when building and when decoding, with
    // std::invalid_argument rather than the decoder's own exception type.
    EXPECT_THROW(TsBlock::create(0, time, {}), std::invalid_argument);
    // header({}, 1, {2}) carries only the time encoding, so the body is the time column alone.
    std::string bytes = header({}, 1, {2});
    bytes += timeBody({1});
    try {
        TsBlock::deserialize(bytes);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "valueColumns cannot be empty");
    }
}

TEST(TsBlockTest, NullIndicatorsAndBooleanArrayHelpers) {
    // The first byte is a set flag and the second is the bitmap for 3 rows, read here as rows 0
    // and 2 null; the third byte is a clear flag.
    const std::string bits("\x01\xA0\x00\x00", 4);
    BlockReader buffer(bits);
    EXPECT_EQ(deserializeNullIndicators(buffer, 3), (orvex::NullFlags{1, 0, 1}));
    // The flag plus ceil(3 / 8) = 1 bitmap byte leaves the reader at 2.
    EXPECT_EQ(buffer.position(), 2u);
    EXPECT_TRUE(deserializeNullIndicators(buffer, 8).empty());  // flag 0: no bitmap follows
    EXPECT_EQ(buffer.position(), 3u);
    EXPECT_NE(getColumnDecoder(ColumnEncoding::RUN_LENGTH), nullptr);
    EXPECT_EQ(orvexMessage([] { getColumnDecoder(static_cast<ColumnEncoding>(5)); }),
              "Unsupported column encoding");
    // The base decoder reads nothing and returns no column, even from an empty reader.
    BlockReader empty(nullptr, 0);
    EXPECT_EQ(BaseColumnDecoder().readColumn(empty, TSDataType::INT32, 1), nullptr);
}

// ---- Decoding malformed blocks --------------------------------------------------------

TEST(TsBlockErrorTest, DecoderErrorTexts) {
    // Builds a one-row block whose time column uses encoding 2, the Int64 array decoder by the
    // texts below; header and time body together take 20 bytes, and body follows them.
    auto withValueColumn = [](uint8_t type, uint8_t encoding, const std::string& body) {
        std::string bytes = header({type}, 1, {2, encoding});
        bytes += timeBody({1});
        return bytes + body;
    };
    std::string negativeLength(1, '\0');
    appendInt32(negativeLength, -1);
    // A run-length body begins with its inner column's encoding byte; neither 255 nor 5 selects a
    // decoder.
    std::string rleInner255 = std::string(1, '\xff');
    std::string rleInner5 = std::string(1, '\x05');

    std::string negativeCount;
    appendInt32(negativeCount, -1);
    std::string shortHeader;  // N = 3 needs 15 bytes
    // 4 count bytes + 3 type bytes + 4 row bytes + 4 encoding bytes make 15, and only 14 are
    // given.
    appendInt32(shortHeader, 3);
    shortHeader += std::string(10, '\0');
    std::string negativeRows;
    // One INT32 column, then a row count of -2 and two encoding bytes.
    appendInt32(negativeRows, 1);
    negativeRows.push_back(TSDataType::INT32);
    appendInt32(negativeRows, -2);
    negativeRows += std::string(2, '\0');

    // Two TEXT cells whose second length is cut off after the first cell's bytes.
    std::string secondLengthCut = header({TSDataType::TEXT}, 2, {2, 3});
    secondLengthCut += timeBody({1, 2});
    secondLengthCut.push_back(0);
    // Header 11 and times 17 end at 28, the flag ends at 29 and this length at 33; the one byte
    // 'a' brings the reader to 34, where the second length needs 4 of the 3 bytes left.
    appendInt32(secondLengthCut, 1);
    secondLengthCut += "abcd";

    // The time column is given encoding 0, whose decoder refuses its data type; the next block
    // gives encoding 5, which selects no decoder at all.
    std::string timeAsBytes = header({TSDataType::INT32}, 1, {0, 1});
    timeAsBytes += std::string(8, '\0');
    std::string timeWithoutDecoder = header({TSDataType::INT32}, 1, {5, 1});
    timeWithoutDecoder += std::string(8, '\0');

    // Texts are matched exactly, including reader positions: the getChar case reads the value flag
    // at 20 of 20 bytes, the 2-byte input cannot hold the 4-byte column count, and the final TEXT
    // case has 2 bytes after its flag for a 4-byte length.
    const std::pair<std::string, std::string> cases[] = {
        {negativeCount, "TsBlock::deserialize: negative valueColumnCount"},
        {shortHeader, "TsBlock::deserialize: truncated header"},
        {negativeRows, "TsBlock::deserialize: negative positionCount"},
        {withValueColumn(TSDataType::INT32, 5, "\0"), "Unsupported column encoding"},
        {withValueColumn(TSDataType::INT32, 255, "\0"), "Unsupported column encoding"},
        {withValueColumn(TSDataType::INT32, 4, rleInner5), "Unsupported column encoding"},
        {withValueColumn(TSDataType::INT32, 4, rleInner255), "Unsupported column encoding"},
        {timeAsBytes, "Invalid data type for ByteArrayColumnDecoder"},
        {timeWithoutDecoder, "Unsupported column encoding"},
        {withValueColumn(TSDataType::INT32, 0, ""), "Invalid data type for ByteArrayColumnDecoder"},
        {withValueColumn(TSDataType::DOUBLE, 1, std::string(1, '\0')),
         "Invalid data type for Int32ArrayColumnDecoder"},
        {withValueColumn(TSDataType::TEXT, 2, std::string(9, '\0')),
         "Invalid data type for Int64ArrayColumnDecoder"},
        {withValueColumn(TSDataType::INT64, 3, ""),
         "Invalid data type for BinaryArrayColumnDecoder"},
        {withValueColumn(7, 3, ""), "Invalid data type for BinaryArrayColumnDecoder"},
        {withValueColumn(TSDataType::TEXT, 3, negativeLength),
         "BinaryArrayColumnDecoder: negative TEXT length"},
        {withValueColumn(TSDataType::INT32, 1, ""),
         "BlockReader::getChar: read past end (pos=20, size=20)"},
        {std::string("\0\0", 2), "BlockReader::getInt: read past end (pos=0, len=4, size=2)"},
        {secondLengthCut, "BlockReader::getInt: read past end (pos=34, len=4, size=37)"},
        {withValueColumn(TSDataType::TEXT, 3, std::string("\0\0\0", 3)),
         "BinaryArrayColumnDecoder: lengths exceed remaining bytes (need=4, remaining=2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(orvexMessage([&] { TsBlock::deserialize(c.first); }), c.second);
    }
}

TEST(TsBlockErrorTest, AbsurdCountsFailBeforeAllocating) {
    std::string hugeColumnCount;
    // INT32_MAX columns would need that many type bytes after the count, and 8 bytes cannot hold
    // them.
    appendInt32(hugeColumnCount, INT32_MAX);
    hugeColumnCount += "abcdefgh";

    // INT32_MAX rows of INT64 with no null flag would be 16 GiB of values.
    std::string hugeRows = header({TSDataType::INT64}, INT32_MAX, {4, 2});
    hugeRows += std::string(1, '\2');  // run-length time: inner INT64_ARRAY, one row
    hugeRows += timeBody({7});
    hugeRows += std::string(1, '\0');
    // The value body is a clear flag and 8 bytes, against INT32_MAX × 8 = 17179869176 bytes
    // needed.
    appendInt64(hugeRows, 1);

    // A bitmap for INT32_MAX rows needs 256 MiB that the block does not hold.
    std::string hugeBitmap = hugeRows.substr(0, hugeRows.size() - 9) + std::string(1, '\1');

    // One TEXT cell announcing 2 GiB.
    std::string hugeText = header({TSDataType::TEXT}, 1, {2, 3});
    hugeText += timeBody({1});
    hugeText.push_back(0);
    // The length is read before its bytes, so the 5 bytes of "short" are all that remain.
    appendInt32(hugeText, INT32_MAX);
    hugeText += "short";

    // hugeBitmap drops the last 9 bytes (clear flag and value) and adds a set flag, so
    // ceil(INT32_MAX / 8) = 268435456 bitmap bytes are needed with none left.
    const std::pair<std::string, std::string> cases[] = {
        {hugeColumnCount, "TsBlock::deserialize: truncated header"},
        {hugeRows,
         "Int64ArrayColumnDecoder: values exceed remaining bytes (need=17179869176, "
         "remaining=8)"},
        {hugeBitmap,
         "deserializeBooleanArray: bit array exceeds remaining bytes (need=268435456, "
         "remaining=0)"},
        {hugeText,
         "BinaryArrayColumnDecoder: TEXT length exceeds remaining bytes (need=2147483647, "
         "remaining=5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(orvexMessage([&] { TsBlock::deserialize(c.first); }), c.second);
    }
}

// Run-length columns let a few bytes claim any number of rows; a block may claim
// kClaimedRowsPerByte rows per byte it carries, or kClaimedRowsAlwaysAllowed when that is
// more. Both bounds are met exactly and then passed by one row; trailing bytes, which the
// decoder skips, make the larger block without adding rows.
TEST(TsBlockErrorTest, RunLengthBlocksClaimRowsInProportionToTheirBytes) {
    // The row count is a fixed-width header field, so the block's size does not change with rows,
    // and padding alone sets its length.
    const auto block = [](int32_t rows, size_t padding) {
        return TsBlockBuilder()
                   .runLengthTimes(42, rows)
                   .runLengthColumn(TSDataType::INT64, intCell(7))
                   .build() +
               std::string(padding, '\0');
    };
    const size_t smallSize = block(0, 0).size();
    const size_t largeSize = 4096;
    // These two assertions make the small case fall under the fixed allowance and the large one
    // under the per-byte rate.
    ASSERT_LT(TsBlock::kClaimedRowsPerByte * smallSize, TsBlock::kClaimedRowsAlwaysAllowed);
    ASSERT_GT(TsBlock::kClaimedRowsPerByte * largeSize, TsBlock::kClaimedRowsAlwaysAllowed);
    struct Case {
        const char* what;
        size_t size;
        uint64_t bound;
    };
    const Case cases[] = {
        {"small block: the fixed allowance", smallSize, TsBlock::kClaimedRowsAlwaysAllowed},
        {"large block: rows per byte", largeSize, TsBlock::kClaimedRowsPerByte * largeSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t bound = static_cast<int32_t>(c.bound);
        // Padding brings the block to exactly c.size bytes, so the claimed rows meet the bound
        // with equality.
        const std::string atBound = block(bound, c.size - smallSize);
        ASSERT_EQ(atBound.size(), c.size);
        const auto decoded = TsBlock::deserialize(atBound);
        EXPECT_EQ(decoded->getPositionCount(), bound);
        EXPECT_EQ(decoded->getColumn(0)->getLong(bound - 1), 7);
        // One row past the bound fails, and the text gives the claimed rows, the computed limit
        // and the block size.
        EXPECT_EQ(orvexMessage([&] { TsBlock::deserialize(block(bound + 1, c.size - smallSize)); }),
                  "TsBlock::deserialize: positionCount " + std::to_string(bound + 1) + " exceeds " +
                      std::to_string(bound) + " rows for a block of " + std::to_string(c.size) +
                      " bytes");
    }
    // The largest count the header can hold, in a block of a few bytes.
    EXPECT_NE(orvexMessage([&] { TsBlock::deserialize(block(INT32_MAX, 0)); }).find("exceeds"),
              std::string::npos);
}

// Each column costs its objects whatever its bytes: a block of many empty columns may hold
// only as many as its size pays for, beyond a fixed allowance.
TEST(TsBlockErrorTest, ColumnCountIsPaidForByTheBlocksBytes) {
    // Zero rows, so each INT32 column costs only its type, encoding and flag bytes.
    const auto block = [](int32_t columns) {
        TsBlockBuilder builder;
        builder.times({});
        for (int32_t i = 0; i < columns; ++i) builder.column(TSDataType::INT32, {});
        return builder.build();
    };
    // 10000 empty columns fit within the allowance, while 40000 exceed what that block's size pays
    // for.
    EXPECT_EQ(TsBlock::deserialize(block(10000))->getValueColumnCount(), 10000);
    const std::string wide = block(40000);
    EXPECT_EQ(orvexMessage([&] { TsBlock::deserialize(wide); }),
              "TsBlock::deserialize: 40000 columns are too many for a block of " +
                  std::to_string(wide.size()) + " bytes");
}

TEST(TsBlockErrorTest, RunLengthNestingIsBounded) {
    const int limit = RunLengthColumnDecoder::kMaxRunLengthDepth;
    // The builder's depth argument nests the value column that many run-length levels; the limit
    // itself still decodes.
    auto nested = [](int depth) {
        return TsBlockBuilder()
            .times({1, 2})
            .runLengthColumn(TSDataType::INT64, intCell(3), depth)
            .build();
    };
    auto block = TsBlock::deserialize(nested(limit));
    EXPECT_EQ(block->getColumn(0)->getLong(1), 3);
    EXPECT_EQ(orvexMessage([&] { TsBlock::deserialize(nested(limit + 1)); }),
              "RunLengthColumnDecoder: run-length nesting deeper than 4 levels");

    // A long chain of run-length bytes is refused after a few levels, not recursed through.
    std::string chain = header({TSDataType::INT64}, 1, {2, 4});
    chain += timeBody({1});
    chain += std::string(100000, '\4');
    EXPECT_EQ(orvexMessage([&] { TsBlock::deserialize(chain); }),
              "RunLengthColumnDecoder: run-length nesting deeper than 4 levels");
}

TEST(TsBlockErrorTest, EveryTruncationFailsCleanly) {
    const std::string bytes =
        TsBlockBuilder()
            .times({1, 2, 3})
            .column(TSDataType::BOOLEAN, {intCell(1), nullCell(), intCell(0)})
            .column(TSDataType::FLOAT, {realCell(1), nullCell(), realCell(2)})
            .column(TSDataType::DOUBLE, {realCell(1), realCell(2), realCell(3)})
            .column(TSDataType::STRING, {textCell("ab"), nullCell(), textCell("c")})
            .runLengthColumn(TSDataType::DATE, intCell(20240101))
            .build();
    // The full block decodes, so every failure in the loop comes from the cut alone.
    ASSERT_NO_THROW(TsBlock::deserialize(bytes));
    // Every prefix, from empty to one byte short, must raise an exception with non-empty text; no
    // prefix may decode.
    for (size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(orvexMessage([&] { TsBlock::deserialize(bytes.substr(0, length)); }).empty());
    }
}

// Random corruption of a valid block either decodes or raises one of the two documented
// exception types; under the sanitizer build this also shows that no read leaves the input.
TEST(TsBlockErrorTest, CorruptedBlocksNeverCrash) {
    const std::string original =
        TsBlockBuilder()
            .times({1, 2, 3, 4})
            .column(TSDataType::INT32, {intCell(1), nullCell(), intCell(3), intCell(4)})
            .column(TSDataType::TEXT, {textCell("x"), textCell("yz"), nullCell(), textCell("")})
            .runLengthColumn(TSDataType::BOOLEAN, intCell(1), 2)
            .column(TSDataType::INT64, {intCell(1), intCell(2), intCell(3), nullCell()})
            .build();
    // A fixed seed makes every run corrupt the same bytes, so a failure reproduces.
    std::mt19937 random(12345);
    int decoded = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string bytes = original;
        // Each round overwrites 1 to 4 bytes, at random positions, with random values.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) {
            bytes[random() % bytes.size()] = static_cast<char>(random() & 0xff);
        }
        try {
            auto block = TsBlock::deserialize(bytes);
            ++decoded;
            for (int c = 0; c < block->getValueColumnCount(); ++c) {
                // A block that does decode must still report a non-negative row count for each
                // column.
                EXPECT_GE(block->getColumn(c)->getPositionCount(), 0);
            }
        } catch (const OrvexException&) {
        } catch (const std::invalid_argument&) {
        }
    }
    // At least one corrupted block must decode, so the success path is exercised as well as the
    // failures.
    EXPECT_GT(decoded, 0);
}
