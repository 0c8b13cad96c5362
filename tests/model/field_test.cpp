/*
 * Checks the value holders behind query results. An Optional reports whether it was set and yields
 * a default value when empty. A Field counts as null or not according to the Optional its data
 * type selects. A RowRecord prints its timestamp and fields as one tab-separated line. Optional's
 * copy traits are pinned at compile time, and RowRecord printing is checked for every field kind
 * and every timestamp case.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "Field.h"
#include "Optional.h"
#include "RowRecord.h"

namespace {

// Builds a Field of the given type with no value set; each test then fills only the Optional it is
// checking.
Field cell(TSDataType::TSDataType type) { return Field(type); }

}  // namespace

TEST(OptionalTest, EmptyOptionalsHoldTheDefault) {
    EXPECT_FALSE(Optional<int32_t>().is_initialized());
    // none() gives an empty Optional whose value() is the type's zero, and an empty date Optional
    // yields a date that reports is_not_a_date.
    EXPECT_EQ(0, Optional<int32_t>::none().value());
    EXPECT_EQ("", Optional<std::string>().value());
    EXPECT_TRUE(Optional<OrvexDate>().value().is_not_a_date());

    Optional<std::string> source(std::string("bytes"));
    // The move takes the string but leaves the source's initialized flag set, so an Optional can
    // report being set while holding a moved-from value.
    Optional<std::string> moved(std::move(source));
    EXPECT_TRUE(moved.is_initialized());
    EXPECT_EQ("bytes", moved.value());
    EXPECT_TRUE(source.is_initialized());  // the flag is copied
    EXPECT_EQ("", source.value());         // NOLINT: moved-from string is empty
}

// Getter results of plain types travel in registers only when Optional is trivially copyable.
static_assert(std::is_trivially_copyable<Optional<int64_t>>::value, "Optional<int64_t>");
static_assert(std::is_trivially_copyable<Optional<double>>::value, "Optional<double>");
static_assert(std::is_trivially_copyable<Optional<bool>>::value, "Optional<bool>");
// std::string has a non-trivial copy, so an Optional holding one cannot be trivially copyable.
static_assert(!std::is_trivially_copyable<Optional<std::string>>::value, "Optional<string>");

TEST(FieldTest, IsNullFollowsTheTypeOptional) {
    EXPECT_TRUE(Field().isNull());
    EXPECT_EQ(TSDataType::UNKNOWN, Field().dataType);

    Field b = cell(TSDataType::BOOLEAN);
    EXPECT_TRUE(b.isNull());
    b.boolValue = Optional<bool>(false);
    EXPECT_FALSE(b.isNull());

    // TIMESTAMP values live in longValue, so only that Optional decides whether the field is null.
    Field ts = cell(TSDataType::TIMESTAMP);
    ts.intValue = Optional<int32_t>(1);  // the wrong optional does not count
    EXPECT_TRUE(ts.isNull());
    ts.longValue = Optional<int64_t>(1);
    EXPECT_FALSE(ts.isNull());

    Field date = cell(TSDataType::DATE);
    // A set Optional holding the default, not-a-date value still counts as null; only a real date
    // clears it.
    date.dateValue = Optional<OrvexDate>(OrvexDate());
    EXPECT_TRUE(date.isNull());
    date.dateValue = Optional<OrvexDate>(OrvexDate(2024, 1, 1));
    EXPECT_FALSE(date.isNull());

    Field object = cell(TSDataType::OBJECT);
    object.stringValue = Optional<std::string>(std::string("obj"));
    // For OBJECT a set stringValue still leaves isNull true, while the BLOB below counts a set
    // empty string as a value.
    EXPECT_TRUE(object.isNull());

    Field blob = cell(TSDataType::BLOB);
    blob.stringValue = Optional<std::string>(std::string(""));
    EXPECT_FALSE(blob.isNull());
}

TEST(RowRecordTest, ToStringPrintsEveryKind) {
    Field boolean = cell(TSDataType::BOOLEAN);
    boolean.boolValue = Optional<bool>(true);
    Field int32 = cell(TSDataType::INT32);
    int32.intValue = Optional<int32_t>(7);
    Field int64 = cell(TSDataType::INT64);
    int64.longValue = Optional<int64_t>(-9000000000);
    Field floating = cell(TSDataType::FLOAT);
    floating.floatValue = Optional<float>(0.1f);
    Field dbl = cell(TSDataType::DOUBLE);
    dbl.doubleValue = Optional<double>(1.5);
    Field text = cell(TSDataType::TEXT);
    text.stringValue = Optional<std::string>(std::string("a b"));
    Field date = cell(TSDataType::DATE);
    date.dateValue = Optional<OrvexDate>(OrvexDate(2024, 3, 9));
    Field longDate = cell(TSDataType::DATE);  // printed whole, not cut like toIsoExtendedString
    longDate.dateValue = Optional<OrvexDate>(OrvexDate(2024, 1, 2147483647));
    Field unsetDate = cell(TSDataType::DATE);
    unsetDate.dateValue = Optional<OrvexDate>(OrvexDate());
    Field object = cell(TSDataType::OBJECT);
    object.stringValue = Optional<std::string>(std::string("obj"));
    Field emptyObject = cell(TSDataType::OBJECT);
    Field nullInt = cell(TSDataType::INT32);
    Field untyped;

    RowRecord row(1000, {boolean, int32, int64, floating, dbl, text, date, longDate, unsetDate,
                         object, emptyObject, nullInt, untyped});
    // After the timestamp every field is followed by a tab. Floats show six decimals. An unset
    // date, an empty OBJECT and an unset INT32 print null, and the untyped Field prints nothing.
    // An OBJECT holding a string prints it, even though isNull calls it null.
    EXPECT_EQ(
        "1000\ttrue\t7\t-9000000000\t0.100000\t1.500000\ta "
        "b\t2024-03-09\t2024-01-2147483647\tnull\tobj\tnull\tnull\t\n",
        row.toString());
}

TEST(RowRecordTest, TimestampIsOmittedOnlyWhenMinusOne) {
    Field five = cell(TSDataType::INT32);
    five.intValue = Optional<int32_t>(5);
    // Only -1 drops the timestamp and its tab; 0 and -2 are printed like any other value.
    const struct {
        int64_t timestamp;
        std::vector<Field> fields;
        const char* expected;
    } cases[] = {
        {-1, {five}, "5\n"}, {0, {five}, "0\t5\n"}, {-2, {five}, "-2\t5\n"},
        {-1, {}, "\n"},      {42, {}, "42\t\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, RowRecord(c.timestamp, c.fields).toString());
    }

    // A default RowRecord starts at -1, and building from fields alone does the same, so such rows
    // print without a timestamp.
    RowRecord built;
    EXPECT_EQ(-1, built.timestamp);
    built.addField(five);
    built.addField(Field());
    EXPECT_EQ("5\t\n", built.toString());
    EXPECT_EQ(-1, RowRecord(std::vector<Field>{five}).timestamp);
}
