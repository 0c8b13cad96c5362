/*
 * Builds SessionSettings values and checks their time-outs. forLogin starts from the struct's
 * member defaults and sets only the nodes and the login. fromBuilder copies each builder setting
 * field by field, except TLS, which it takes from getSslConfig rather than from a field.
 * requireTimeoutsNotNegative runs the single time-out check over the connect, request and
 * operation time-outs.
 */
#include "session/SessionSettings.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "SessionBuilder.h"

namespace orvex {

SessionSettings SessionSettings::forLogin(std::string host, int32_t rpcPort,
                                          std::vector<std::string> nodeUrls, std::string username,
                                          std::string password) {
    // Default-constructed, so the zone, fetch size, time-outs, dialect, database, flags and TLS
    // keep their member defaults.
    SessionSettings settings;
    settings.host = std::move(host);
    settings.rpcPort = rpcPort;
    settings.nodeUrls = std::move(nodeUrls);
    settings.username = std::move(username);
    settings.password = std::move(password);
    return settings;
}

SessionSettings SessionSettings::fromBuilder(const AbstractSessionBuilder& builder) {
    SessionSettings settings;
    settings.host = builder.host;
    settings.rpcPort = builder.rpcPort;
    settings.nodeUrls = builder.nodeUrls;
    settings.username = builder.username;
    settings.password = builder.password;
    settings.zoneId = builder.zoneId;
    settings.fetchSize = builder.fetchSize;
    settings.connectTimeoutMs = builder.connectTimeoutMs;
    settings.requestTimeoutMs = builder.requestTimeoutMs;
    settings.operationTimeoutMs = builder.operationTimeoutMs;
    settings.sqlDialect = builder.sqlDialect;
    settings.database = builder.database;
    settings.enableAutoFetch = builder.enableAutoFetch;
    settings.enableRedirection = builder.enableRedirection;
    settings.enableRPCCompression = builder.enableRPCCompression;
    settings.sslConfig = builder.getSslConfig();
    return settings;
}

// The int64 parameter takes the int32 connect and request time-outs without narrowing. 0 passes
// and -1 throws.
void requireTimeoutNotNegative(const char* setting, int64_t ms) {
    if (ms < 0) throw std::invalid_argument(std::string(setting) + " must not be negative");
}

void requireTimeoutsNotNegative(const SessionSettings& settings) {
    requireTimeoutNotNegative("connectTimeoutMs", settings.connectTimeoutMs);
    requireTimeoutNotNegative("requestTimeoutMs", settings.requestTimeoutMs);
    requireTimeoutNotNegative("operationTimeoutMs", settings.operationTimeoutMs);
}

}  // namespace orvex
