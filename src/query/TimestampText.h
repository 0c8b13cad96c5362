#ifndef ORVEX_RPC_TIMESTAMP_TEXT_H
#define ORVEX_RPC_TIMESTAMP_TEXT_H

#include <cstdint>
#include <string>

namespace orvex {

// Text of a TIMESTAMP cell counted in 1/timeFactor seconds: ISO-8601 in the process's local
// time with the fraction the factor carries (3 digits for ms, 6 for us, 9 for ns) and the
// UTC offset, e.g. "2023-11-14T23:13:20.250+01:00". An instant that local time cannot
// represent, or a factor below 1, gives the decimal count instead.
std::string formatTimestampText(int64_t value, int32_t timeFactor, const std::string& zoneId);

}  // namespace orvex

#endif  // ORVEX_RPC_TIMESTAMP_TEXT_H
