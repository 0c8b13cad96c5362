#include <stdexcept>

#include "Session.h"
#include "SessionBuilder.h"
#include "session/SessionImpl.h"

Session::Session(AbstractSessionBuilder* builder) : impl_(new Impl()) {
    if (builder == nullptr) throw std::invalid_argument("Session builder must not be null");
    // Checked here rather than at login: a login failure on every node would otherwise hide
    // the reason behind "No available node to establish SessionConnection.".
    SslConfig sslConfig = builder->getSslConfig();
    sslConfig.validate();

    impl_->host = builder->host;
    impl_->rpcPort = builder->rpcPort;
    impl_->username = builder->username;
    impl_->password = builder->password;
    impl_->zoneId = builder->zoneId;
    impl_->fetchSize = builder->fetchSize;
    impl_->connectTimeoutMs = builder->connectTimeoutMs;
    impl_->sqlDialect = builder->sqlDialect;
    impl_->database = builder->database;
    impl_->enableAutoFetch = builder->enableAutoFetch;
    impl_->enableRedirection = builder->enableRedirection;
    impl_->nodeUrls = builder->nodeUrls;
    impl_->sslConfig = std::move(sslConfig);
    impl_->version = Version::V_1_0;
    impl_->initZoneId();
}
