/*
 * Checks OrvexDate and the date and time helpers: the yyyymmdd integer form, ISO text, range
 * errors from parseDateExpressionToInt, truncation in parseIntToDate, precision names, and
 * conversion to local broken-down time. The local-time tests use a fixture that sets TZ for each
 * test and puts back the previous value afterwards. It calls tzset after every change so the C
 * library rereads the zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "Exceptions.h"
#include "OrvexDate.h"

TEST(DateTest, DefaultDateIsNotADate) {
    OrvexDate d;
    EXPECT_TRUE(d.is_not_a_date());
    EXPECT_EQ("", d.toIsoExtendedString());
    // The catch order checks that the error for a default date is a plain OrvexException and not a
    // DateTimeParseException.
    try {
        parseDateExpressionToInt(d);
        FAIL() << "no exception";
    } catch (const DateTimeParseException&) {
        FAIL() << "wrong class";
    } catch (const OrvexException& e) {
        EXPECT_STREQ("Date expression is null or empty.", e.what());
    }
}

TEST(DateTest, IntegerFormAndText) {
    const struct {
        int32_t y, m, d;
        int32_t value;
        const char* text;
    } cases[] = {
        {1000, 1, 1, 10000101, "1000-01-01"},
        {2024, 2, 29, 20240229, "2024-02-29"},
        {9999, 99, 99, 99999999, "9999-99-99"},  // month and day are not checked
        {2024, 13, 0, 20241300, "2024-13-00"},
    };
    for (const auto& c : cases) {
        OrvexDate date(c.y, c.m, c.d);
        EXPECT_FALSE(date.is_not_a_date());
        // The integer is y*10000 + m*100 + d, for example 2024*10000 + 2*100 + 29 = 20240229, and
        // parseIntToDate splits it back.
        EXPECT_EQ(c.value, parseDateExpressionToInt(date)) << c.text;
        EXPECT_EQ(c.text, date.toIsoExtendedString());
        OrvexDate back = parseIntToDate(c.value);
        EXPECT_EQ(c.y, back.year());
        EXPECT_EQ(c.m, back.month());
        EXPECT_EQ(c.d, back.day());
    }
    // The year is zero-padded to four digits.
    EXPECT_EQ("0005-01-02", OrvexDate(5, 1, 2).toIsoExtendedString());
}

TEST(DateTest, OutOfRangeDatesThrowParseErrors) {
    const struct {
        OrvexDate date;
        const char* message;
        const char* parsed;
    } cases[] = {
        {OrvexDate(999, 1, 1), "Year must be between 1000 and 9999.", "0999-01-01"},
        {OrvexDate(10000, 1, 1), "Year must be between 1000 and 9999.", "10000-01-01"},
        {OrvexDate(2024, 1, 2147483647), "Date value overflow. ", "2024-01-2147483"},
        {OrvexDate(9999, -2147483647, 0), "Date value overflow. ", "9999--214748364"},
    };
    // A year outside 1000 to 9999 is rejected, and so is a value whose y*10000 + m*100 + d
    // overflows int32. The parsed data is the ISO text cut to 15 characters, and the error index
    // is always 0.
    for (const auto& c : cases) {
        try {
            parseDateExpressionToInt(c.date);
            FAIL() << c.parsed;
        } catch (const DateTimeParseException& e) {
            EXPECT_EQ(c.parsed, e.parsedData);
            EXPECT_EQ(0, e.errorIndex);
            EXPECT_EQ(std::string(c.message) + "\nParsed data: " + c.parsed + "\nError index: 0",
                      e.what());
        }
    }
}

TEST(DateTest, ParseIntToDateTruncatesTowardZero) {
    OrvexDate zero = parseIntToDate(0);
    EXPECT_FALSE(zero.is_not_a_date());
    EXPECT_EQ("0000-00-00", zero.toIsoExtendedString());
    // The split uses C++ truncating division and remainder: -10000101 gives year -1000, month -1
    // and day -1. Zero gives a valid date printed as 0000-00-00.
    OrvexDate negative = parseIntToDate(-10000101);
    EXPECT_EQ(-1000, negative.year());
    EXPECT_EQ(-1, negative.month());
    EXPECT_EQ(-1, negative.day());
}

TEST(DateTest, TimePrecisionNames) {
    const struct {
        int32_t factor;
        const char* name;
    } cases[] = {{0, "s"},       {999, "s"},      {1000, "ms"},
                 {999999, "ms"}, {1000000, "us"}, {1000000000, "us"}};
    // A factor below 1000 gives s, from 1000 up to 999999 gives ms, and 1000000 and above give us.
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, getTimePrecision(c.factor)) << c.factor;
    }
}

class LocalTimeTest : public ::testing::Test {
protected:
    // A zone far from UTC (POSIX form, no zone database needed), so that a result that
    // ignored local time would show.
    void SetUp() override {
        // The zone text is copied into a string because a later setenv may overwrite the buffer
        // that getenv returned.
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_) oldZone_ = old;
        setenv("TZ", "<+14>-14", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", oldZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadZone_ = false;
    std::string oldZone_;
};

TEST_F(LocalTimeTest, FormatDatetime) {
    const int64_t midJune2021 = 1623758400;  // 2021-06-15T12:00:00Z
    // The format goes through strftime-style conversion, so %Y gives the year. Text with no
    // conversions comes back unchanged whatever the time, precision or zone argument.
    EXPECT_EQ("2021", formatDatetime("%Y", "ms", midJune2021, "Z"));
    EXPECT_EQ("plain text", formatDatetime("plain text", "us", -123456789, "+08:00"));
    // Too long for 79 characters, or a time localtime cannot represent: empty, no garbage.
    EXPECT_EQ("", formatDatetime(std::string(100, 'x'), "ms", 0, ""));
    EXPECT_EQ("", formatDatetime("%Y", "ms", std::numeric_limits<int64_t>::max(), ""));
}

TEST_F(LocalTimeTest, BrokenDownTimes) {
    // 18628 days after the epoch is midnight UTC, which is 14:00 in the UTC+14 zone set by the
    // fixture.
    std::tm day = int32ToDate(18628);  // 2021-01-01
    EXPECT_EQ(121, day.tm_year);
    EXPECT_EQ(0, day.tm_mon);
    EXPECT_EQ(1, day.tm_mday);
    EXPECT_EQ(14, day.tm_hour);  // UTC+14

    // 1623758400123 divided by the factor 1000 is 1623758400 seconds, which is 12:00 UTC on 15
    // June. Adding 14 hours gives 02:00 on the 16th, and tm_mon counts months from 0, so June is
    // 5.
    std::tm ms = convertToTimestamp(1623758400123, 1000);
    EXPECT_EQ(121, ms.tm_year);
    EXPECT_EQ(5, ms.tm_mon);
    EXPECT_EQ(16, ms.tm_mday);
    EXPECT_EQ(2, ms.tm_hour);

    // A factor of 0 throws. A negative time with factor -1 gives the same year as its positive
    // value.
    EXPECT_THROW(convertToTimestamp(1, 0), std::invalid_argument);
    std::tm negated = convertToTimestamp(-1623758400, -1);
    EXPECT_EQ(121, negated.tm_year);
    // Extreme inputs that local time cannot represent are expected to yield tm_year 0 rather than
    // throw.
    std::tm extreme = convertToTimestamp(std::numeric_limits<int64_t>::min(), -1);
    EXPECT_EQ(0, extreme.tm_year);
    std::tm huge = convertToTimestamp(std::numeric_limits<int64_t>::max(), 1);
    EXPECT_EQ(0, huge.tm_year);
}
