#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "connection/NodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "connection/SessionConnection.h"
#include "connection/StaticNodesSupplier.h"
#include "connection/UrlUtils.h"
#include "connection/ZoneId.h"
#include "model/Logging.h"
#include "session/SessionImpl.h"

namespace {

constexpr int kDefaultConnectionRetries = 3;
constexpr int64_t kRetryIntervalMs = 500;

// Settings of the supplier's own discovery connection.
constexpr int kSupplierBufferSize = 4096;
constexpr int kSupplierMaxFrameSize = 1048576;
constexpr int kSupplierConnectTimeoutMs = 1000;
constexpr int64_t kSupplierRefreshIntervalMs = 60000;

}  // namespace

// ---- Session::Impl: state and login settings ----

Session::Impl::Impl() = default;
Session::Impl::~Impl() = default;

ConnectionOwner::LoginSettings Session::Impl::loginSettings() const {
    LoginSettings settings;
    settings.username = username;
    settings.password = password;
    settings.version = getVersionString(version);
    settings.protocolVersion = protocolVersion;
    settings.sslConfig = sslConfig;
    return settings;
}

void Session::Impl::setDatabase(const std::string& name) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    database = name;
}

std::string Session::Impl::getDatabase() const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return database;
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
    if (zoneId.empty()) zoneId = orvex::systemDefaultZoneId();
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
    if (urls.empty() && host.empty()) throw OrvexException("No available nodes");
    if (endPoints.empty()) {
        if (host.empty() || rpcPort == 0) throw OrvexException("No valid endpoints available");
        TEndPoint only;
        only.__set_ip(host);
        only.__set_port(rpcPort);
        endPoints.push_back(std::move(only));
    }
    if (enableAutoFetch) {
        nodesSupplier = NodesSupplier::create(
            endPoints, username, password, sslConfig, "", kSupplierBufferSize,
            kSupplierMaxFrameSize, kSupplierConnectTimeoutMs, false,
            getVersionString(Version::V_1_0), kSupplierRefreshIntervalMs, RoundRobinPolicy::select);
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
        host = endPoint.ip;
        rpcPort = endPoint.port;
        {
            std::lock_guard<std::mutex> lock(sessionMutex);
            defaultEndPoint = endPoint;
        }
        try {
            // The login runs without the session mutex: nothing else uses this session
            // while it opens.
            auto connection = std::make_shared<SessionConnection>(
                this, endPoint, zoneId, nodesSupplier, fetchSize, kDefaultConnectionRetries,
                kRetryIntervalMs, connectTimeoutMs, sqlDialect, db);
            std::lock_guard<std::mutex> lock(sessionMutex);
            defaultSessionConnection = std::move(connection);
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
        message += " The last node tried, " + host + ":" + std::to_string(rpcPort) +
                   ", failed: " + lastFailure;
    }
    throw std::runtime_error(message);
}

void Session::Impl::open() {
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        if (!isClosed) return;
    }
    try {
        initNodesSupplier(nodeUrls);
        initDefaultSessionConnection();
    } catch (const std::exception& e) {
        nodesSupplier.reset();
        log_debug(e.what());
        throw OrvexException(e.what());
    }
    std::lock_guard<std::mutex> lock(sessionMutex);
    zoneId = defaultSessionConnection->getZoneId();
    if (enableRedirection) {
        endPointToSessionConnection.emplace(defaultEndPoint, defaultSessionConnection);
    }
    isClosed = false;
}

// ---- Closing ----

void Session::Impl::close() {
    // Taken out under the mutex, closed after it: closing talks to the servers.
    Registry registry;
    ConnectionPtr defaultConnection;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        if (isClosed) return;
        registry.swap(endPointToSessionConnection);
        defaultConnection = std::move(defaultSessionConnection);
    }
    struct Finish {
        Impl* impl;
        ~Finish() {
            impl->nodesSupplier.reset();
            std::lock_guard<std::mutex> lock(impl->sessionMutex);
            impl->isClosed = true;
        }
    } finish{this};

    // Each distinct connection once: the default connection is usually registered too.
    std::vector<ConnectionPtr> connections;
    std::set<SessionConnection*> closed;
    for (auto& entry : registry) {
        if (entry.second && closed.insert(entry.second.get()).second) {
            connections.push_back(entry.second);
        }
    }
    if (defaultConnection && closed.insert(defaultConnection.get()).second) {
        connections.push_back(defaultConnection);
    }
    for (const ConnectionPtr& connection : connections) {
        try {
            connection->close();
        } catch (const std::exception& e) {
            log_debug(e.what());
        }
    }
}

// ---- Session ----

Session::Session(const std::string& host, const std::string& rpcPort, const std::string& username,
                 const std::string& password, const std::string& zoneId, int fetchSize)
    : Session(host, std::stoi(rpcPort), username, password, zoneId, fetchSize) {}

Session::Session(const std::string& host, int rpcPort, const std::string& username,
                 const std::string& password, const std::string& zoneId, int fetchSize)
    : impl_(new Impl()) {
    impl_->host = host;
    impl_->rpcPort = rpcPort;
    impl_->username = username;
    impl_->password = password;
    impl_->zoneId = zoneId;
    impl_->fetchSize = fetchSize;
    impl_->version = Version::V_1_0;
    impl_->initZoneId();
}

Session::Session(const std::string& host, int rpcPort, const std::string& username,
                 const std::string& password)
    : Session(host, rpcPort, username, password, "", orvex::kDefaultFetchSize) {}

Session::Session(const std::string& host, int rpcPort)
    : Session(host, rpcPort, orvex::kDefaultUser, orvex::kDefaultPassword) {}

Session::Session(const std::vector<std::string>& nodeUrls, const std::string& username,
                 const std::string& password)
    : impl_(new Impl()) {
    impl_->nodeUrls = nodeUrls;
    impl_->username = username;
    impl_->password = password;
    impl_->version = Version::V_1_0;
    impl_->initZoneId();
}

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

void Session::setSqlDialect(const std::string& dialect) { impl_->sqlDialect = dialect; }

void Session::setSslConfig(const SslConfig& sslConfig) {
    {
        std::lock_guard<std::mutex> lock(impl_->sessionMutex);
        if (!impl_->isClosed) {
            throw OrvexException("SSL configuration cannot be changed after the Session is opened");
        }
    }
    sslConfig.validate();
    impl_->sslConfig = sslConfig;
}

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
