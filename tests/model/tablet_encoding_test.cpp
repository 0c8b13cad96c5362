/*
 * Checks how a tablet is turned into request bytes. getTime writes each in-use timestamp as 8
 * big-endian bytes. getValue writes every column's cells in schema order, putting a fixed
 * placeholder in null cells. It then writes, for each column, a flag byte and, when any mask bit
 * is set, rowSize/8+1 bytes of that column's null mask. filterNullColumns and
 * isTabletContainsSingleDevice are checked alongside. A cell-by-cell reference built on
 * MyStringBuffer checks the encoder on large generated tablets, including the Into forms that
 * write into a reused string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "MyStringBuffer.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "support/HexDigits.h"

namespace {

using Schemas = std::vector<std::pair<std::string, TSDataType::TSDataType>>;

using orvex::hextest::hex;

// One-column tablet with `rows` rows, timestamps 1..rows.
Tablet column(TSDataType::TSDataType type, size_t rows, size_t capacity) {
    // Capacity only sizes the tablet; the rows that receive a timestamp below set rowSize, which
    // drives both encodings.
    Tablet tablet("root.sg.d1", Schemas{{"s1", type}}, static_cast<int>(capacity));
    for (size_t r = 0; r < rows; ++r) {
        tablet.addTimestamp(r, static_cast<int64_t>(r + 1));
    }
    return tablet;
}

}  // namespace

TEST(TabletEncodingTest, Int32ColumnWithAndWithoutNull) {
    Tablet tablet = column(TSDataType::INT32, 2, 2);
    tablet.addValue(0, 0, int32_t(1));
    tablet.addValue(0, 1, int32_t(2));
    // Two set INT32 cells, then the column's flag 00: with nothing marked, no mask bytes follow.
    EXPECT_EQ(
        "00000001"
        "00000002"
        "00",
        hex(SessionUtils::getValue(tablet)));
    EXPECT_EQ(
        "0000000000000001"
        "0000000000000002",
        hex(SessionUtils::getTime(tablet)));

    // Marking row 1 null turns its cell into the INT32 placeholder and adds flag 01 plus 2/8+1 = 1
    // mask byte, where bit 1 reads 02, so the total is 4+4+1+1 = 10 bytes.
    tablet.bitMaps[0].mark(1);
    const std::string value = SessionUtils::getValue(tablet);
    EXPECT_EQ(10u, value.size());
    EXPECT_EQ(
        "00000001"
        "80000000"
        "01"
        "02",
        hex(value));
}

// Row 0 holds the case's value and row 1 is marked null, so each expected string is the value, the
// placeholder, flag 01 and mask byte 02. The placeholders match what referenceValue writes for
// each storage kind. The TIMESTAMP case shows an int32 value stored in 8 bytes.
TEST(TabletEncodingTest, EveryKindWithValueAndPlaceholder) {
    const struct {
        TSDataType::TSDataType type;
        void (*fill)(Tablet&);
        const char* value;
        const char* placeholder;
    } cases[] = {
        {TSDataType::BOOLEAN, [](Tablet& t) { t.addValue(0, 0, true); }, "01", "00"},
        {TSDataType::INT64, [](Tablet& t) { t.addValue(0, 0, int64_t(-2)); }, "FFFFFFFFFFFFFFFE",
         "8000000000000000"},
        {TSDataType::TIMESTAMP, [](Tablet& t) { t.addValue(0, 0, int32_t(258)); },
         "0000000000000102", "8000000000000000"},
        {TSDataType::FLOAT, [](Tablet& t) { t.addValue(0, 0, 1.0f); }, "3F800000", "00800000"},
        {TSDataType::DOUBLE, [](Tablet& t) { t.addValue(0, 0, 1.0); }, "3FF0000000000000",
         "0010000000000000"},
        {TSDataType::DATE, [](Tablet& t) { t.addValue(0, 0, OrvexDate(2024, 1, 2)); }, "0134D6E6",
         "009896E5"},
        {TSDataType::TEXT, [](Tablet& t) { t.addValue(0, 0, std::string("ab")); }, "000000026162",
         "00000000"},
        {TSDataType::BLOB, [](Tablet& t) { t.addValue(0, 0, std::string("\xff", 1)); },
         "00000001FF", "00000000"},
        {TSDataType::STRING, [](Tablet& t) { t.addValue(0, 0, std::string()); }, "00000000",
         "00000000"},
        {TSDataType::OBJECT, [](Tablet& t) { t.addValue(0, 0, std::string("o")); }, "000000016F",
         "00000000"},
    };
    for (const auto& c : cases) {
        Tablet tablet = column(c.type, 2, 2);
        c.fill(tablet);
        tablet.bitMaps[0].mark(1);
        EXPECT_EQ(std::string(c.value) + c.placeholder +
                      "01"
                      "02",
                  hex(SessionUtils::getValue(tablet)))
            << "type " << c.type;
    }
}

TEST(TabletEncodingTest, MaskBytesFollowRowSizeNotCapacity) {
    // rowSize 8: two mask bytes, the second one spare.
    Tablet eight = column(TSDataType::BOOLEAN, 8, 20);
    eight.bitMaps[0].mark(3);
    // Eight unset booleans give eight zero bytes. rowSize 8 gives 8/8+1 = 2 mask bytes, with row
    // 3's bit showing as 08 in the first.
    EXPECT_EQ(
        "0000000000000000"
        "01"
        "0800",
        hex(SessionUtils::getValue(eight)));

    // No rows: flag only, or flag and one byte when some bit of the mask is set.
    Tablet empty = column(TSDataType::INT32, 0, 20);
    EXPECT_EQ("00", hex(SessionUtils::getValue(empty)));
    EXPECT_EQ("", hex(SessionUtils::getTime(empty)));
    // Bit 12 raises the flag, yet 0/8+1 = 1 byte is sent, so the mark itself is cut off.
    empty.bitMaps[0].mark(12);
    EXPECT_EQ(
        "01"
        "00",
        hex(SessionUtils::getValue(empty)));

    // A mark beyond the rows in use still raises the flag.
    Tablet beyond = column(TSDataType::INT32, 1, 20);
    beyond.bitMaps[0].mark(15);
    // Row 0 was never given a value and is written as zero; the single mask byte sent does not
    // reach bit 15.
    EXPECT_EQ(
        "00000000"
        "01"
        "00",
        hex(SessionUtils::getValue(beyond)));

    // The last byte is sent as the mask holds it, bits past the rows included.
    Tablet spare = column(TSDataType::INT32, 2, 4);
    spare.bitMaps[0].mark(3);
    spare.bitMaps[0].mark(1);
    // Marks at rows 1 and 3 give 02 + 08 = 0A. Row 1 becomes the INT32 placeholder, while unset
    // row 0 stays zero.
    EXPECT_EQ(
        "00000000"
        "80000000"
        "01"
        "0A",
        hex(SessionUtils::getValue(spare)));
}

TEST(TabletEncodingTest, ColumnsAreWrittenInOrderThenAllMasks) {
    Tablet tablet("d", Schemas{{"a", TSDataType::INT32}, {"b", TSDataType::TEXT}}, 3);
    // Timestamps set in reverse order still give two rows in use.
    tablet.addTimestamp(1, 5);
    tablet.addTimestamp(0, 4);
    tablet.addValue(0, 0, int32_t(7));
    tablet.addValue(0, 1, int32_t(8));
    tablet.addValue(1, 1, std::string("x"));
    // Column b's row 0 is null, so b writes an empty string there before "x". All cells of every
    // column come before any mask, so b's mask follows a's flag 00.
    tablet.bitMaps[1].mark(0);
    EXPECT_EQ(
        "00000007"
        "00000008"
        "00000000"
        "0000000178"
        "00"
        "01"
        "01",
        hex(SessionUtils::getValue(tablet)));
}

TEST(TabletEncodingTest, NoColumnsGiveNoValueBytes) {
    Tablet tablet("d", Schemas{}, 2);
    // One row and no columns: getValue is empty, while getTime still writes the -1 timestamp.
    tablet.addTimestamp(0, -1);
    EXPECT_EQ("", SessionUtils::getValue(tablet));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", hex(SessionUtils::getTime(tablet)));
    EXPECT_EQ(&tablet, SessionUtils::filterNullColumns(tablet).get());
}

TEST(TabletEncodingTest, BadDatesStopTheEncoding) {
    Tablet unset = column(TSDataType::DATE, 1, 1);
    // An unmarked row whose date was never set makes the encoder throw; the inner catch checks the
    // message and rethrows it for EXPECT_THROW.
    EXPECT_THROW(
        {
            try {
                SessionUtils::getValue(unset);
            } catch (const OrvexException& e) {
                EXPECT_STREQ("Date expression is null or empty.", e.what());
                throw;
            }
        },
        OrvexException);
    // Once marked null, the same row encodes the date placeholder instead, so only dates in
    // non-null rows are checked.
    unset.bitMaps[0].mark(0);
    EXPECT_EQ(
        "009896E5"
        "01"
        "01",
        hex(SessionUtils::getValue(unset)));

    Tablet early = column(TSDataType::DATE, 1, 1);
    early.addValue(0, 0, OrvexDate(999, 12, 31));
    EXPECT_THROW(SessionUtils::getValue(early), DateTimeParseException);
    // No partial bytes reach a kept buffer either.
    std::string kept(64, 'k');
    // On failure getValueInto leaves the target empty rather than keeping its old 64 bytes or part
    // of the output.
    EXPECT_THROW(SessionUtils::getValueInto(early, kept), DateTimeParseException);
    EXPECT_EQ("", kept);
}

TEST(TabletEncodingTest, FilterDropsOnlyAllNullFieldColumns) {
    Tablet tablet("t",
                  Schemas{{"tag", TSDataType::STRING},
                          {"gone", TSDataType::INT32},
                          {"kept", TSDataType::DOUBLE},
                          {"extra", TSDataType::INT64}},
                  {TAG, FIELD, FIELD}, 4);  // "extra" has no category: treated as FIELD
    // Two rows: tag values dev0 and dev1, "kept" set to 0.5, and "gone" and "extra" marked null in
    // every row in use.
    for (size_t r = 0; r < 2; ++r) {
        tablet.addTimestamp(r, static_cast<int64_t>(10 + r));
        tablet.addValue(0, r, std::string("dev") + std::to_string(r));
        tablet.addValue(2, r, 0.5);
        tablet.bitMaps[1].mark(r);
        tablet.bitMaps[3].mark(r);
    }
    tablet.timestamps[3] = 99;  // beyond the rows in use, still copied
    // Row 1 of "kept" is null, so that column is only partly null and stays.
    tablet.bitMaps[2].mark(1);

    // The copy keeps tag and kept in order with their categories, the whole timestamp array,
    // rowSize and capacity. It also reindexes names and carries over the masks.
    auto filtered = SessionUtils::filterNullColumns(tablet);
    ASSERT_TRUE(filtered);
    ASSERT_NE(&tablet, filtered.get());
    ASSERT_EQ(2u, filtered->schemas.size());
    EXPECT_EQ("tag", filtered->schemas[0].first);
    EXPECT_EQ("kept", filtered->schemas[1].first);
    EXPECT_EQ((std::vector<ColumnCategory>{TAG, FIELD}), filtered->columnTypes);
    EXPECT_EQ(tablet.timestamps, filtered->timestamps);
    EXPECT_EQ(2u, filtered->rowSize);
    EXPECT_EQ(4u, filtered->maxRowNumber);
    EXPECT_EQ(1u, filtered->schemaNameIndex.at("kept"));
    EXPECT_TRUE(filtered->bitMaps[1].isMarked(1));
    // Each tag string has length 4 and kept's row 1 is the double placeholder. The flags follow:
    // 00 for tag, then 01 and mask byte 02 for kept.
    EXPECT_EQ(
        "0000000464657630"
        "0000000464657631"
        "3FE0000000000000"
        "0010000000000000"
        "00"
        "01"
        "02",
        hex(SessionUtils::getValue(*filtered)));
    // A row's device id is the table name followed by its tag values.
    EXPECT_EQ((std::vector<std::string>{"t", "dev1"}), filtered->getDeviceID(1)->get_segments());

    // The source is untouched.
    EXPECT_EQ(4u, tablet.schemas.size());
}

TEST(TabletEncodingTest, FilterKeepsTheTabletOrDropsItWhole) {
    Tablet nothingNull = column(TSDataType::INT32, 2, 2);
    EXPECT_EQ(&nothingNull, SessionUtils::filterNullColumns(nothingNull).get());

    Tablet allNull = column(TSDataType::INT32, 2, 2);
    allNull.bitMaps[0].markAll();
    // When the only column is all null, nullptr comes back instead of an empty copy.
    EXPECT_EQ(nullptr, SessionUtils::filterNullColumns(allNull));

    Tablet noRows = column(TSDataType::INT32, 0, 2);
    noRows.bitMaps[0].markAll();
    // With no rows in use, marks do not make a column all null, so the tablet is returned as it
    // is.
    EXPECT_EQ(&noRows, SessionUtils::filterNullColumns(noRows).get());

    Tablet tagOnly("t", Schemas{{"tag", TSDataType::STRING}}, {TAG}, 2);
    tagOnly.addTimestamp(0, 1);
    tagOnly.bitMaps[0].mark(0);
    // A marked TAG column is not dropped.
    EXPECT_EQ(&tagOnly, SessionUtils::filterNullColumns(tagOnly).get());
}

TEST(TabletEncodingTest, SingleDeviceFollowsTheKeyComparison) {
    Tablet table("t", Schemas{{"a", TSDataType::STRING}, {"b", TSDataType::STRING}}, {TAG, TAG}, 3);
    table.addTimestamp(0, 1);
    EXPECT_TRUE(SessionUtils::isTabletContainsSingleDevice(table));  // one row: no key looked at
    table.addTimestamp(1, 2);
    table.addValue(0, 0, std::string("x"));
    table.addValue(0, 1, std::string("x"));
    table.addValue(1, 1, std::string(""));  // a trailing empty tag does not make a new device
    EXPECT_TRUE(SessionUtils::isTabletContainsSingleDevice(table));
    table.addValue(1, 1, std::string("z"));  // a later tag column differs
    EXPECT_FALSE(SessionUtils::isTabletContainsSingleDevice(table));
    table.addValue(1, 1, std::string(""));
    table.addTimestamp(2, 3);
    table.addValue(0, 2, std::string("y"));
    // Row 2 carries tag "y" in column a, a second device.
    EXPECT_FALSE(SessionUtils::isTabletContainsSingleDevice(table));

    Tablet empty("t", Schemas{{"a", TSDataType::STRING}}, {TAG}, 1);
    // A tablet with no rows throws std::out_of_range instead of answering.
    EXPECT_THROW(SessionUtils::isTabletContainsSingleDevice(empty), std::out_of_range);
    Tablet tree("root.d", Schemas{{"v", TSDataType::INT32}}, 1);
    // A tablet built without column categories counts as a single device.
    EXPECT_TRUE(SessionUtils::isTabletContainsSingleDevice(tree));
}

namespace {

// Cell by cell with the byte buffer: the plain reading of the layout, against which the
// block-wise encoder is checked.
std::string referenceValue(const Tablet& t) {
    // Writes each column's rows in turn through the typed put methods; a null cell gets its
    // storage kind's placeholder, and a null Boolean is written as false.
    MyStringBuffer b;
    for (size_t c = 0; c < t.schemas.size(); ++c) {
        for (size_t r = 0; r < t.rowSize; ++r) {
            const bool isNull = t.bitMaps[c].isMarked(r);
            // The cell pointer is fetched for every row but dereferenced only when the row is not
            // marked null.
            const void* cell = t.getValue(c, r, t.schemas[c].second);
            switch (orvex::storageKindOf(t.schemas[c].second)) {
                case orvex::StorageKind::Boolean:
                    b.putBool(!isNull && *static_cast<const bool*>(cell));
                    break;
                case orvex::StorageKind::Int32:
                    b.putInt(isNull ? INT32_MIN : *static_cast<const int32_t*>(cell));
                    break;
                case orvex::StorageKind::Int64:
                    b.putInt64(isNull ? INT64_MIN : *static_cast<const int64_t*>(cell));
                    break;
                case orvex::StorageKind::Float:
                    b.putFloat(isNull ? 1.17549435e-38f : *static_cast<const float*>(cell));
                    break;
                case orvex::StorageKind::Double:
                    b.putDouble(isNull ? 2.2250738585072014e-308
                                       : *static_cast<const double*>(cell));
                    break;
                case orvex::StorageKind::ByteString:
                    b.putString(isNull ? std::string() : *static_cast<const std::string*>(cell));
                    break;
                case orvex::StorageKind::Date:
                    b.putDate(isNull ? OrvexDate(1000, 1, 1)
                                     : *static_cast<const OrvexDate*>(cell));
                    break;
                case orvex::StorageKind::None:
                    break;
            }
        }
    }
    // Then each column's mask: the flag, followed by rowSize/8+1 raw mask bytes when any bit is
    // set. For example, 2048 rows give 257 bytes.
    for (size_t c = 0; c < t.schemas.size(); ++c) {
        const bool any = !t.bitMaps[c].isAllUnmarked();
        b.putBool(any);
        if (any) b.concat(std::string(t.bitMaps[c].getByteArray().data(), t.rowSize / 8 + 1));
    }
    return b.str;
}

}  // namespace

TEST(TabletEncodingTest, LargeTabletsMatchTheCellByCellLayout) {
    // Row counts around the encoder's internal block sizes and word boundaries, null patterns
    // from none to all, long strings among short ones.
    const Schemas schemas = {
        {"b", TSDataType::BOOLEAN}, {"i", TSDataType::INT32},      {"l", TSDataType::INT64},
        {"f", TSDataType::FLOAT},   {"d", TSDataType::DOUBLE},     {"s", TSDataType::TEXT},
        {"t", TSDataType::DATE},    {"ts", TSDataType::TIMESTAMP}, {"s2", TSDataType::STRING}};
    for (size_t rows : {1u, 63u, 64u, 65u, 2047u, 2048u, 2049u, 4097u, 16385u, 20000u}) {
        // Capacity rows+3 leaves spare mask bits beyond the rows in use.
        Tablet tablet("root.d", schemas, static_cast<int>(rows + 3));
        uint32_t seed = static_cast<uint32_t>(rows);
        // A linear congruential generator seeded with the row count, so each size gets fixed,
        // repeatable data.
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        for (size_t r = 0; r < rows; ++r) {
            tablet.addTimestamp(r, static_cast<int64_t>(next()) << 20);
            tablet.addValue(0, r, (next() & 1) != 0);
            tablet.addValue(1, r, static_cast<int32_t>(next()));
            tablet.addValue(2, r, static_cast<int64_t>(next()) * -977);
            tablet.addValue(3, r, static_cast<float>(next()) / 7.0f);
            tablet.addValue(4, r, static_cast<double>(next()) / 3.0);
            tablet.addValue(
                5, r,
                std::string(r % 97 == 0 ? 20000 : next() % 40, static_cast<char>('a' + r % 26)));
            // Dates are set only where r%5 != 0. The marking below covers every other row, since
            // an unset date in an unmarked row would throw.
            if (r % 5 != 0)
                tablet.addValue(
                    6, r, OrvexDate(1000 + static_cast<int32_t>(r % 9000), 1 + r % 12, 1 + r % 28));
            tablet.addValue(7, r, static_cast<int64_t>(r));
            // Text without nulls: runs of short cells, now and then a long one among them.
            tablet.addValue(8, r,
                            std::string(r % 61 == 5 ? 3000 + r % 7 : next() % 24,
                                        static_cast<char>('A' + r % 26)));
        }
        for (size_t c = 0; c < schemas.size(); ++c) {
            for (size_t r = 0; r < rows; ++r) {
                // Column c: every (c+2)-th row null; dates null where no date was set;
                // columns 7 and 8 without nulls; column 1 all null.
                const bool mark = (c == 1) || (c < 7 && r % (c + 2) == 0) || (c == 6 && r % 5 == 0);
                if (mark) tablet.bitMaps[c].mark(r);
            }
        }
        const std::string expected = referenceValue(tablet);
        // Comparing with == inside EXPECT_TRUE keeps a failure's report to the row count rather
        // than both encodings.
        EXPECT_TRUE(expected == SessionUtils::getValue(tablet)) << rows << " rows";

        MyStringBuffer times;
        for (size_t r = 0; r < rows; ++r) times.putInt64(tablet.timestamps[r]);
        EXPECT_TRUE(times.str == SessionUtils::getTime(tablet)) << rows << " rows";

        // Into a kept buffer, whatever it held: nothing, fewer bytes than the output (which
        // then moves from the buffer's own bytes to appended ones part-way), as many, more.
        const size_t sizes[] = {0, expected.size() / 2, expected.size(), expected.size() + 100};
        // Each run starts from a buffer full of marker bytes of the given length, which
        // getValueInto must replace entirely.
        for (size_t held : sizes) {
            std::string out(held, '\x5a');
            SessionUtils::getValueInto(tablet, out);
            EXPECT_TRUE(expected == out) << rows << " rows, buffer of " << held;
            // The time buffer is tried at a quarter of each size, again starting from held bytes.
            out.assign(held / 4, '\x5a');
            SessionUtils::getTimeInto(tablet, out);
            EXPECT_TRUE(times.str == out) << rows << " rows, buffer of " << held / 4;
        }
    }
}

// A large text is encoded into a request of its own size: the string is not grown by
// doubling as the text arrives, which would take up to twice the request.
TEST(TabletEncodingTest, LargeTextsTakeAboutTheirOwnSize) {
    for (const size_t textBytes : {size_t{64 * 1024}, size_t{4000000}}) {
        SCOPED_TRACE(textBytes);
        Tablet tablet = column(TSDataType::TEXT, 2, 2);
        tablet.addValue(0, 0, std::string(textBytes, 'a'));
        tablet.addValue(0, 1, std::string("b"));
        std::string out;
        SessionUtils::getValueInto(tablet, out);
        // The expected size is a 4-byte length and the big text, a 4-byte length and "b", then the
        // flag 00; for 64 KiB that is 65546 bytes.
        ASSERT_EQ(out.size(), 4 + textBytes + 4 + 1 + 1);
        // Capacity stays within 64 bytes of the size.
        EXPECT_LE(out.capacity(), out.size() + 64);
    }
}
