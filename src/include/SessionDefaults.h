#ifndef ORVEX_SESSION_DEFAULTS_H
#define ORVEX_SESSION_DEFAULTS_H

#include <cstdint>

// Defaults of the settings a caller may leave out when building a session, a builder or a
// pool. The login name and password share one setting: a server installed with its own
// defaults accepts this pair, and nothing else in the library spells the text.
namespace orvex {

constexpr char kDefaultUser[] = "vane";
constexpr const char* kDefaultPassword = kDefaultUser;

constexpr char kDefaultHost[] = "localhost";  // a builder's host; other constructors name one
constexpr int32_t kDefaultPort = 6667;
constexpr int32_t kDefaultFetchSize = 5000;
constexpr int32_t kDefaultConnectTimeoutMs = 3000;
// How long each exchange after the login may wait for its reply; 0: as long as the server
// takes.
constexpr int32_t kDefaultRequestTimeoutMs = 0;
// How long one whole call (its re-logins, retries, waits and exchanges) may take; 0: no bound
// beyond those of its parts.
constexpr int64_t kDefaultOperationTimeoutMs = 0;

// The SQL dialect a connection announces at login: "tree" or "table".
constexpr char kDefaultSqlDialect[] = "tree";
constexpr char kTableSqlDialect[] = "table";

// How long SessionPool::getSession waits for a session when all are in use.
constexpr int64_t kDefaultPoolWaitMs = 60000;

constexpr bool kDefaultEnableAutoFetch = true;
constexpr bool kDefaultEnableRedirection = true;
constexpr bool kDefaultEnableRPCCompression = false;

}  // namespace orvex

#endif  // ORVEX_SESSION_DEFAULTS_H
