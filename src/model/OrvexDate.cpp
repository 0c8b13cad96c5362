/*
 * Converts between OrvexDate and its packed integer form, renders dates as text, and turns integer
 * times into broken-down local time. Every conversion to std::tm goes through toLocalTime, which
 * refuses seconds outside time_t's range and fills the caller's record with the reentrant
 * localtime_r. localTimeOrZero turns that refusal into an all-zero std::tm instead of an error.
 */
#include "OrvexDate.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "Exceptions.h"
#include "model/DateText.h"

namespace {

constexpr size_t kIsoTextMax = 15;
constexpr size_t kFormatBufferSize = 80;

// localtime_r keeps the result in the caller's record, so concurrent callers never share one.
bool toLocalTime(int64_t secondsSinceEpoch, std::tm& out) {
    if (secondsSinceEpoch < std::numeric_limits<std::time_t>::min() ||
        secondsSinceEpoch > std::numeric_limits<std::time_t>::max()) {
        return false;
    }
    std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    return localtime_r(&t, &out) != nullptr;
}

std::tm localTimeOrZero(int64_t secondsSinceEpoch) {
    std::tm result{};
    if (!toLocalTime(secondsSinceEpoch, result)) {
        return std::tm{};
    }
    return result;
}

}  // namespace

std::string orvex::dateText(const OrvexDate& date) {
    char buffer[48];  // three int32 with signs, two dashes
    const int n = std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d", date.year(), date.month(),
                                date.day());
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string OrvexDate::toIsoExtendedString() const {
    return valid_ ? orvex::dateText(*this).substr(0, kIsoTextMax) : std::string();
}

int32_t parseDateExpressionToInt(const OrvexDate& date) {
    if (date.is_not_a_date()) {
        throw OrvexException("Date expression is null or empty.");
    }
    if (date.year() < 1000 || date.year() > 9999) {
        throw DateTimeParseException("Year must be between 1000 and 9999.",
                                     date.toIsoExtendedString(), 0);
    }
    // Packs the date as year times 10000 plus month times 100 plus day, computed in 64 bits so
    // that an out-of-range month or day is caught below instead of wrapping.
    int64_t sum = static_cast<int64_t>(date.year()) * 10000 +
                  static_cast<int64_t>(date.month()) * 100 + static_cast<int64_t>(date.day());
    if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
        throw DateTimeParseException("Date value overflow. ", date.toIsoExtendedString(), 0);
    }
    return static_cast<int32_t>(sum);
}

OrvexDate parseIntToDate(int32_t value) {
    // The inverse of the packing, by integer division: 12340506 gives year 1234, month 5, day 6.
    return OrvexDate(value / 10000, (value % 10000) / 100, value % 100);
}

// The precision and zone arguments are ignored; the time is always rendered in the process's local
// zone.
std::string formatDatetime(const std::string& format, const std::string& /*precision*/,
                           int64_t timestamp, const std::string& /*zoneId*/) {
    std::tm local{};
    if (!toLocalTime(timestamp, local)) {
        return std::string();
    }
    char buffer[kFormatBufferSize];
    // strftime gives 0 both for an empty result and for one that does not fit; in either
    // case the buffer's contents are not to be read.
    size_t n = std::strftime(buffer, sizeof(buffer), format.c_str(), &local);
    // An empty result means the timestamp was out of range, the formatted text was empty, or it
    // needed more than the 79 characters the buffer leaves beside its terminator.
    return std::string(buffer, n);
}

std::string getTimePrecision(int32_t timeFactor) {
    if (timeFactor >= 1000000) {
        return "us";
    }
    if (timeFactor >= 1000) {
        return "ms";
    }
    return "s";
}

// Treats value as days since the epoch; the multiplication by 86400 is done in 64 bits, so no
// int32 day count overflows.
std::tm int32ToDate(int32_t value) { return localTimeOrZero(static_cast<int64_t>(value) * 86400); }

std::tm convertToTimestamp(int64_t value, int32_t timeFactor) {
    if (timeFactor == 0) {
        throw std::invalid_argument("convertToTimestamp: time factor must not be 0");
    }
    if (timeFactor == -1) {
        // INT64_MIN / -1 overflows; no representable local time lies that far out anyway.
        if (value == std::numeric_limits<int64_t>::min()) {
            return std::tm{};
        }
        return localTimeOrZero(-value);
    }
    // Integer division truncates toward zero: with factor 1000, value 1999 gives second 1 and
    // value -1500 gives second -1.
    return localTimeOrZero(value / timeFactor);
}
