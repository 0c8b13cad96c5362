#include "SessionBuilder.h"

#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "TableSession.h"

AbstractSessionBuilder::AbstractSessionBuilder() = default;
AbstractSessionBuilder::~AbstractSessionBuilder() = default;

SslConfig AbstractSessionBuilder::getSslConfig() const {
    SslConfig merged = sslConfig;
    merged.useSSL = useSSL || sslConfig.useSSL;
    if (merged.trustCertFilePath.empty()) merged.trustCertFilePath = trustCertFilePath;
    return merged;
}

// The setters share their names with the fields they fill, which they hide in this class;
// the fields are reached through the base.

TableSessionBuilder* TableSessionBuilder::host(const std::string& host) {
    AbstractSessionBuilder::host = host;
    return this;
}

TableSessionBuilder* TableSessionBuilder::rpcPort(int32_t rpcPort) {
    AbstractSessionBuilder::rpcPort = rpcPort;
    return this;
}

TableSessionBuilder* TableSessionBuilder::username(const std::string& username) {
    AbstractSessionBuilder::username = username;
    return this;
}

TableSessionBuilder* TableSessionBuilder::password(const std::string& password) {
    AbstractSessionBuilder::password = password;
    return this;
}

TableSessionBuilder* TableSessionBuilder::database(const std::string& database) {
    AbstractSessionBuilder::database = database;
    return this;
}

TableSessionBuilder* TableSessionBuilder::nodeUrls(const std::vector<std::string>& nodeUrls) {
    AbstractSessionBuilder::nodeUrls = nodeUrls;
    return this;
}

std::shared_ptr<TableSession> TableSessionBuilder::build() {
    const AbstractSessionBuilder& settings = *this;
    // The default host and port set explicitly count as not set.
    if (!settings.nodeUrls.empty() &&
        (settings.host != orvex::kDefaultHost || settings.rpcPort != orvex::kDefaultPort)) {
        throw OrvexException(
            "Session builder does not support setting node urls and host/rpcPort at the same "
            "time.");
    }
    AbstractSessionBuilder::sqlDialect = orvex::kTableSqlDialect;
    auto session = std::make_shared<Session>(this);
    // A failed opening leaves the only reference here, so the session goes with it.
    session->open(false);
    return std::make_shared<TableSession>(std::move(session));
}
