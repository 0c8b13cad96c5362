#ifndef ORVEX_SESSION_DEFAULTS_H
#define ORVEX_SESSION_DEFAULTS_H

#include <cstdint>

// Defaults of the settings a caller may leave out when building a session, a builder or a
// pool. The login name and password share one setting: a server installed with its own
// defaults accepts this pair, and nothing else in the library spells the text.
namespace orvex {

constexpr char kDefaultUser[] = "vane";
constexpr const char* kDefaultPassword = kDefaultUser;

constexpr int32_t kDefaultPort = 6667;
constexpr int32_t kDefaultFetchSize = 5000;
constexpr int32_t kDefaultConnectTimeoutMs = 3000;

}  // namespace orvex

#endif  // ORVEX_SESSION_DEFAULTS_H
