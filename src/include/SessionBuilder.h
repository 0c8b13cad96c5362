#ifndef ORVEX_SESSION_BUILDER_H
#define ORVEX_SESSION_BUILDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OrvexExport.h"
#include "SessionDefaults.h"
#include "SslConfig.h"

class TableSession;

// The settings a Session is constructed from, each with its default. A plain record: fill
// the fields, then construct `Session(&builder)`. Not thread-safe; a builder is filled and
// used by one thread.
class ORVEX_EXPORT AbstractSessionBuilder {
public:
    std::string host = orvex::kDefaultHost;
    int32_t rpcPort = orvex::kDefaultPort;
    std::string username = orvex::kDefaultUser;
    std::string password = orvex::kDefaultPassword;
    std::string zoneId;  // empty: the local UTC offset at the epoch
    int32_t fetchSize = orvex::kDefaultFetchSize;
    // Bounds the TCP connect; a whole login (connect, TLS handshake, login exchanges) ends
    // within 3 of these from its start, however slowly the node sends, and closing waits at
    // most one of these per connection. 0: the connect and the login have no bound of the
    // library's (the system's own TCP connect time-out applies) and closing waits at most
    // orvex::kDefaultConnectTimeoutMs per connection. Negative values of this and the two
    // time-outs below are refused (std::invalid_argument) when the Session is constructed.
    int32_t connectTimeoutMs = orvex::kDefaultConnectTimeoutMs;
    // Each exchange after the login waits at most this long for its reply (0: no bound):
    // see Session::setRequestTimeoutMs.
    int32_t requestTimeoutMs = orvex::kDefaultRequestTimeoutMs;
    // One deadline over each whole call, from its entry to its return (0: none): see
    // Session::setOperationTimeoutMs. A write that timed out may still have been stored.
    int64_t operationTimeoutMs = orvex::kDefaultOperationTimeoutMs;
    std::string sqlDialect = orvex::kDefaultSqlDialect;
    std::string database;
    bool enableAutoFetch = orvex::kDefaultEnableAutoFetch;
    bool enableRedirection = orvex::kDefaultEnableRedirection;
    bool enableRPCCompression = orvex::kDefaultEnableRPCCompression;  // sessions do not compress
    std::vector<std::string> nodeUrls;                                // "host:port" each
    // Older TLS switches, merged into sslConfig by getSslConfig.
    bool useSSL = false;
    std::string trustCertFilePath;
    SslConfig sslConfig;

    AbstractSessionBuilder();
    virtual ~AbstractSessionBuilder();

    // A copy of sslConfig with TLS on when either switch is on, and trustCertFilePath as
    // the trusted certificates when sslConfig names none.
    SslConfig getSslConfig() const;
};

// Builds opened table-model sessions. The setters return the builder, for chaining.
class ORVEX_EXPORT TableSessionBuilder : public AbstractSessionBuilder {
public:
    TableSessionBuilder* host(const std::string& host);
    TableSessionBuilder* rpcPort(int32_t rpcPort);
    TableSessionBuilder* username(const std::string& username);
    TableSessionBuilder* password(const std::string& password);
    TableSessionBuilder* database(const std::string& database);
    TableSessionBuilder* nodeUrls(const std::vector<std::string>& nodeUrls);

    // Sets this builder's sqlDialect to "table" (it stays so) and returns an opened session;
    // each call makes a new one. Node URLs together with a host or port other than
    // "localhost" and the default port raise OrvexException before anything connects;
    // invalid TLS settings raise std::invalid_argument; a failed opening raises as
    // Session::open does and leaves nothing open.
    std::shared_ptr<TableSession> build();
};

#endif  // ORVEX_SESSION_BUILDER_H
