#ifndef ORVEX_ORVEX_DATE_H
#define ORVEX_ORVEX_DATE_H

#include <cstdint>
#include <ctime>
#include <string>

#include "OrvexExport.h"

// A calendar day, or "not a date" when default-constructed. Nothing checks that the three
// numbers form a real day; only the year range is checked, on conversion to the int form.
class ORVEX_EXPORT OrvexDate {
public:
    OrvexDate() = default;
    OrvexDate(int32_t year, int32_t month, int32_t day)
        : valid_(true), year_(year), month_(month), day_(day) {}

    int32_t year() const { return year_; }
    int32_t month() const { return month_; }
    int32_t day() const { return day_; }
    bool is_not_a_date() const { return !valid_; }

    // "%04d-%02d-%02d" cut to 15 characters; empty for a date that is not set.
    std::string toIsoExtendedString() const;

private:
    bool valid_ = false;
    int32_t year_ = 0;
    int32_t month_ = 0;
    int32_t day_ = 0;
};

// year*10000 + month*100 + day. Throws OrvexException for a date that is not set and
// DateTimeParseException for a year outside 1000..9999 or a sum beyond int32.
ORVEX_EXPORT int32_t parseDateExpressionToInt(const OrvexDate& date);

// Inverse of the int form with truncating division; always a set date, never checked.
ORVEX_EXPORT OrvexDate parseIntToDate(int32_t value);

// The timestamp taken as seconds since the epoch, in the process's local time, through
// strftime (at most 79 characters). precision and zoneId are accepted for interface
// compatibility and ignored. Gives "" when the time cannot be converted or does not fit.
ORVEX_EXPORT std::string formatDatetime(const std::string& format, const std::string& precision,
                                        int64_t timestamp, const std::string& zoneId);

// "us", "ms" or "s" for a factor of time units per second.
ORVEX_EXPORT std::string getTimePrecision(int32_t timeFactor);

// Local broken-down time of a day count since 1970-01-01. A zeroed record when the time
// cannot be represented.
ORVEX_EXPORT std::tm int32ToDate(int32_t value);

// Local broken-down time of timestamp/factor seconds (truncating). Throws
// std::invalid_argument for a factor of 0; a zeroed record when the time cannot be represented.
ORVEX_EXPORT std::tm convertToTimestamp(int64_t value, int32_t timeFactor);

#endif  // ORVEX_ORVEX_DATE_H
