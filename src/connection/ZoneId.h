#ifndef ORVEX_CONNECTION_ZONE_ID_H
#define ORVEX_CONNECTION_ZONE_ID_H

#include <string>

namespace orvex {

// The zone id a connection logs in with when none is given: the local UTC offset in force
// at the epoch (1970-01-01T00:00:00Z), as strftime prints "%z" (for example "+0100").
// Thread-safe (localtime_r); empty when the conversion fails.
std::string systemDefaultZoneId();

}  // namespace orvex

#endif  // ORVEX_CONNECTION_ZONE_ID_H
