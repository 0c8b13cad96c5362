/*
 * Unit tests for `Tablet`, the column-wise row buffer, and for the `SessionUtils` encoders that
 * read it. The tests build tablets of several shapes, fill them through `addTimestamp` and
 * `addValue` or by writing the public members directly, and then check the refusals, the copies,
 * the release of value arrays and the byte sizes. `messageOf` and `refusal` turn thrown exceptions
 * into text, so most tests compare the exact message a caller would see. The fill tests rely on a
 * record of what the setters filled: `checkConsistency`, `SessionUtils::getValue` and
 * `filterNullColumns` consult it, and `reset()` clears it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "model/Logging.h"
#include "support/StdoutCapture.h"

namespace {

using Schemas = std::vector<std::pair<std::string, TSDataType::TSDataType>>;

// One column for each data type that the constructor gives a value array; the order fixes the
// column indexes read in FreshCellsAreZeroed and the per-type byte sizes summed in ValueByteSize.
const Schemas kAllKinds = {
    {"b", TSDataType::BOOLEAN}, {"i", TSDataType::INT32},      {"l", TSDataType::INT64},
    {"f", TSDataType::FLOAT},   {"d", TSDataType::DOUBLE},     {"s", TSDataType::TEXT},
    {"t", TSDataType::DATE},    {"ts", TSDataType::TIMESTAMP}, {"o", TSDataType::OBJECT},
};

template <typename T>
const T& cellAt(const Tablet& tablet, size_t column, size_t row) {
    // Reads through `getValue` with the column's own recorded type, so it throws whatever
    // `getValue` throws; the result refers into the tablet's array and is valid only while that
    // array lives.
    return *static_cast<const T*>(tablet.getValue(column, row, tablet.schemas[column].second));
}

template <typename Action>
std::string messageOf(Action action) {
    // Any `std::exception` is caught and its text returned, so a test can compare the exact
    // message; a call that returns normally yields the sentinel text instead.
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(TabletTest, FreshCellsAreZeroed) {
    Tablet tablet("root.sg.d1", kAllKinds, 4);
    // A new tablet has no rows yet: the capacity fixes the array lengths, while `rowSize` starts
    // at zero.
    EXPECT_EQ(0u, tablet.rowSize);
    EXPECT_EQ(4u, tablet.maxRowNumber);
    EXPECT_EQ(std::vector<int64_t>(4, 0), tablet.timestamps);
    ASSERT_EQ(kAllKinds.size(), tablet.values.size());
    ASSERT_EQ(kAllKinds.size(), tablet.bitMaps.size());
    // Row 3 is the last slot of a capacity of 4; giving it a time raises `rowSize` to 4, which
    // lets `getValue` read that row.
    tablet.addTimestamp(3, 30);
    EXPECT_EQ(false, cellAt<bool>(tablet, 0, 3));
    EXPECT_EQ(0, cellAt<int32_t>(tablet, 1, 3));
    EXPECT_EQ(0, cellAt<int64_t>(tablet, 2, 3));
    EXPECT_EQ(0.0f, cellAt<float>(tablet, 3, 3));
    EXPECT_EQ(0.0, cellAt<double>(tablet, 4, 3));
    EXPECT_EQ("", cellAt<std::string>(tablet, 5, 3));
    // A DATE cell that was never written holds a not-a-date value rather than a zero date.
    EXPECT_TRUE(cellAt<OrvexDate>(tablet, 6, 3).is_not_a_date());
    EXPECT_EQ(0, cellAt<int64_t>(tablet, 7, 3));
    // Each null mask is sized to the capacity (4), not to `rowSize`, and starts with no row
    // marked.
    for (const BitMap& bitMap : tablet.bitMaps) {
        EXPECT_EQ(4u, bitMap.getSize());
        EXPECT_TRUE(bitMap.isAllUnmarked());
    }
}

TEST(TabletTest, ConstructionRefusesTypesWithoutStorage) {
    // Each code is refused by the constructor with a message that prints the raw number; -1 shows
    // that a negative code is reported the same way.
    for (int32_t code : {6, 7, 13, -1}) {
        Schemas schemas = {{"ok", TSDataType::TEXT},
                           {"bad", static_cast<TSDataType::TSDataType>(code)}};
        EXPECT_EQ("UnSupported dataType: Data type " + std::to_string(code) + " is not supported.",
                  messageOf([&] { Tablet t("d", schemas, 2); }));
        // Without value arrays the same columns are accepted, and copies keep no array.
        auto bare = Tablet::createWithoutValueColumns("d", schemas, {FIELD, FIELD}, 2, false);
        // The copy copies only the arrays that exist, so column 1, which has no storage kind,
        // stays null in the copy as well.
        Tablet copy(*bare);
        EXPECT_EQ(nullptr, copy.values[1]);
    }
}

TEST(TabletTest, NegativeIntCapacityFailsWithLengthError) {
    // A capacity of -1 is not reported as a bad type: allocation fails with `std::length_error`
    // before any value is stored.
    EXPECT_THROW(Tablet("d", Schemas{{"s1", TSDataType::INT32}}, -1), std::length_error);
}

TEST(TabletTest, ConstructorFillsIndexesAndTags) {
    // There are five categories but only four schemas; category 5 is no known category and is
    // accepted without complaint.
    Tablet tablet("tbl",
                  Schemas{{"region", TSDataType::STRING},
                          {"v", TSDataType::DOUBLE},
                          {"site", TSDataType::STRING},
                          {"v", TSDataType::INT32}},
                  {TAG, FIELD, TAG, static_cast<ColumnCategory>(5), TAG}, 3, true);
    EXPECT_TRUE(tablet.isAligned);
    // Tags are counted over the categories whatever their number.
    EXPECT_EQ((std::vector<int>{0, 2, 4}), tablet.tagColumnIndexes);
    EXPECT_EQ(3u, tablet.schemaNameIndex.at("v"));  // the later duplicate wins

    // The three-argument constructor gives every column the FIELD category and leaves the tablet
    // non-aligned.
    Tablet defaults("d", Schemas{{"a", TSDataType::INT32}}, 1);
    EXPECT_EQ(std::vector<ColumnCategory>{FIELD}, defaults.columnTypes);
    EXPECT_FALSE(defaults.isAligned);
}

TEST(TabletTest, AddTimestampGrowsRowSize) {
    Tablet tablet("d", Schemas{{"s1", TSDataType::INT32}}, 10);
    // `rowSize` becomes the highest row index given a time plus one, so row 5 gives 6 rows and
    // rows 0 to 4 keep time 0.
    tablet.addTimestamp(5, 500);
    EXPECT_EQ(6u, tablet.rowSize);
    // A lower index leaves `rowSize` alone: it is raised to index + 1 and never lowered.
    tablet.addTimestamp(2, 200);
    EXPECT_EQ(6u, tablet.rowSize);
    EXPECT_EQ((std::vector<int64_t>{0, 0, 200, 0, 0, 500, 0, 0, 0, 0}), tablet.timestamps);

    EXPECT_EQ("Tablet::addTimestamp(), rowIndex >= maxRowNumber. rowIndex=10, maxRowNumber=10.",
              messageOf([&] { tablet.addTimestamp(10, 1); }));
    // The refused call left `rowSize` as it was.
    EXPECT_EQ(6u, tablet.rowSize);

    Tablet empty("d", Schemas{{"s1", TSDataType::INT32}}, 0);
    // With a capacity of zero even row 0 is out of range; this case is reported as
    // `std::out_of_range`, the type these bound checks throw.
    EXPECT_THROW(empty.addTimestamp(0, 1), std::out_of_range);
}

TEST(TabletTest, AddValueChecksIndexesInOrder) {
    Tablet tablet("d", Schemas{{"s1", TSDataType::INT32}, {"s2", TSDataType::TEXT}}, 3);
    // The cases reveal the order of the checks: the column index first, then the capacity, then
    // `rowSize`. Case two has a row that is also out of range, yet the column is reported; case
    // three has `rowSize` 0, yet the capacity is reported.
    const struct {
        size_t column, row;
        const char* message;
    } cases[] = {
        {0, 0, "Tablet::addValue(), rowIndex >= rowSize. rowIndex=0, rowSize=0."},
        {2, 9, "Tablet::addValue(), schemaId >= schemas.size(). schemaId=2, schemas.size()=2."},
        {1, 3, "Tablet::addValue(), rowIndex >= maxRowNumber. rowIndex=3, maxRowNumber=3."},
    };
    for (const auto& c : cases) {
        // No time was given in this test, so `rowSize` stays 0 and a valid column and row within
        // capacity would still fail the `rowSize` check.
        EXPECT_EQ(c.message, messageOf([&] { tablet.addValue(c.column, c.row, int32_t(1)); }));
    }
    // The numbers print as signed decimals.
    EXPECT_EQ("Tablet::addValue(), schemaId >= schemas.size(). schemaId=-1, schemas.size()=2.",
              messageOf([&] { tablet.addValue(SIZE_MAX, 0, int32_t(1)); }));

    // Lookup by name fails with its own exception type before any index check is made.
    EXPECT_THROW(tablet.addValue("nope", 0, int32_t(1)), SchemaNotFoundException);
}

TEST(TabletTest, AnUnknownColumnNameNamesTheTabletAndListsItsColumns) {
    Schemas many;
    // 3000 columns, enough to show the list being cut short in the message.
    for (int i = 0; i < 3000; ++i) many.emplace_back("c" + std::to_string(i), TSDataType::INT32);
    Tablet two("root.sg.d1", {{"s1", TSDataType::INT32}, {"s2", TSDataType::TEXT}}, 2);
    // An empty device id leaves the tablet's name out of the message.
    Tablet unnamed("", {{"s1", TSDataType::INT32}}, 2);
    Tablet none("root.sg.d1", Schemas{}, 2);
    Tablet wide("sensors", many, 1);
    const struct {
        Tablet* tablet;
        const char* message;
    } cases[] = {
        {&two, "Schema temperature not found. Tablet root.sg.d1 has 2 columns: s1, s2."},
        {&unnamed, "Schema temperature not found. Tablet has 1 column: s1."},
        {&none, "Schema temperature not found. Tablet root.sg.d1 has no columns."},
        // Thousands of columns: the first ten and a count.
        {&wide,
         "Schema temperature not found. Tablet sensors has 3000 columns: c0, c1, c2, c3, c4, c5, "
         "c6, c7, c8, c9 and 2990 more."},
    };
    for (const auto& c : cases) {
        // The name lookup fails before the value's type is looked at, so an `int32_t` and a
        // `std::string` get the same refusal.
        EXPECT_EQ(c.message, messageOf([&] { c.tablet->addValue("temperature", 0, int32_t(1)); }));
        EXPECT_THROW(c.tablet->addValue("temperature", 0, std::string("x")),
                     SchemaNotFoundException);
    }
}

TEST(TabletTest, AddValueStoresByIndexAndName) {
    Tablet tablet("d",
                  Schemas{{"dup", TSDataType::INT64},
                          {"o", TSDataType::OBJECT},
                          {"dup", TSDataType::DOUBLE},
                          {"day", TSDataType::DATE}},
                  2);
    tablet.addTimestamp(1, 10);
    tablet.addValue("dup", 0, int32_t(7));  // the later column of that name
    tablet.addValue(0, 0, int64_t(-3));
    tablet.addValue("o", 1, std::string("payload"));
    // A string literal is accepted for the OBJECT column just as a `std::string` is.
    tablet.addValue(1, 0, "literal");
    tablet.addValue("day", 1, OrvexDate(2024, 5, 6));
    EXPECT_EQ(7.0, cellAt<double>(tablet, 2, 0));
    EXPECT_EQ(-3, cellAt<int64_t>(tablet, 0, 0));
    EXPECT_EQ("payload", cellAt<std::string>(tablet, 1, 1));
    EXPECT_EQ("literal", cellAt<std::string>(tablet, 1, 0));
    // The stored date is converted back to its yyyymmdd integer form to compare it.
    EXPECT_EQ(20240506, parseDateExpressionToInt(cellAt<OrvexDate>(tablet, 3, 1)));
}

TEST(TabletTest, RefusedValuesLeaveCellAndMaskAlone) {
    Tablet tablet("d", Schemas{{"i", TSDataType::INT32}, {"day", TSDataType::DATE}}, 2);
    tablet.addTimestamp(0, 1);
    tablet.addValue(0, 0, int32_t(41));
    // A null mark set by hand, kept to show that a later write neither clears it nor is blocked by
    // it.
    tablet.bitMaps[0].mark(0);
    // An INT32 column refuses both wider and floating values, and a DATE column refuses a date
    // given as text; each refusal throws before the cell is touched.
    EXPECT_THROW(tablet.addValue(0, 0, int64_t(1)), UnSupportedDataTypeException);
    EXPECT_THROW(tablet.addValue(0, 0, 1.0f), UnSupportedDataTypeException);
    EXPECT_THROW(tablet.addValue(1, 0, std::string("2024-01-01")), UnSupportedDataTypeException);
    // The refused writes left the first value of 41 in place.
    EXPECT_EQ(41, cellAt<int32_t>(tablet, 0, 0));
    tablet.addValue(0, 0, int32_t(42));
    EXPECT_EQ(42, cellAt<int32_t>(tablet, 0, 0));
    EXPECT_TRUE(tablet.bitMaps[0].isMarked(0));  // writing never clears a null mark
}

TEST(TabletTest, GetValueChecks) {
    Tablet tablet("d", Schemas{{"i", TSDataType::INT32}, {"s", TSDataType::STRING}}, 4);
    tablet.addTimestamp(1, 1);
    // The column index is checked before the row: row 0 is valid here, so only column 2 is
    // reported.
    EXPECT_EQ("Tablet::getValue schemaId out of range: 2",
              messageOf([&] { tablet.getValue(2, 0, TSDataType::INT32); }));
    // The row bound is `rowSize` (2 after the time at row 1), not the capacity of 4.
    EXPECT_EQ("Tablet::getValue rowIndex out of range: 2",
              messageOf([&] { tablet.getValue(0, 2, TSDataType::INT32); }));
    // A type code the tablet has no storage for is refused with this message even though the
    // column itself exists.
    EXPECT_EQ("UnSupported dataType: Unsupported data type: 6",
              messageOf([&] { tablet.getValue(0, 0, static_cast<TSDataType::TSDataType>(6)); }));
    // A type of another storage kind than the column's would step outside the array.
    EXPECT_THROW(tablet.getValue(0, 1, TSDataType::INT64), UnSupportedDataTypeException);
    // STRING and BLOB share a storage kind, so reading a STRING column as BLOB is allowed.
    EXPECT_NE(nullptr, tablet.getValue(1, 1, TSDataType::BLOB));
}

TEST(TabletTest, ChangingAColumnTypeAfterwardsIsRefusedAndReleasesSafely) {
    // Under the sanitizer this also shows that the array is freed as the int32 array it is.
    Tablet tablet("d", Schemas{{"i", TSDataType::INT32}, {"s", TSDataType::TEXT}}, 3);
    tablet.addTimestamp(0, 1);
    // Only the recorded schema types change; each array keeps the kind it was allocated with, and
    // every later access is checked against that kind.
    tablet.schemas[0].second = TSDataType::TEXT;
    // Code 7 is refused at construction (see ConstructionRefusesTypesWithoutStorage) and is just
    // as refused when written in afterwards.
    tablet.schemas[1].second = static_cast<TSDataType::TSDataType>(7);
    EXPECT_THROW(tablet.addValue(0, 0, std::string("x")), UnSupportedDataTypeException);
    EXPECT_THROW(tablet.getValue(0, 0, TSDataType::TEXT), UnSupportedDataTypeException);
    EXPECT_THROW(tablet.addValue(1, 0, std::string("x")), UnSupportedDataTypeException);
    // The encoder reaches the mismatch too and refuses instead of reading the INT32 array as TEXT.
    EXPECT_THROW(SessionUtils::getValue(tablet), UnSupportedDataTypeException);
    Tablet copy(tablet);  // copies by the recorded kinds
    // Assigning back must free the tablet's own arrays by their recorded kinds, or the sanitizer
    // would report a mismatched free.
    tablet = copy;
}

// What a caller may do with the public members between construction and release: the tablet
// releases what `values` holds at the end, each array once and by the kind it was made with;
// what the caller took out stays the caller's. Under the sanitizer a double or mismatched free,
// or a read of a released array, fails the test.
TEST(TabletTest, ReleasesWhatValuesHoldWhereverTheCallerMovedIt) {
    // One array whose cells are trivial (INT64) and one whose cells own heap memory (TEXT), so
    // that a wrong or double free shows up for either kind.
    const Schemas schemas = {{"l", TSDataType::INT64}, {"s", TSDataType::TEXT}};
    // Arrays the rearrangement takes out of `values`; they outlive every tablet of the case and
    // the test frees them afterwards.
    struct Taken {
        std::vector<int64_t*> longs;
        std::vector<std::string*> texts;
    };
    // Each case edits `schemas`, `values` and `bitMaps` directly, the way a caller holding the
    // public members might.
    const struct {
        const char* what;
        void (*rearrange)(Tablet&, Taken&);
    } cases[] = {
        {"nothing moved", [](Tablet&, Taken&) {}},
        {"INT64 array taken out",
         [](Tablet& t, Taken& taken) {
             taken.longs.push_back(static_cast<int64_t*>(t.values[0]));
             t.values[0] = nullptr;
         }},
        {"both arrays taken out",
         [](Tablet& t, Taken& taken) {
             taken.longs.push_back(static_cast<int64_t*>(t.values[0]));
             taken.texts.push_back(static_cast<std::string*>(t.values[1]));
             t.values = {nullptr, nullptr};
         }},
        {"columns swapped consistently",
         [](Tablet& t, Taken&) {
             std::swap(t.schemas[0], t.schemas[1]);
             std::swap(t.values[0], t.values[1]);
             std::swap(t.bitMaps[0], t.bitMaps[1]);
         }},
        {"columns swapped, then the TEXT array taken out",
         [](Tablet& t, Taken& taken) {
             std::swap(t.schemas[0], t.schemas[1]);
             std::swap(t.values[0], t.values[1]);
             taken.texts.push_back(static_cast<std::string*>(t.values[0]));
             t.values[0] = nullptr;
         }},
        {"one array in two columns",
         [](Tablet& t, Taken& taken) {
             taken.texts.push_back(static_cast<std::string*>(t.values[1]));
             t.schemas[1].second = TSDataType::INT64;
             t.values[1] = t.values[0];
         }},
        {"array put back after being taken out",
         [](Tablet& t, Taken&) {
             void* array = t.values[1];
             t.values[1] = nullptr;
             t.values[1] = array;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Taken taken;
        // Variant 0 releases the rearranged tablet directly, variant 1 releases a copy of it that
        // replaced the original, and variant 2 calls `deleteColumns()` before release; `taken` is
        // shared, so a case that takes an array takes one per variant.
        for (int variant = 0; variant < 3; ++variant) {
            auto tablet = std::make_unique<Tablet>("d", schemas, 4);
            tablet->addTimestamp(1, 1);
            tablet->addValue(0, 1, int64_t{7});
            tablet->addValue(1, 1, std::string(40, 'x'));  // beyond any inline string storage
            // The rearrangement runs after the values are written, so a taken array still holds 7
            // and the 40-character string at row 1.
            c.rearrange(*tablet, taken);
            if (variant == 1) {
                Tablet copy(*tablet);  // copies what `values` holds, by the recorded kinds
                tablet = std::make_unique<Tablet>(copy);
            } else if (variant == 2) {
                // `deleteColumns()` frees what `values` holds and nulls every slot, so the
                // following release has nothing left to free.
                tablet->deleteColumns();
                EXPECT_EQ((std::vector<void*>{nullptr, nullptr}), tablet->values);
            }
            // Releases the tablet here rather than at the end of the scope, so each variant is
            // released before the next is built.
            tablet.reset();
        }
        // The arrays taken out outlived the tablets and are the caller's to release.
        for (int64_t* longs : taken.longs) {
            // Reading the taken arrays after the tablets are gone shows that release did not free
            // them.
            EXPECT_EQ(7, longs[1]);
            delete[] longs;
        }
        for (std::string* texts : taken.texts) {
            EXPECT_EQ(std::string(40, 'x'), texts[1]);
            delete[] texts;
        }
    }
}

TEST(TabletTest, ReorderedColumnsStillReadAndEncodeByTheirArrays) {
    Tablet tablet("d", Schemas{{"l", TSDataType::INT64}, {"s", TSDataType::TEXT}}, 2);
    tablet.addTimestamp(0, 1);
    tablet.addValue(0, 0, int64_t{5});
    tablet.addValue(1, 0, std::string("ab"));
    // The encoding of the original column order, whose first 8 bytes are the single INT64 cell.
    const std::string before = SessionUtils::getValue(tablet);
    std::swap(tablet.schemas[0], tablet.schemas[1]);
    std::swap(tablet.values[0], tablet.values[1]);
    std::swap(tablet.bitMaps[0], tablet.bitMaps[1]);
    // After the swap, each column reads through the array it now points at, with the type now
    // recorded beside it.
    EXPECT_EQ("ab", cellAt<std::string>(tablet, 0, 0));
    EXPECT_EQ(5, cellAt<int64_t>(tablet, 1, 0));
    // The write is checked against the swapped column 0, which now holds TEXT, so a string is
    // accepted there.
    tablet.addValue(0, 0, std::string("cd"));
    const std::string after = SessionUtils::getValue(tablet);
    // The two value sections trade places; the two flag bytes stay 0.
    EXPECT_EQ(std::string("\0\0\0\2cd", 6) + before.substr(0, 8) + std::string(2, '\0'), after);
}

TEST(TabletTest, ResetKeepsCellsButClearsRowsAndMasks) {
    Tablet tablet("d", Schemas{{"s", TSDataType::TEXT}}, 3);
    tablet.addTimestamp(1, 77);
    tablet.addValue(0, 1, std::string("kept"));
    tablet.bitMaps[0].mark(0);
    // `reset()` rewinds the row count and clears the null masks, but it leaves the timestamps and
    // the value arrays untouched.
    tablet.reset();
    EXPECT_EQ(0u, tablet.rowSize);
    EXPECT_TRUE(tablet.bitMaps[0].isAllUnmarked());
    // The time of row 1 survives the reset until it is overwritten.
    EXPECT_EQ(77, tablet.timestamps[1]);
    tablet.addTimestamp(1, 78);
    // Once row 1 is counted again, the text written before the reset reads back unchanged.
    EXPECT_EQ("kept", cellAt<std::string>(tablet, 0, 1));
}

TEST(TabletTest, CopiesAreDeepAndIndependent) {
    Tablet source("d", Schemas{{"s", TSDataType::TEXT}, {"v", TSDataType::DOUBLE}}, {TAG, FIELD},
                  10, true);
    for (size_t r = 0; r < 3; ++r) {
        source.addTimestamp(r, static_cast<int64_t>(r));
        source.addValue(0, r, "row" + std::to_string(r));
        source.addValue(1, r, 1.5 * static_cast<double>(r));
    }
    // A null mark on the DOUBLE column, so the encoded bytes compared below include a non-empty
    // mask.
    source.bitMaps[1].mark(2);

    // The copy brings over every member, including the data past the filled rows, since the
    // capacity is 10 while 3 rows are filled.
    Tablet copy(source);
    EXPECT_EQ(3u, copy.rowSize);
    EXPECT_EQ(10u, copy.maxRowNumber);
    EXPECT_TRUE(copy.isAligned);
    EXPECT_EQ(source.tagColumnIndexes, copy.tagColumnIndexes);
    // Different array addresses show that the copy allocated its own arrays rather than sharing
    // them.
    EXPECT_NE(source.values[0], copy.values[0]);
    EXPECT_EQ(SessionUtils::getValue(source), SessionUtils::getValue(copy));
    EXPECT_EQ(SessionUtils::getTime(source), SessionUtils::getTime(copy));

    // A write and a mark on the copy must not reach the source, which shows that the text cells
    // and masks were duplicated.
    copy.addValue(0, 0, std::string("changed"));
    copy.bitMaps[0].mark(0);
    EXPECT_EQ("row0", cellAt<std::string>(source, 0, 0));
    EXPECT_FALSE(source.bitMaps[0].isMarked(0));

    Tablet assigned("other", Schemas{{"x", TSDataType::BOOLEAN}}, 1);
    // Assignment replaces the BOOLEAN layout completely, including the name index, which gains "v"
    // at 1.
    assigned = source;
    EXPECT_EQ("d", assigned.deviceId);
    EXPECT_EQ(1u, assigned.schemaNameIndex.at("v"));
    EXPECT_EQ(SessionUtils::getValue(source), SessionUtils::getValue(assigned));
    // Self-assignment must keep the cells; freeing before copying would leave `assigned` reading
    // released arrays.
    assigned = assigned;
    EXPECT_EQ("row2", cellAt<std::string>(assigned, 0, 2));

    // A move takes over the arrays, leaving the source with no columns, so its release frees
    // nothing twice.
    Tablet moved(std::move(assigned));
    EXPECT_EQ("row2", cellAt<std::string>(moved, 0, 2));
    EXPECT_TRUE(assigned.schemas.empty());  // NOLINT: a moved-from tablet is empty
    EXPECT_TRUE(assigned.values.empty());
}

TEST(TabletTest, GetDeviceId) {
    Tablet plain("root.sg.d1", Schemas{{"v", TSDataType::INT32}}, 2);
    // With no TAG columns, the device id is the device name alone, and no cell or row count is
    // consulted.
    EXPECT_EQ("root.sg.d1", plain.getDeviceID(0)->get_device_name());  // no rows needed

    Tablet table(
        "t1", Schemas{{"a", TSDataType::STRING}, {"v", TSDataType::INT32}, {"b", TSDataType::TEXT}},
        {TAG, FIELD, TAG}, 3);
    table.addTimestamp(1, 1);
    table.addValue(0, 0, std::string("x"));
    table.addValue(2, 0, std::string("y"));
    table.addValue(0, 1, std::string("x"));
    // The segments are the table name followed by each TAG column's text in `tagColumnIndexes`
    // order, taken from the row asked for.
    EXPECT_EQ((std::vector<std::string>{"t1", "x", "y"}), table.getDeviceID(0)->get_segments());
    // Row 1 never had column b written, and its segment list ends after "x".
    EXPECT_EQ((std::vector<std::string>{"t1", "x"}), table.getDeviceID(1)->get_segments());
    // Row bounds are checked by `getValue` against `rowSize` (2), so its message is what callers
    // see.
    EXPECT_EQ("Tablet::getValue rowIndex out of range: 2",
              messageOf([&] { table.getDeviceID(2); }));
    // The -1 reaches the message printed as a signed number.
    EXPECT_EQ("Tablet::getValue rowIndex out of range: -1",
              messageOf([&] { table.getDeviceID(-1); }));
    // A tag index past the schemas is passed on to `getValue` and refused there.
    table.tagColumnIndexes.push_back(9);
    EXPECT_EQ("Tablet::getValue schemaId out of range: 9",
              messageOf([&] { table.getDeviceID(0); }));

    Tablet numericTag("t", Schemas{{"n", TSDataType::INT64}}, {TAG}, 1);
    numericTag.addTimestamp(0, 1);
    // A TAG column has to hold text for its value to become a segment; an INT64 tag is refused.
    EXPECT_THROW(numericTag.getDeviceID(0), UnSupportedDataTypeException);
}

TEST(TabletTest, ValueByteSize) {
    Tablet tablet("d", Schemas{{"i", TSDataType::INT32}, {"s", TSDataType::TEXT}}, 5);
    tablet.addTimestamp(1, 1);
    tablet.addValue(1, 0, std::string("ab"));
    tablet.addValue(1, 1, std::string("cde"));
    tablet.bitMaps[1].mark(0);  // null marks are not considered
    // Sizes count `rowSize` rows (2), not the capacity of 5: the INT32 column is 2 × 4 = 8 bytes,
    // and each text cell is 4 bytes plus its length, giving 6 + 7 = 13, so the total is 21. The
    // "ab" cell still counts although it is marked null.
    EXPECT_EQ(21u, tablet.getValueByteSize());
    // 2 rows × 8 bytes of time each.
    EXPECT_EQ(16u, tablet.getTimeBytesSize());

    Tablet all("d", kAllKinds, 2);
    all.addTimestamp(1, 1);
    // Per row: BOOLEAN 1, INT32 4, INT64 8, FLOAT 4, DOUBLE 8, empty TEXT 4, DATE 4, TIMESTAMP 8
    // and empty OBJECT 4, times 2 rows.
    EXPECT_EQ(2u * (1 + 4 + 8 + 4 + 8 + 4 + 4 + 8 + 4), all.getValueByteSize());
}

TEST(TabletTest, InconsistentMembersAreRefusedNotRead) {
    // A valid tablet with two rows; each case then breaks one member, and every reader must refuse
    // it instead of reading past an array.
    auto make = [] {
        Tablet t("d", Schemas{{"i", TSDataType::INT32}, {"s", TSDataType::TEXT}}, 4);
        t.addTimestamp(1, 1);
        return t;
    };
    const struct {
        const char* what;
        void (*spoil)(Tablet&);
    } cases[] = {
        {"rowSize beyond capacity", [](Tablet& t) { t.rowSize = 5; }},
        {"timestamps shrunk", [](Tablet& t) { t.timestamps.resize(1); }},
        {"bitmap missing", [](Tablet& t) { t.bitMaps.pop_back(); }},
        {"bitmap too short", [](Tablet& t) { t.bitMaps[1] = BitMap(1); }},
        {"value array missing",
         [](Tablet& t) {
             delete[] static_cast<std::string*>(t.values.back());  // taken out: the caller's
             t.values.pop_back();
         }},
        {"capacity raised by hand",
         [](Tablet& t) {
             // The capacity and the times are raised, but the value arrays and masks keep their 4
             // cells, so rows 4 to 49 would lie beyond them.
             t.maxRowNumber = 100;
             t.timestamps.resize(100);
             t.rowSize = 50;
         }},
    };
    for (const auto& c : cases) {
        Tablet tablet = make();
        c.spoil(tablet);
        // All three readers run the same check, so each one throws for every case.
        EXPECT_THROW(SessionUtils::getValue(tablet), OrvexException) << c.what;
        EXPECT_THROW(tablet.getValueByteSize(), OrvexException) << c.what;
        EXPECT_THROW(SessionUtils::filterNullColumns(tablet), OrvexException) << c.what;
    }
    Tablet shrunk = make();
    shrunk.timestamps.resize(1);
    // `getTime` reads only the timestamps, so a shortened timestamps vector alone is enough for it
    // to refuse.
    EXPECT_THROW(SessionUtils::getTime(shrunk), OrvexException);
}

TEST(TabletTest, ColumnsWithoutArraysAndTwoStepConstruction) {
    Schemas schemas{{"i", TSDataType::INT32}, {"s", TSDataType::TEXT}};
    // The tag constructor lays out every member but allocates no value arrays.
    Tablet tablet("d", schemas, {FIELD, FIELD}, 2, false, Tablet::WithoutValueColumnsTag{});
    EXPECT_EQ((std::vector<void*>{nullptr, nullptr}), tablet.values);
    tablet.addTimestamp(0, 1);
    // Writing or reading a column with no array throws `OrvexException`, and so does encoding.
    EXPECT_THROW(tablet.addValue(0, 0, int32_t(1)), OrvexException);
    EXPECT_THROW(tablet.getValue(1, 0, TSDataType::TEXT), OrvexException);
    EXPECT_THROW(SessionUtils::getValue(tablet), OrvexException);
    // `createColumns()` allocates the arrays afterwards, and the tablet then behaves like one
    // built in one step.
    tablet.createColumns();
    tablet.addValue(0, 0, int32_t(9));
    EXPECT_EQ(9, cellAt<int32_t>(tablet, 0, 0));
    tablet.deleteColumns();
    EXPECT_EQ((std::vector<void*>{nullptr, nullptr}), tablet.values);
}

TEST(TabletTest, DeepCopyColumnValue) {
    Tablet tablet("d", Schemas{{"s", TSDataType::TEXT}}, 3);
    tablet.addTimestamp(2, 1);
    tablet.addValue(0, 2, std::string("z"));
    void* copy = nullptr;
    // Copies 3 cells from the source array into a newly allocated array, which the caller then
    // owns and frees.
    Tablet::deepCopyTabletColValue(&tablet.values[0], &copy, TSDataType::TEXT, 3);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ("z", static_cast<std::string*>(copy)[2]);
    delete[] static_cast<std::string*>(copy);

    // A non-null destination that must stay as it is when the copy is refused.
    void* untouched = &tablet;
    // Type code 6 has no storage, so nothing is copied, nothing is allocated and the destination
    // is not overwritten.
    Tablet::deepCopyTabletColValue(&tablet.values[0], &untouched,
                                   static_cast<TSDataType::TSDataType>(6), 3);
    EXPECT_EQ(static_cast<void*>(&tablet), untouched);
    void* none = nullptr;
    // A length of -1 fails during allocation, and the destination stays null.
    EXPECT_THROW(Tablet::deepCopyTabletColValue(&tablet.values[0], &none, TSDataType::TEXT, -1),
                 std::length_error);
    EXPECT_EQ(nullptr, none);
}

TEST(TabletTest, CopiesBeyondInt32CellsAreRefusedAndAssignmentIsAllOrNothing) {
    // A capacity the 32-bit cell count cannot express, without allocating it: one column
    // whose array a caller stored by hand, taken at maxRowNumber cells.
    Tablet huge("d", Schemas{{"i", TSDataType::INT32}}, {FIELD}, 1, false,
                Tablet::WithoutValueColumnsTag{});
    // Storage owned by the test, not by the tablet, with one cell standing in for the whole
    // capacity.
    std::vector<int32_t> foreign(1, 0);
    huge.values[0] = foreign.data();
    // One more than `INT32_MAX` cells, so copying fails at the cell-count check before anything is
    // allocated.
    huge.maxRowNumber = static_cast<size_t>(INT32_MAX) + 1;

    EXPECT_THROW(Tablet copy(huge), std::length_error);
    Tablet target("keep", Schemas{{"s", TSDataType::TEXT}}, 2);
    target.addTimestamp(0, 5);
    target.addValue(0, 0, std::string("still here"));
    // Assignment is built up on the side first, so a failed copy leaves the target's id, rows and
    // cells as they were.
    EXPECT_THROW(target = huge, std::length_error);
    EXPECT_EQ("keep", target.deviceId);
    EXPECT_EQ(1u, target.rowSize);
    EXPECT_EQ("still here", cellAt<std::string>(target, 0, 0));

    // Without this, the tablet's release would free the vector's storage as its own array.
    huge.values[0] = nullptr;  // the array is not the tablet's to release
}

TEST(TabletTest, DestructorLogsAnArrayItCannotRelease) {
    int notHeap = 0;
    // The level is raised to DEBUG so that the destructor's message is printed; it is restored
    // once the output has been read.
    const LogLevelType saved = LOG_LEVEL;
    LOG_LEVEL = LEVEL_DEBUG;
    orvex::test::StdoutCapture capture;
    {
        // This tablet has no arrays of its own, so the only pointer its destructor meets is the
        // one stored below.
        Tablet tablet("d", Schemas{{"x", TSDataType::TEXT}}, {FIELD}, 1, false,
                      Tablet::WithoutValueColumnsTag{});
        tablet.values[0] = &notHeap;  // stored by a caller, under a type of no storage kind
        tablet.schemas[0].second = TSDataType::UNKNOWN;
    }
    // The output is read before the level is restored, so both the destructor's message and its
    // prefix are captured.
    const std::string out = capture.text();
    LOG_LEVEL = saved;
    // `rfind` from position 0 checks that the output starts with the DEBUG prefix.
    EXPECT_EQ(0u, out.rfind("[DEBUG] ", 0)) << out;
    // The destructor logs that the column's type cannot be released, and throws nothing, since a
    // throw from a destructor would end the program.
    EXPECT_NE(std::string::npos,
              out.find("Tablet::~Tablet(), UnSupported dataType: Data type 7 is not supported.\n"))
        << out;
}

// ---- Unfilled rows and cells are never sent as values ----

namespace {

std::string refusal(const Tablet& tablet) {
    // Returns the refusal text from `checkConsistency`, or an empty string when the tablet is
    // accepted, which the tests below treat as "would be sent".
    try {
        tablet.checkConsistency();
    } catch (const OrvexException& e) {
        return e.what();
    }
    return "";
}

// Two rows through the setters, every cell written but row 1 of column y.
void allButCellY1(Tablet& t) {
    // `rowSize` becomes 2; column x gets both rows, while column y gets row 0 only, leaving its
    // row 1 neither written nor marked.
    for (size_t r = 0; r < 2; ++r) t.addTimestamp(r, int64_t(r));
    t.addValue("x", 0, 1.0);
    t.addValue("x", 1, 2.0);
    t.addValue("y", 0, int32_t(1));
}

}  // namespace

TEST(TabletFillTest, RowsOrCellsTheSettersSkippedAreRefusedByName) {
    struct Case {
        const char* what;
        std::function<void(Tablet&)> fill;
        std::vector<std::string> words;  // empty: accepted
    };
    // The `words` are fragments that must all appear in the refusal: the device, the row, the
    // column, and the setter or mask call that would have filled it.
    const std::vector<Case> cases = {
        {"a row index skipped",
         [](Tablet& t) {
             // Only row 2 gets a time, so `rowSize` is 3 while rows 0 and 1 were never given
             // times; the lowest such row, 0, is the one named.
             t.addTimestamp(2, 5000);
             t.addValue("x", 2, 2.5);
             t.addValue("y", 2, int32_t(1));
         },
         {"root.sg.d1", "row 0 ", "(rowSize is 3", "never given a time with addTimestamp",
          "Nothing was sent"}},
        {"a cell neither written nor marked",
         allButCellY1,
         {"row 1 of column y", "neither given a value with addValue", "bitMaps[1].mark(1)"}},
        {"the same cell marked null",
         [](Tablet& t) {
             allButCellY1(t);
             t.bitMaps[1].mark(1);
         },
         {}},
        {"rows filled in any order without a gap",
         [](Tablet& t) {
             // Column y never gets a value, only null marks; each row is filled by either a value
             // or a mark, so the tablet is accepted.
             for (size_t r : {2, 0, 1}) {
                 t.addTimestamp(r, int64_t(10 - r));
                 t.addValue("x", r, 1.0);
                 t.bitMaps[1].mark(r);
             }
         },
         {}},
        {"a row count raised past the rows given times",
         [](Tablet& t) {
             t.addTimestamp(0, 1);
             t.addValue("x", 0, 1.0);
             t.addValue("y", 0, int32_t(1));
             // `rowSize` raised by hand after the setters were used counts row 1, which has no
             // time, so the tablet is refused.
             t.rowSize = 2;
         },
         {"row 1 ", "never given a time"}},
    };
    for (const Case& c : cases) {
        Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}, {"y", TSDataType::INT32}}, 3);
        c.fill(t);
        const std::string text = refusal(t);
        // An accepted tablet must also encode without throwing.
        if (c.words.empty()) {
            EXPECT_EQ("", text) << c.what;
            EXPECT_NO_THROW(SessionUtils::getValue(t)) << c.what;
            continue;
        }
        for (const std::string& word : c.words) {
            EXPECT_NE(std::string::npos, text.find(word)) << c.what << ": " << text;
        }
        // The encoders refuse too: nothing of an unfilled tablet is ever encoded.
        EXPECT_THROW(SessionUtils::getValue(t), OrvexException) << c.what;
        // `filterNullColumns` runs the same check before it drops any column.
        EXPECT_THROW(SessionUtils::filterNullColumns(t), OrvexException) << c.what;
    }
}

TEST(TabletFillTest, RowsFilledInAnyOrderAreCheckedAcrossWords) {
    // 200 rows: the record's words and the null masks' bytes both span several words.
    constexpr size_t kRows = 200;
    using Fill = std::function<void(Tablet&)>;
    // Helpers that give times or column-0 values to the listed rows in the listed order.
    auto times = [](Tablet& t, const std::vector<size_t>& rows) {
        for (size_t r : rows) t.addTimestamp(r, int64_t(r));
    };
    auto values = [](Tablet& t, const std::vector<size_t>& rows) {
        for (size_t r : rows) t.addValue(0, r, double(r));
    };
    auto range = [](size_t from, size_t to) {
        std::vector<size_t> rows;
        for (size_t r = from; r < to; ++r) rows.push_back(r);
        return rows;
    };
    auto reversed = [&](size_t from, size_t to) {
        std::vector<size_t> rows = range(from, to);
        std::reverse(rows.begin(), rows.end());
        return rows;
    };
    struct Case {
        const char* what;
        Fill fill;
        std::string named;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"in reverse order",
         [&](Tablet& t) {
             // Reverse order: the highest row comes first and sets `rowSize` to 200, then the rest
             // fill in below it; no gap remains.
             times(t, reversed(0, kRows));
             values(t, reversed(0, kRows));
         },
         ""},
        {"a hole in the middle of the values",
         [&](Tablet& t) {
             // Row 130 has a time but no value and no mark, and the refusal names it.
             times(t, range(0, kRows));
             values(t, range(0, 130));
             values(t, range(131, kRows));
         },
         "row 130 of column x"},
        {"the hole marked null, with nulls across a word's end",
         [&](Tablet& t) {
             times(t, range(0, kRows));
             values(t, range(0, 60));
             // Rows 60 to 69 and row 130 are marked null instead of written, so every row is
             // covered either by a value or by a mark.
             for (size_t r = 60; r < 70; ++r) t.bitMaps[0].mark(r);
             values(t, range(70, 130));
             t.bitMaps[0].mark(130);
             values(t, range(131, kRows));
         },
         ""},
        {"a hole in the times, rows past it given first",
         [&](Tablet& t) {
             // The times arrive from row 199 downward, then for rows 0 to 63; row 64 never gets
             // one, and the refusal names it.
             times(t, reversed(65, kRows));
             times(t, range(0, 64));
             values(t, range(0, kRows));
         },
         "row 64 "},
        {"the hole filled last: the rows past it join the filled prefix",
         [&](Tablet& t) {
             // Values arrive past the hole, then before it, then at row 64 last; once row 64 is
             // filled no row is missing, so the tablet is accepted.
             times(t, range(0, kRows));
             values(t, reversed(65, kRows));
             values(t, range(0, 64));
             values(t, {64});
         },
         ""},
        {"values in use, the last row not",
         [&](Tablet& t) {
             times(t, range(0, kRows));
             // Row 199 alone lacks a value, so the check must reach the very last row.
             values(t, range(0, kRows - 1));
         },
         "row 199 of column x"},
    };
    for (const Case& c : cases) {
        // The capacity equals the row count, so every row index is in use.
        Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}}, static_cast<int>(kRows));
        c.fill(t);
        const std::string text = refusal(t);
        if (c.named.empty()) {
            EXPECT_EQ("", text) << c.what;
        } else {
            EXPECT_NE(std::string::npos, text.find(c.named)) << c.what << ": " << text;
        }
    }
}

TEST(TabletFillTest, ACheckedTabletIsCheckedAgainOnceItGrowsOrIsReset) {
    Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}}, 100);
    for (size_t r = 0; r < 70; ++r) {
        t.addTimestamp(r, int64_t(r));
        t.addValue(0, r, 1.0);
    }
    // Rows 0 to 69 all have times and values, so the tablet is accepted.
    EXPECT_EQ("", refusal(t));
    EXPECT_EQ("", refusal(t));  // checked again: still filled
    // Rows beyond the checked ones: the new row 70 has a time but no value.
    t.addTimestamp(71, 71);
    t.addValue(0, 71, 1.0);
    // Row 70 is missing its time, and that is the fault reported first.
    EXPECT_NE(std::string::npos, refusal(t).find("row 70 ")) << refusal(t);
    t.addTimestamp(70, 70);
    // With its time given, the same row is now reported for its missing value in column x.
    EXPECT_NE(std::string::npos, refusal(t).find("row 70 of column x")) << refusal(t);
    t.addValue(0, 70, 1.0);
    EXPECT_EQ("", refusal(t));

    // After reset() nothing of the earlier fill counts, the checked rows neither.
    t.reset();
    // After `reset()`, rows 0 to 2 must be filled again; the earlier fill of 70 rows counts for
    // nothing.
    for (size_t r : {1, 0, 2}) t.addTimestamp(r, int64_t(r));
    t.addValue(0, 0, 1.0);
    t.addValue(0, 2, 1.0);
    // Rows 0 and 2 have values and row 1 has none, so row 1 is named.
    EXPECT_NE(std::string::npos, refusal(t).find("row 1 of column x")) << refusal(t);
    // A null mark covers row 1 in place of a value.
    t.bitMaps[0].mark(1);
    EXPECT_EQ("", refusal(t));
    // A tablet filled through its members after reset() is again sent as it stands.
    t.reset();
    // After this `reset()` the setters are not used again: with only `rowSize` set by hand, there
    // is nothing recorded to check.
    t.rowSize = 3;
    EXPECT_EQ("", refusal(t));
}

TEST(TabletFillTest, TabletsFilledThroughTheirMembersAreSentAsTheyStand) {
    // The way of callers that write the arrays themselves: no setter is used, nothing can be
    // checked, every row is sent.
    Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}, {"y", TSDataType::INT32}}, 4);
    // The row count, times and cells are written straight into the members, so no setter record
    // exists and nothing is refused.
    t.rowSize = 3;
    for (size_t r = 0; r < 3; ++r) {
        t.timestamps[r] = int64_t(r) * 100;
        static_cast<double*>(t.values[0])[r] = 0.5 * r;
        static_cast<int32_t*>(t.values[1])[r] = int32_t(r);
    }
    EXPECT_EQ("", refusal(t));
    // Three rows of 8-byte times are encoded: 24 bytes.
    EXPECT_EQ(24u, SessionUtils::getTime(t).size());

    // Times through addTimestamp, one column through its array, the other through addValue:
    // each part is filled one way, so all is sent.
    Tablet mixed("root.sg.d1", {{"x", TSDataType::DOUBLE}, {"y", TSDataType::INT32}}, 4);
    // Column x is written only through its array and column y only through `addValue`, so the
    // check applies to the times and to column y, and both are complete.
    for (size_t r = 0; r < 3; ++r) {
        mixed.addTimestamp(r, int64_t(r));
        // Column x never goes through `addValue`, so its cells are not checked and are sent as
        // written.
        static_cast<double*>(mixed.values[0])[r] = 1.5;
        mixed.addValue(1, r, int32_t(r));
    }
    EXPECT_EQ("", refusal(mixed));
}

TEST(TabletFillTest, ACheckedTabletStaysFilledWhenItsRowsAreReordered) {
    // The insert calls sort rows in place, moving times, cells and marks. A column with a value
    // in one row and a null mark in the other must not look unfilled afterwards.
    Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}}, 2);
    // Row 0 gets a value and row 1 a null mark, so each row is filled one way or the other.
    t.addTimestamp(0, 20);
    t.addValue("x", 0, 1.0);
    t.addTimestamp(1, 10);
    t.bitMaps[0].mark(1);
    EXPECT_EQ("", refusal(t));
    // The rows are swapped the way an in-place sort would do it: the times, the cells, and the
    // mark moved from row 1 to row 0.
    std::swap(t.timestamps[0], t.timestamps[1]);
    std::swap(static_cast<double*>(t.values[0])[0], static_cast<double*>(t.values[0])[1]);
    t.bitMaps[0].unmark(1);
    t.bitMaps[0].mark(0);
    // After the swap, row 0 is marked and row 1 has the value; the tablet stays accepted, with no
    // new row and no reset.
    EXPECT_EQ("", refusal(t));
    // A copy carries the record; reset() starts it anew.
    Tablet copy(t);
    // The copy is accepted just as the source is.
    EXPECT_EQ("", refusal(copy));
    // After `reset()` the copy's record is empty again, so rows 0 and 1 must be filled anew.
    copy.reset();
    copy.addTimestamp(1, 5);
    copy.addValue("x", 1, 1.0);
    // Only row 1 gets a time and a value, so row 0 is refused for having no time.
    EXPECT_NE(std::string::npos, refusal(copy).find("row 0 "));
}

TEST(TabletFillTest, SetterOnlyTabletsCheckEveryColumnAndEveryRow) {
    // The C interface's tablets: a column addValue never reached is unfilled too.
    Tablet t("root.sg.d1", {{"x", TSDataType::DOUBLE}, {"y", TSDataType::INT32}}, 3);
    // In this mode every column is checked, including those `addValue` never reached, so column
    // y's row 0 must be written or marked.
    t.requireSetterFilling();
    t.addTimestamp(0, 1);
    t.addValue("x", 0, 1.0);
    // Column y never went through `addValue`, yet it is reported in this mode.
    EXPECT_NE(std::string::npos, refusal(t).find("row 0 of column y"));
    t.bitMaps[1].mark(0);
    EXPECT_EQ("", refusal(t));
    // `reset()` clears the rows and marks; the setter-only mode still applies below, since the
    // refusal that follows comes from the missing time.
    t.reset();
    t.rowSize = 1;  // a row count without a time
    t.bitMaps[0].mark(0);
    t.bitMaps[1].mark(0);
    // Both columns are marked null for row 0, which covers the cells, but no time was given, so
    // the row is still refused.
    EXPECT_NE(std::string::npos, refusal(t).find("never given a time"));
}

TEST(TabletFillTest, AValueOfAnotherTypeNamesTheColumnAndBothTypesInWords) {
    Tablet t("root.sg.d1", {{"pressure", TSDataType::DOUBLE}}, 1);
    t.addTimestamp(0, 1);
    // The type check runs before the cell is written, so the text "1.5" is refused and not
    // converted.
    try {
        t.addValue("pressure", 0, std::string("1.5"));
        FAIL() << "a string went into a DOUBLE column";
    } catch (const UnSupportedDataTypeException& e) {
        const std::string text = e.what();
        // The message names the column, its declared type, and both the type given and the type
        // expected, written out as C++ type names.
        for (const char* word : {"pressure", "DOUBLE", "std::string", "double"}) {
            EXPECT_NE(std::string::npos, text.find(word)) << text;
        }
        EXPECT_EQ(std::string::npos, text.find("NSt7")) << text;  // no mangled name
    }
}
