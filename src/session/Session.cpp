/*
 * Holds a session's state and carries out its opening and closing. Settings and the node supplier
 * sit under settingsMutex_, a leaf lock, and are copied out before use. Opening turns the node
 * URLs (or else host and rpcPort) into a node supplier, then logs a default connection in and
 * hands it to the routing table. A failed opening releases the supplier again. Closing takes the
 * connections out of the routing table, closes them outside its locks, and only then drops the
 * supplier and marks the table closed; each public Session constructor ends in the one that
 * validates settings and builds the Impl.
 */
#include <exception>
#include <new>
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
#include "rpc/ThriftFailure.h"
#include "session/SessionImpl.h"

// ---- Session::Impl: state and login settings ----

Session::Impl::Impl(orvex::SessionSettings initial)
    : redirection_(initial.enableRedirection),
      connectTimeoutMs_(initial.connectTimeoutMs),
      requestTimeoutMs_(std::make_shared<std::atomic<int32_t>>(initial.requestTimeoutMs)),
      operationTimeoutMs_(std::make_shared<std::atomic<int64_t>>(initial.operationTimeoutMs)),
      settings_(std::move(initial)),
      routes_(redirection_, settings_.database,
              [this](const TEndPoint& node, const RoutingTable::ConnectOptions& options) {
                  // Members are built in declaration order, so settings_ and settingsMutex_
                  // already exist when routes_ keeps this callback, and router_ and writes_ are
                  // built over a finished routes_.
                  return connect(node, options);
              }),
      router_(routes_, connectTimeoutMs_, [this] { return nodesSupplier(); }),
      writes_(router_, routes_, redirection_, operationTimeoutMs_) {
    // Done once at construction, so the settings copied by connect carry a concrete zone id from
    // the start.
    if (settings_.zoneId.empty()) settings_.zoneId = orvex::systemDefaultZoneId();
}
Session::Impl::~Impl() = default;

// Credentials and SSL settings are copied under the lock; the time-outs are handed over as the
// shared atomics themselves, so a later setter reaches connections that logged in before it.
ConnectionOwner::LoginSettings Session::Impl::loginSettings() const {
    LoginSettings login;
    {
        orvex::MutexLock lock(settingsMutex_);
        login.username = settings_.username;
        login.password = settings_.password;
        login.sslConfig = settings_.sslConfig;
    }
    // version_ is V_1_0, so this gives "V_1_0".
    login.version = getVersionString(version_);
    login.protocolVersion = protocolVersion_;
    login.requestTimeoutMs = requestTimeoutMs_;
    login.operationTimeoutMs = operationTimeoutMs_;
    return login;
}

void Session::Impl::setDatabase(const std::string& name) { routes_.setDatabase(name); }

std::string Session::Impl::getDatabase() const { return routes_.database(); }

void Session::Impl::onReconnected(const std::shared_ptr<SessionConnection>& connection) {
    routes_.onReconnected(connection);
}

// ---- Settings ----

orvex::SessionSettings Session::Impl::settings() const {
    orvex::MutexLock lock(settingsMutex_);
    return settings_;
}

std::shared_ptr<INodesSupplier> Session::Impl::nodesSupplier() const {
    orvex::MutexLock lock(settingsMutex_);
    return nodesSupplier_;
}

void Session::Impl::setNodesSupplier(std::shared_ptr<INodesSupplier> nodes) {
    // The old supplier is released after the lock: its last reference stops its thread.
    orvex::MutexLock lock(settingsMutex_);
    nodesSupplier_.swap(nodes);
    // Unlocked explicitly, so the old supplier, now held in `nodes`, is released with no lock of
    // the session held, whenever the parameter is destroyed.
    lock.unlock();
}

void Session::Impl::useNode(const TEndPoint& node) {
    orvex::MutexLock lock(settingsMutex_);
    settings_.host = node.ip;
    settings_.rpcPort = node.port;
}

void Session::Impl::useZoneId(const std::string& zoneId) {
    orvex::MutexLock lock(settingsMutex_);
    settings_.zoneId = zoneId;
}

void Session::Impl::setSqlDialect(const std::string& dialect) {
    orvex::MutexLock lock(settingsMutex_);
    settings_.sqlDialect = dialect;
}

void Session::Impl::setSslConfig(const SslConfig& sslConfig) {
    // A connection copies the SSL settings when it logs in, so a change is only accepted while no
    // connection exists; validation runs before the lock is taken.
    if (!routes_.isClosed()) {
        throw OrvexException("SSL configuration cannot be changed after the Session is opened");
    }
    sslConfig.validate();
    orvex::MutexLock lock(settingsMutex_);
    settings_.sslConfig = sslConfig;
}

std::string Session::Impl::getVersionString(Version::Version version) {
    switch (version) {
        case Version::V_0_13:
            return "V_0_13";
        case Version::V_1_0:
            return "V_1_0";
        // V_0_12 and any value outside the enum both give "V_0_12".
        default:
            return "V_0_12";
    }
}

// ---- Connections ----

Session::Impl::ConnectionPtr Session::Impl::connect(const TEndPoint& node,
                                                    const RoutingTable::ConnectOptions& options,
                                                    SessionConnection::FirstLogin firstLogin) {
    // Copied under the lock, used after it: the connection logs in as it is made.
    const orvex::SessionSettings settings = this->settings();
    // The retry interval is a fixed policy value; retries, connect time-out, database and deadline
    // come from `options`, and the rest from a settings copy taken just before.
    return std::make_shared<SessionConnection>(
        this, node, settings.zoneId, nodesSupplier(), settings.fetchSize, options.retryCount,
        orvex::policy::kRetryIntervalMs, options.connectTimeoutMs, settings.sqlDialect,
        options.database, options.deadline, firstLogin);
}

// ---- Opening ----

namespace {

// What follows "No valid endpoints available": the node URLs that gave no port (the first
// few), or the port 0 of a session without URLs.
std::string noValidEndpointsDetail(const std::vector<std::string>& urls, int32_t rpcPort) {
    // Example: no URLs and rpcPort 0 give ": rpcPort is 0".
    if (urls.empty()) {
        return ": rpcPort is " + std::to_string(rpcPort);
    }
    constexpr size_t kListed = 5;
    std::string text = ": no node URL gives a port (nodeUrls ";
    for (size_t i = 0; i < urls.size() && i < kListed; ++i) {
        text += (i == 0 ? "\"" : ", \"") + urls[i] + "\"";
    }
    // Example: seven portless URLs list the first five and end with " and 2 more".
    if (urls.size() > kListed) text += " and " + std::to_string(urls.size() - kListed) + " more";
    return text + "); write each as host:port, such as \"127.0.0.1:6667\"";
}

}  // namespace

void Session::Impl::initNodesSupplier(const std::vector<std::string>& urls,
                                      const orvex::CallDeadline& call) {
    const orvex::SessionSettings settings = this->settings();
    std::vector<TEndPoint> endPoints;
    std::unordered_set<std::string> seen;
    for (const std::string& url : urls) {
        try {
            TEndPoint endPoint = UrlUtils::parseTEndPointIpv4AndIpv6Url(url);
            // Port 0 marks a URL with no port; it is skipped like one that fails to parse.
            if (endPoint.port == 0) continue;
            // The key is "ip:port", so "a:6667" listed twice yields one endpoint, kept in
            // first-seen order.
            if (seen.insert(endPoint.ip + ":" + std::to_string(endPoint.port)).second) {
                endPoints.push_back(std::move(endPoint));
            }
        } catch (const std::exception&) {
            // An unusable URL is skipped like one without a port.
        }
    }
    // Neither URLs nor a host: nothing to fall back on.
    if (urls.empty() && settings.host.empty()) throw OrvexException("No available nodes");
    if (endPoints.empty()) {
        // The host and rpcPort are used only when no URL gave an endpoint; example: nodeUrls ["h"]
        // with host "h2" and rpcPort 6667 give the single endpoint h2:6667.
        if (settings.host.empty() || settings.rpcPort == 0) {
            throw OrvexException("No valid endpoints available" +
                                 noValidEndpointsDetail(urls, settings.rpcPort));
        }
        TEndPoint only;
        only.__set_ip(settings.host);
        only.__set_port(settings.rpcPort);
        endPoints.push_back(std::move(only));
    }
    // With auto fetch the supplier refreshes the node list itself on a discovery interval and its
    // first refresh ends within `call`; otherwise the list stays as parsed. Both pick nodes
    // round-robin.
    if (settings.enableAutoFetch) {
        setNodesSupplier(NodesSupplier::create(
            endPoints, settings.username, settings.password, settings.sslConfig, "",
            orvex::discovery::kBufferSize, orvex::discovery::kMaxFrameSize,
            orvex::discovery::kConnectTimeoutMs, false, getVersionString(Version::V_1_0),
            orvex::discovery::kRefreshIntervalMs, RoundRobinPolicy::select, call));
    } else {
        setNodesSupplier(
            std::make_shared<StaticNodesSupplier>(endPoints, RoundRobinPolicy::select));
    }
}

// The default connection logs in on the first listed node that accepts (see
// SessionConnection::FirstLogin::AnyListedNode for which failures pass a node over and
// which end the opening); the session then uses the node it logged in to.
void Session::Impl::initDefaultSessionConnection(const orvex::CallDeadline& call) {
    const std::vector<TEndPoint> endPoints = nodesSupplier()->getEndPointList();
    if (endPoints.empty()) {
        throw std::runtime_error(orvex::noAvailableNodeText({}));
    }
    // Until a node accepts, the first listed one is the node the session names.
    useNode(endPoints.front());
    routes_.setDefaultEndPoint(endPoints.front());
    RoutingTable::ConnectOptions options;
    options.retryCount = orvex::policy::kSessionConnectionRetries;
    options.connectTimeoutMs = connectTimeoutMs_;
    options.database = getDatabase();
    options.deadline = call;
    ConnectionPtr connection;
    try {
        connection =
            connect(endPoints.front(), options, SessionConnection::FirstLogin::AnyListedNode);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw;
    }
    // Under AnyListedNode the node that accepted may not be the first listed, so the settings and
    // default endpoint are set again to the node really used.
    const TEndPoint node = connection->getEndPoint();
    useNode(node);
    routes_.setDefaultEndPoint(node);
    // The zone the connection reports replaces the one in the settings.
    useZoneId(connection->getZoneId());
    routes_.open(std::move(connection));
}

void Session::Impl::open(const orvex::CallDeadline& call,
                         std::shared_ptr<INodesSupplier>* leftover) {
    // An open session is left as it is: a second open does nothing.
    if (!routes_.isClosed()) return;
    try {
        initNodesSupplier(settings().nodeUrls, call);
        initDefaultSessionConnection(call);
    } catch (const std::exception& e) {
        // Swapped under the lock, so nodesSupplier_ is left null and the supplier's last release
        // happens in the caller, not in this call.
        if (leftover != nullptr) {
            orvex::MutexLock lock(settingsMutex_);
            leftover->swap(nodesSupplier_);
        }
        setNodesSupplier(nullptr);
        log_debug(e.what());
        // Whatever was thrown reaches the caller as a library exception, with OrvexException as
        // the fallback type.
        orvex::rethrowAsLibraryException(std::current_exception(), std::string(),
                                         orvex::FailureRule::AsOrvexException);
    }
}

// ---- Closing ----

void Session::Impl::close(const orvex::CallDeadline& within) {
    // Taken out of the routes first, closed after: closing talks to the servers.
    std::vector<ConnectionPtr> connections;
    // false: there is nothing to close, and nothing else happens.
    if (!routes_.takeForClose(connections)) return;
    // Its destructor runs on every way out of this method, after the loop, so the supplier is
    // dropped and the table marked closed even if closing a connection throws something other than
    // std::exception.
    struct Finish {
        Impl* impl;
        ~Finish() {
            impl->setNodesSupplier(nullptr);
            impl->routes_.markClosed();
        }
    } finish{this};
    for (const ConnectionPtr& connection : connections) {
        try {
            // One connection's failure is logged and the rest are still closed.
            connection->markClosingWithSession();
            connection->close(within);
        } catch (const std::exception& e) {
            log_debug(e.what());
        }
    }
}

// ---- Session ----

namespace {

// The port of the text constructor, read as std::stoi reads it ("66x7" is 66); a text that is
// no number raises std::invalid_argument, one outside the int32 range std::out_of_range,
// each naming the argument and the text.
int portOfText(const std::string& rpcPort) {
    int32_t port = 0;
    switch (UrlUtils::readPort(rpcPort, &port)) {
        case UrlUtils::PortText::Number:
            break;
        case UrlUtils::PortText::NoDigits:
            throw std::invalid_argument("rpcPort \"" + rpcPort +
                                        "\" is not a port number: it must start with decimal "
                                        "digits, such as \"6667\"");
        case UrlUtils::PortText::OutOfRange:
            throw std::out_of_range("rpcPort \"" + rpcPort +
                                    "\" is not a port number: it lies outside the 32-bit range");
    }
    return port;
}

// Takes the settings by value and returns the changed copy, so it can sit in a delegating
// constructor's initializer.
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
    // Both checks run before the Impl exists, so invalid settings never produce a session.
    orvex::requireTimeoutsNotNegative(settings);
    impl_.reset(new Impl(std::move(settings)));
}

// The port text is turned into a number first; "6667" gives 6667, and a bad text throws before any
// session is built.
Session::Session(const std::string& host, const std::string& rpcPort, const std::string& username,
                 const std::string& password, const std::string& zoneId, int fetchSize)
    : Session(host, portOfText(rpcPort), username, password, zoneId, fetchSize) {}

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

// The port passed is the default one; it is only used when no URL yields an endpoint.
Session::Session(const std::vector<std::string>& nodeUrls, const std::string& username,
                 const std::string& password)
    // The host stays empty: the node URLs name the nodes.
    : Session(orvex::SessionSettings::forLogin("", orvex::kDefaultPort, nodeUrls, username,
                                               password)) {}

// A destructor must not throw, so a failed close is only logged.
Session::~Session() {
    try {
        close();
    } catch (const std::exception& e) {
        log_debug(e.what());
    }
}

// The caller's operation time-out bounds the whole opening, node discovery's first refresh
// and the walk of the node list alike. (A pool opens its sessions through Impl::open with
// the deadline of its own call.)
void Session::open() { impl_->open(impl_->callDeadline()); }
// The extra arguments are ignored; the opening uses the session's settings and operation time-out.
void Session::open(bool /*enableRPCCompression*/) { open(); }
void Session::open(bool /*enableRPCCompression*/, int /*connectionTimeoutInMs*/) { open(); }

void Session::close() { impl_->close(); }

void Session::setDatabase(const std::string& database) { impl_->setDatabase(database); }
// Same as setDatabase.
void Session::changeDatabase(const std::string& database) { impl_->setDatabase(database); }
std::string Session::getDatabase() const { return impl_->getDatabase(); }

void Session::setSqlDialect(const std::string& dialect) { impl_->setSqlDialect(dialect); }

void Session::setSslConfig(const SslConfig& sslConfig) { impl_->setSslConfig(sslConfig); }

// Checked here; the Impl setter stores whatever it is given, and a connection sees it at its next
// exchange.
void Session::setRequestTimeoutMs(int32_t ms) {
    orvex::requireTimeoutNotNegative("requestTimeoutMs", ms);
    impl_->setRequestTimeoutMs(ms);
}

void Session::setOperationTimeoutMs(int64_t ms) {
    orvex::requireTimeoutNotNegative("operationTimeoutMs", ms);
    impl_->setOperationTimeoutMs(ms);
}

int64_t Session::getOperationTimeoutMs() const { return impl_->operationTimeoutMs(); }

std::string Session::getTimeZone() {
    // Read from the default connection, which requires an open session.
    return impl_->router().getDefaultSessionConnection()->getTimeZone().timeZone;
}

// The request goes over the default connection under its session id; settings_.zoneId is not
// changed, so connections made later still announce the zone of the settings.
void Session::setTimeZone(const std::string& zoneId) {
    auto connection = impl_->router().getDefaultSessionConnection();
    TSSetTimeZoneReq request;
    request.sessionId = connection->getSessionId();
    request.timeZone = zoneId;
    connection->setTimeZone(request);
}
