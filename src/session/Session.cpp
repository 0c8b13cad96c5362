#include <exception>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/DiscoverySettings.h"
#include "connection/NodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "connection/SessionConnection.h"
#include "connection/StaticNodesSupplier.h"
#include "connection/UrlUtils.h"
#include "connection/ZoneId.h"
#include "model/Logging.h"
#include "session/SessionImpl.h"

// ---- Session::Impl: state and login settings ----

Session::Impl::Impl(orvex::SessionSettings initial)
    : settings(std::move(initial)),
      requestTimeoutMs(std::make_shared<std::atomic<int32_t>>(settings.requestTimeoutMs)),
      operationTimeoutMs(std::make_shared<std::atomic<int64_t>>(settings.operationTimeoutMs)),
      routes(settings.enableRedirection, settings.database,
             [this](const TEndPoint& node, const RoutingTable::ConnectOptions& options) {
                 return connect(node, options);
             }) {}
Session::Impl::~Impl() = default;

ConnectionOwner::LoginSettings Session::Impl::loginSettings() const {
    LoginSettings login;
    login.username = settings.username;
    login.password = settings.password;
    login.version = getVersionString(version);
    login.protocolVersion = protocolVersion;
    login.sslConfig = settings.sslConfig;
    login.requestTimeoutMs = requestTimeoutMs;
    login.operationTimeoutMs = operationTimeoutMs;
    return login;
}

void Session::Impl::setDatabase(const std::string& name) { routes.setDatabase(name); }

std::string Session::Impl::getDatabase() const { return routes.database(); }

void Session::Impl::onReconnected(const std::shared_ptr<SessionConnection>& connection) {
    routes.onReconnected(connection);
}

std::string Session::Impl::getVersionString(Version::Version version) {
    switch (version) {
        case Version::V_0_13:
            return "V_0_13";
        case Version::V_1_0:
            return "V_1_0";
        default:
            return "V_0_12";
    }
}

void Session::Impl::initZoneId() {
    if (settings.zoneId.empty()) settings.zoneId = orvex::systemDefaultZoneId();
}

// ---- Opening ----

void Session::Impl::initNodesSupplier(const std::vector<std::string>& urls) {
    std::vector<TEndPoint> endPoints;
    std::unordered_set<std::string> seen;
    for (const std::string& url : urls) {
        try {
            TEndPoint endPoint = UrlUtils::parseTEndPointIpv4AndIpv6Url(url);
            if (endPoint.port == 0) continue;
            if (seen.insert(endPoint.ip + ":" + std::to_string(endPoint.port)).second) {
                endPoints.push_back(std::move(endPoint));
            }
        } catch (const std::exception&) {
            // An unusable URL is skipped like one without a port.
        }
    }
    if (urls.empty() && settings.host.empty()) throw OrvexException("No available nodes");
    if (endPoints.empty()) {
        if (settings.host.empty() || settings.rpcPort == 0) {
            throw OrvexException("No valid endpoints available");
        }
        TEndPoint only;
        only.__set_ip(settings.host);
        only.__set_port(settings.rpcPort);
        endPoints.push_back(std::move(only));
    }
    if (settings.enableAutoFetch) {
        nodesSupplier = NodesSupplier::create(
            endPoints, settings.username, settings.password, settings.sslConfig, "",
            orvex::discovery::kBufferSize, orvex::discovery::kMaxFrameSize,
            orvex::discovery::kConnectTimeoutMs, false, getVersionString(Version::V_1_0),
            orvex::discovery::kRefreshIntervalMs, RoundRobinPolicy::select);
    } else {
        nodesSupplier = std::make_shared<StaticNodesSupplier>(endPoints, RoundRobinPolicy::select);
    }
}

// A node that cannot be reached, does not answer its login in time, or refuses the login
// ends the opening with the library's exception, which says why; only a failure outside
// the library's own (a node speaking an old protocol) moves on to the next node. When no
// node is left, the text says why the last one failed.
void Session::Impl::initDefaultSessionConnection() {
    const std::vector<TEndPoint> endPoints = nodesSupplier->getEndPointList();
    const std::string db = getDatabase();
    std::string lastFailure;
    for (const TEndPoint& endPoint : endPoints) {
        settings.host = endPoint.ip;
        settings.rpcPort = endPoint.port;
        routes.setDefaultEndPoint(endPoint);
        try {
            RoutingTable::ConnectOptions options;
            options.retryCount = orvex::policy::kSessionConnectionRetries;
            options.connectTimeoutMs = settings.connectTimeoutMs;
            options.database = db;
            auto connection = connect(endPoint, options);
            settings.zoneId = connection->getZoneId();
            routes.open(std::move(connection));
            return;
        } catch (const OrvexException& e) {
            log_debug(e.what());
            throw;
        } catch (const std::exception& e) {
            lastFailure = e.what();
            log_warn(lastFailure);
        }
    }
    std::string message = "No available node to establish SessionConnection.";
    if (!lastFailure.empty()) {
        message += " The last node tried, " + settings.host + ":" +
                   std::to_string(settings.rpcPort) + ", failed: " + lastFailure;
    }
    throw std::runtime_error(message);
}

void Session::Impl::open() {
    if (!routes.isClosed()) return;
    try {
        initNodesSupplier(settings.nodeUrls);
        initDefaultSessionConnection();
    } catch (const std::exception& e) {
        nodesSupplier.reset();
        log_debug(e.what());
        throw OrvexException(e.what());
    }
}

// ---- Closing ----

void Session::Impl::close() {
    // Taken out of the routes first, closed after: closing talks to the servers.
    std::vector<ConnectionPtr> connections;
    if (!routes.takeForClose(connections)) return;
    struct Finish {
        Impl* impl;
        ~Finish() {
            impl->nodesSupplier.reset();
            impl->routes.markClosed();
        }
    } finish{this};
    for (const ConnectionPtr& connection : connections) {
        try {
            connection->close();
        } catch (const std::exception& e) {
            log_debug(e.what());
        }
    }
}

// ---- Session ----

namespace {

orvex::SessionSettings withZoneAndFetchSize(orvex::SessionSettings settings,
                                            const std::string& zoneId, int fetchSize) {
    settings.zoneId = zoneId;
    settings.fetchSize = fetchSize;
    return settings;
}

}  // namespace

Session::Session(orvex::SessionSettings settings) {
    // Checked here rather than at login: a login failure on every node would otherwise hide
    // the reason behind "No available node to establish SessionConnection.".
    settings.sslConfig.validate();
    orvex::requireTimeoutNotNegative("requestTimeoutMs", settings.requestTimeoutMs);
    orvex::requireTimeoutNotNegative("operationTimeoutMs", settings.operationTimeoutMs);
    impl_.reset(new Impl(std::move(settings)));
    impl_->version = Version::V_1_0;
    impl_->initZoneId();
}

Session::Session(const std::string& host, const std::string& rpcPort, const std::string& username,
                 const std::string& password, const std::string& zoneId, int fetchSize)
    : Session(host, std::stoi(rpcPort), username, password, zoneId, fetchSize) {}

Session::Session(const std::string& host, int rpcPort, const std::string& username,
                 const std::string& password, const std::string& zoneId, int fetchSize)
    : Session(withZoneAndFetchSize(
          orvex::SessionSettings::forLogin(host, rpcPort, {}, username, password), zoneId,
          fetchSize)) {}

Session::Session(const std::string& host, int rpcPort, const std::string& username,
                 const std::string& password)
    : Session(orvex::SessionSettings::forLogin(host, rpcPort, {}, username, password)) {}

Session::Session(const std::string& host, int rpcPort)
    : Session(host, rpcPort, orvex::kDefaultUser, orvex::kDefaultPassword) {}

Session::Session(const std::vector<std::string>& nodeUrls, const std::string& username,
                 const std::string& password)
    // The host stays empty: the node URLs name the nodes.
    : Session(orvex::SessionSettings::forLogin("", orvex::kDefaultPort, nodeUrls, username,
                                               password)) {}

Session::~Session() {
    try {
        close();
    } catch (const std::exception& e) {
        log_debug(e.what());
    }
}

void Session::open() { impl_->open(); }
void Session::open(bool /*enableRPCCompression*/) { impl_->open(); }
void Session::open(bool /*enableRPCCompression*/, int /*connectionTimeoutInMs*/) { impl_->open(); }

void Session::close() { impl_->close(); }

void Session::setDatabase(const std::string& database) { impl_->setDatabase(database); }
void Session::changeDatabase(const std::string& database) { impl_->setDatabase(database); }
std::string Session::getDatabase() const { return impl_->getDatabase(); }

void Session::setSqlDialect(const std::string& dialect) { impl_->settings.sqlDialect = dialect; }

void Session::setSslConfig(const SslConfig& sslConfig) {
    if (!impl_->routes.isClosed()) {
        throw OrvexException("SSL configuration cannot be changed after the Session is opened");
    }
    sslConfig.validate();
    impl_->settings.sslConfig = sslConfig;
}

void Session::setRequestTimeoutMs(int32_t ms) {
    orvex::requireTimeoutNotNegative("requestTimeoutMs", ms);
    impl_->requestTimeoutMs->store(ms);
}

void Session::setOperationTimeoutMs(int64_t ms) {
    orvex::requireTimeoutNotNegative("operationTimeoutMs", ms);
    impl_->operationTimeoutMs->store(ms);
}

int64_t Session::getOperationTimeoutMs() const { return impl_->operationTimeoutMs->load(); }

std::string Session::getTimeZone() {
    return impl_->getDefaultSessionConnection()->getTimeZone().timeZone;
}

void Session::setTimeZone(const std::string& zoneId) {
    auto connection = impl_->getDefaultSessionConnection();
    TSSetTimeZoneReq request;
    request.sessionId = connection->getSessionId();
    request.timeZone = zoneId;
    connection->setTimeZone(request);
}
