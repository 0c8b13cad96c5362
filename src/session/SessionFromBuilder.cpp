#include <stdexcept>

#include "Session.h"
#include "SessionBuilder.h"
#include "session/SessionImpl.h"
#include "session/SessionSettings.h"

orvex::SessionSettings orvex::SessionSettings::fromBuilder(const AbstractSessionBuilder& builder) {
    SessionSettings settings;
    settings.host = builder.host;
    settings.rpcPort = builder.rpcPort;
    settings.nodeUrls = builder.nodeUrls;
    settings.username = builder.username;
    settings.password = builder.password;
    settings.zoneId = builder.zoneId;
    settings.fetchSize = builder.fetchSize;
    settings.connectTimeoutMs = builder.connectTimeoutMs;
    settings.sqlDialect = builder.sqlDialect;
    settings.database = builder.database;
    settings.enableAutoFetch = builder.enableAutoFetch;
    settings.enableRedirection = builder.enableRedirection;
    settings.enableRPCCompression = builder.enableRPCCompression;
    settings.sslConfig = builder.getSslConfig();
    return settings;
}

namespace {

const AbstractSessionBuilder& requireBuilder(const AbstractSessionBuilder* builder) {
    if (builder == nullptr) throw std::invalid_argument("Session builder must not be null");
    return *builder;
}

}  // namespace

Session::Session(AbstractSessionBuilder* builder)
    : Session(orvex::SessionSettings::fromBuilder(requireBuilder(builder))) {}
