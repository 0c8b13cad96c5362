#ifndef ORVEX_SESSION_SESSION_SETTINGS_H
#define ORVEX_SESSION_SESSION_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "SessionDefaults.h"
#include "SslConfig.h"

class AbstractSessionBuilder;

namespace orvex {

// Everything a session is built from, each with its default: filled once (by a Session
// constructor, from a builder, or by a pool for each session it makes) and then held by
// Session::Impl. A plain value; the holder says who may change it and when.
struct SessionSettings {
    std::string host;  // empty: the node URLs name the nodes
    int32_t rpcPort = kDefaultPort;
    std::vector<std::string> nodeUrls;  // "host:port" each
    std::string username = kDefaultUser;
    std::string password = kDefaultPassword;
    std::string zoneId;  // empty: the local UTC offset at the epoch, filled by the session
    int32_t fetchSize = kDefaultFetchSize;
    int32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
    int32_t requestTimeoutMs = kDefaultRequestTimeoutMs;  // 0: none
    int64_t operationTimeoutMs = kDefaultOperationTimeoutMs;  // 0: none
    std::string sqlDialect = kDefaultSqlDialect;
    std::string database;  // none when empty
    bool enableAutoFetch = kDefaultEnableAutoFetch;
    bool enableRedirection = kDefaultEnableRedirection;
    bool enableRPCCompression = kDefaultEnableRPCCompression;  // carried; nothing compresses
    SslConfig sslConfig;

    // The defaults, with the nodes and the login given.
    static SessionSettings forLogin(std::string host, int32_t rpcPort,
                                    std::vector<std::string> nodeUrls, std::string username,
                                    std::string password);
    // The builder's settings, TLS as its getSslConfig merges them. Not validated here.
    static SessionSettings fromBuilder(const AbstractSessionBuilder& builder);
};

// The check of every time-out setting: 0 is none, a negative one is refused
// (std::invalid_argument "<setting> must not be negative") before it reaches a connection.
// Every setter of a time-out (session, table session, pool, builder, C) checks here, at the
// call that sets it, so that all refuse the same values with the same text.
void requireTimeoutNotNegative(const char* setting, int64_t ms);
// The time-outs of `settings` (connect, request, operation), each checked as above.
void requireTimeoutsNotNegative(const SessionSettings& settings);

}  // namespace orvex

#endif  // ORVEX_SESSION_SESSION_SETTINGS_H
