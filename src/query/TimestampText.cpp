#include "query/TimestampText.h"

#include "OrvexDate.h"

namespace orvex {

std::string formatTimestampText(int64_t value, int32_t timeFactor, const std::string& zoneId) {
    if (timeFactor < 1) {
        return std::to_string(value);
    }
    // Floor division, so that instants before the epoch keep a non-negative fraction.
    int64_t seconds = value / timeFactor;
    int64_t fraction = value % timeFactor;
    if (fraction < 0) {
        fraction += timeFactor;
        seconds -= 1;
    }
    std::string text =
        formatDatetime("%Y-%m-%dT%H:%M:%S%z", getTimePrecision(timeFactor), seconds, zoneId);
    if (text.empty()) {
        return std::to_string(value);
    }
    // Split off the "+hhmm" offset so that the fraction can go before it.
    std::string offset;
    if (text.size() >= 5 && (text[text.size() - 5] == '+' || text[text.size() - 5] == '-')) {
        offset = text.substr(text.size() - 5, 3) + ":" + text.substr(text.size() - 2);
        text.resize(text.size() - 5);
    }
    const int digits = static_cast<int>(std::to_string(timeFactor - 1).size());
    if (timeFactor > 1) {
        std::string digitsText = std::to_string(fraction);
        text +=
            "." + std::string(static_cast<size_t>(digits) - digitsText.size(), '0') + digitsText;
    }
    return text + offset;
}

}  // namespace orvex
