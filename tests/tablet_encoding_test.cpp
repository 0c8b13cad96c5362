/*
 * Pins down the bytes SessionUtils produces for a tablet's time and value sections, and how
 * filterNullColumns and isTabletContainsSingleDevice decide. Tablets come from column(), which
 * fills consecutive timestamps; each test then adds values and null marks and compares the
 * encoding as hexadecimal text. The expected strings show the layout: big-endian cells column by
 * column, then for each column a flag byte and, when the flag is set, a mask whose length follows
 * the rows in use.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "SessionUtils.h"
#include "Tablet.h"

namespace {

using Schemas = std::vector<std::pair<std::string, TSDataType::TSDataType>>;

// Each byte becomes two uppercase hex digits. The unsigned char cast stops bytes above 0x7F from
// printing as a negative int, which the 4-byte buffer would cut short.
std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (char c : bytes) {
        std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

// One-column tablet with `rows` rows, timestamps 1..rows.
Tablet column(TSDataType::TSDataType type, size_t rows, size_t capacity) {
    Tablet tablet("root.sg.d1", Schemas{{"s1", type}}, static_cast<int>(capacity));
    for (size_t r = 0; r < rows; ++r) {
        // Only timestamps are set here, so the rows in use follow rows while capacity only sizes
        // the tablet; values are left to each test.
        tablet.addTimestamp(r, static_cast<int64_t>(r + 1));
    }
    return tablet;
}

}  // namespace

TEST(TabletEncodingTest, Int32ColumnWithAndWithoutNull) {
    Tablet tablet = column(TSDataType::INT32, 2, 2);
    tablet.addValue(0, 0, int32_t(1));
    tablet.addValue(0, 1, int32_t(2));
    // Two big-endian INT32 cells, then the column's flag byte 00: no row is marked, so no mask
    // follows.
    EXPECT_EQ("00000001" "00000002" "00", hex(SessionUtils::getValue(tablet)));
    EXPECT_EQ("0000000000000001" "0000000000000002", hex(SessionUtils::getTime(tablet)));

    // Marking row 1 null keeps its cell in the value bytes as a placeholder and adds flag 01 and
    // one mask byte with bit 1 set, 02, for 4 + 4 + 1 + 1 = 10 bytes.
    tablet.bitMaps[0].mark(1);
    const std::string value = SessionUtils::getValue(tablet);
    EXPECT_EQ(10u, value.size());
    EXPECT_EQ("00000001" "80000000" "01" "02", hex(value));
}

TEST(TabletEncodingTest, EveryKindWithValueAndPlaceholder) {
    const struct {
        TSDataType::TSDataType type;
        void (*fill)(Tablet&);
        const char* value;
        const char* placeholder;
    } cases[] = {
        {TSDataType::BOOLEAN, [](Tablet& t) { t.addValue(0, 0, true); }, "01", "00"},
        {TSDataType::INT64, [](Tablet& t) { t.addValue(0, 0, int64_t(-2)); }, "FFFFFFFFFFFFFFFE", "8000000000000000"},
        {TSDataType::TIMESTAMP, [](Tablet& t) { t.addValue(0, 0, int32_t(258)); }, "0000000000000102", "8000000000000000"},
        {TSDataType::FLOAT, [](Tablet& t) { t.addValue(0, 0, 1.0f); }, "3F800000", "00800000"},
        {TSDataType::DOUBLE, [](Tablet& t) { t.addValue(0, 0, 1.0); }, "3FF0000000000000", "0010000000000000"},
        {TSDataType::DATE, [](Tablet& t) { t.addValue(0, 0, OrvexDate(2024, 1, 2)); }, "0134D6E6", "009896E5"},
        {TSDataType::TEXT, [](Tablet& t) { t.addValue(0, 0, std::string("ab")); }, "000000026162", "00000000"},
        {TSDataType::BLOB, [](Tablet& t) { t.addValue(0, 0, std::string("\xff", 1)); }, "00000001FF", "00000000"},
        {TSDataType::STRING, [](Tablet& t) { t.addValue(0, 0, std::string()); }, "00000000", "00000000"},
        {TSDataType::OBJECT, [](Tablet& t) { t.addValue(0, 0, std::string("o")); }, "000000016F", "00000000"},
    };
    // Each kind gets a real value in row 0 and a null row 1, so the expected bytes show the
    // value's encoding, the placeholder written for a null of that kind, then flag 01 and mask 02.
    // The TIMESTAMP case adds an int32_t and still expects eight bytes.
    for (const auto& c : cases) {
        Tablet tablet = column(c.type, 2, 2);
        c.fill(tablet);
        tablet.bitMaps[0].mark(1);
        EXPECT_EQ(std::string(c.value) + c.placeholder + "01" "02", hex(SessionUtils::getValue(tablet)))
            << "type " << c.type;
    }
}

TEST(TabletEncodingTest, MaskBytesFollowRowSizeNotCapacity) {
    // rowSize 8: two mask bytes, the second one spare.
    Tablet eight = column(TSDataType::BOOLEAN, 8, 20);
    eight.bitMaps[0].mark(3);
    // Eight BOOLEAN cells, the flag, then two mask bytes: row 3 gives 08 and the second byte is
    // spare, although capacity 20 would call for three.
    EXPECT_EQ("0000000000000000" "01" "0800", hex(SessionUtils::getValue(eight)));

    // No rows: flag only, or flag and one byte when some bit of the mask is set.
    Tablet empty = column(TSDataType::INT32, 0, 20);
    // Zero rows write no cells, and with nothing marked only the flag is written.
    EXPECT_EQ("00", hex(SessionUtils::getValue(empty)));
    EXPECT_EQ("", hex(SessionUtils::getTime(empty)));
    empty.bitMaps[0].mark(12);
    // Row 12 lies beyond the rows in use: the flag becomes 01, but the single mask byte sent for
    // zero rows stays 00.
    EXPECT_EQ("01" "00", hex(SessionUtils::getValue(empty)));

    // A mark beyond the rows in use still raises the flag.
    Tablet beyond = column(TSDataType::INT32, 1, 20);
    beyond.bitMaps[0].mark(15);
    // The one cell is 00000000 because no value was added; the mark on row 15 raises the flag
    // while the one mask byte stays 00.
    EXPECT_EQ("00000000" "01" "00", hex(SessionUtils::getValue(beyond)));

    // The last byte is sent as the mask holds it, bits past the rows included.
    Tablet spare = column(TSDataType::INT32, 2, 4);
    spare.bitMaps[0].mark(3);
    spare.bitMaps[0].mark(1);
    // Row 1 gives bit 1 and row 3, past the two rows in use, gives bit 3: 02 | 08 = 0A.
    EXPECT_EQ("00000000" "80000000" "01" "0A", hex(SessionUtils::getValue(spare)));
}

TEST(TabletEncodingTest, ColumnsAreWrittenInOrderThenAllMasks) {
    Tablet tablet("d", Schemas{{"a", TSDataType::INT32}, {"b", TSDataType::TEXT}}, 3);
    tablet.addTimestamp(1, 5);
    tablet.addValue(0, 0, int32_t(7));
    tablet.addValue(0, 1, int32_t(8));
    tablet.addValue(1, 1, std::string("x"));
    tablet.bitMaps[1].mark(0);
    // Setting row 1's timestamp puts two rows in use. Column a writes 7 and 8, and column b writes
    // an empty string for row 0 and "x" for row 1. Then come a's flag 00 and b's flag 01 with mask
    // 01 for row 0.
    EXPECT_EQ("00000007" "00000008" "00000000" "0000000178" "00" "01" "01",
              hex(SessionUtils::getValue(tablet)));
}

TEST(TabletEncodingTest, NoColumnsGiveNoValueBytes) {
    Tablet tablet("d", Schemas{}, 2);
    tablet.addTimestamp(0, -1);
    // With no columns there are neither cells nor flag bytes, while the time section still holds
    // the one row, with -1 written as all FF.
    EXPECT_EQ("", SessionUtils::getValue(tablet));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", hex(SessionUtils::getTime(tablet)));
    // With no column to drop, filterNullColumns returns a pointer to the tablet itself rather than
    // a copy.
    EXPECT_EQ(&tablet, SessionUtils::filterNullColumns(tablet).get());
}

TEST(TabletEncodingTest, BadDatesStopTheEncoding) {
    Tablet unset = column(TSDataType::DATE, 1, 1);
    // The inner try checks the message and rethrows, so EXPECT_THROW still sees the OrvexException
    // raised for a DATE cell that was never given a value.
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
    // Once row 0 is null, the unset date is no longer encoded from its value; the placeholder is
    // written instead, followed by flag 01 and mask 01.
    unset.bitMaps[0].mark(0);
    EXPECT_EQ("009896E5" "01" "01", hex(SessionUtils::getValue(unset)));

    Tablet early = column(TSDataType::DATE, 1, 1);
    early.addValue(0, 0, OrvexDate(999, 12, 31));
    // A date as early as 999-12-31 stops the encoding with DateTimeParseException.
    EXPECT_THROW(SessionUtils::getValue(early), DateTimeParseException);
}

TEST(TabletEncodingTest, FilterDropsOnlyAllNullFieldColumns) {
    Tablet tablet("t", Schemas{{"tag", TSDataType::STRING}, {"gone", TSDataType::INT32},
                               {"kept", TSDataType::DOUBLE}, {"extra", TSDataType::INT64}},
                  {TAG, FIELD, FIELD}, 4);  // "extra" has no category: treated as FIELD
    for (size_t r = 0; r < 2; ++r) {
        tablet.addTimestamp(r, static_cast<int64_t>(10 + r));
        tablet.addValue(0, r, std::string("dev") + std::to_string(r));
        tablet.addValue(2, r, 0.5);
        // Columns gone and extra are null in both rows in use, while kept is null only in row 1,
        // so only gone and extra are all-null field columns.
        tablet.bitMaps[1].mark(r);
        tablet.bitMaps[3].mark(r);
    }
    tablet.timestamps[3] = 99;  // beyond the rows in use, still copied
    tablet.bitMaps[2].mark(1);

    auto filtered = SessionUtils::filterNullColumns(tablet);
    ASSERT_TRUE(filtered);
    ASSERT_NE(&tablet, filtered.get());
    ASSERT_EQ(2u, filtered->schemas.size());
    EXPECT_EQ("tag", filtered->schemas[0].first);
    EXPECT_EQ("kept", filtered->schemas[1].first);
    // Dropping gone and extra leaves only the categories of tag and kept.
    EXPECT_EQ((std::vector<ColumnCategory>{TAG, FIELD}), filtered->columnTypes);
    EXPECT_EQ(tablet.timestamps, filtered->timestamps);
    // The rows in use and the capacity carry over unchanged.
    EXPECT_EQ(2u, filtered->rowSize);
    EXPECT_EQ(4u, filtered->maxRowNumber);
    // The name index is rebuilt for the new positions, so kept moves from index 2 to 1.
    EXPECT_EQ(1u, filtered->schemaNameIndex.at("kept"));
    EXPECT_TRUE(filtered->bitMaps[1].isMarked(1));
    // The encoding holds two STRING tags, dev0 and dev1, then 0.5 as a DOUBLE and a placeholder
    // for null row 1, then the tag's flag 00 and kept's flag 01 with mask 02.
    EXPECT_EQ("0000000464657630" "0000000464657631" "3FE0000000000000" "0010000000000000" "00" "01" "02",
              hex(SessionUtils::getValue(*filtered)));
    // Row 1's device id combines the table name with that row's tag value.
    EXPECT_EQ((std::vector<std::string>{"t", "dev1"}), filtered->getDeviceID(1)->get_segments());

    // The source is untouched.
    EXPECT_EQ(4u, tablet.schemas.size());
}

TEST(TabletEncodingTest, FilterKeepsTheTabletOrDropsItWhole) {
    Tablet nothingNull = column(TSDataType::INT32, 2, 2);
    // No field column is all-null, so the same tablet comes back.
    EXPECT_EQ(&nothingNull, SessionUtils::filterNullColumns(nothingNull).get());

    Tablet allNull = column(TSDataType::INT32, 2, 2);
    allNull.bitMaps[0].markAll();
    // When every field column is null, the result is nullptr and the tablet is dropped whole.
    EXPECT_EQ(nullptr, SessionUtils::filterNullColumns(allNull));

    Tablet noRows = column(TSDataType::INT32, 0, 2);
    noRows.bitMaps[0].markAll();
    // With zero rows in use, no column counts as all-null, even with every bit marked.
    EXPECT_EQ(&noRows, SessionUtils::filterNullColumns(noRows).get());

    Tablet tagOnly("t", Schemas{{"tag", TSDataType::STRING}}, {TAG}, 2);
    tagOnly.addTimestamp(0, 1);
    tagOnly.bitMaps[0].mark(0);
    // A tag column whose every row is null is still kept, so the tablet comes back unchanged.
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
    table.addTimestamp(2, 3);
    table.addValue(0, 2, std::string("y"));
    // Row 2's first tag y differs from x, so the rows span two devices.
    EXPECT_FALSE(SessionUtils::isTabletContainsSingleDevice(table));

    Tablet empty("t", Schemas{{"a", TSDataType::STRING}}, {TAG}, 1);
    // A table tablet with no rows throws std::out_of_range instead of giving an answer.
    EXPECT_THROW(SessionUtils::isTabletContainsSingleDevice(empty), std::out_of_range);
    Tablet tree("root.d", Schemas{{"v", TSDataType::INT32}}, 1);
    // A tree-model tablet counts as a single device even with no rows.
    EXPECT_TRUE(SessionUtils::isTabletContainsSingleDevice(tree));
}
