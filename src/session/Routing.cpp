#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "connection/SessionConnection.h"
#include "connection/UrlUtils.h"
#include "model/Logging.h"
#include "session/SessionImpl.h"

namespace {

const char kNotOpen[] = "Session is not open, please invoke Session.open() first";

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t fnv1a(uint64_t hash, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

std::string describe(const TEndPoint& endPoint) {
    return "'" + endPoint.ip + "':" + std::to_string(endPoint.port);
}

// Retry settings of the connections that routing and redirects make.
constexpr int kRedirectRetries = 60;
constexpr int kTableRedirectRetries = 3;
constexpr int64_t kRetryIntervalMs = 500;
constexpr int64_t kTreeRedirectConnectTimeoutMs = 1000;

}  // namespace

uint64_t Session::Impl::TEndPointHash::hash(const TEndPoint& endPoint) {
    const uint64_t ipHash =
        fnv1a(kFnvOffsetBasis, reinterpret_cast<const unsigned char*>(endPoint.ip.data()),
              endPoint.ip.size());
    const uint32_t port = static_cast<uint32_t>(endPoint.port);
    const unsigned char portBytes[4] = {
        static_cast<unsigned char>(port), static_cast<unsigned char>(port >> 8),
        static_cast<unsigned char>(port >> 16), static_cast<unsigned char>(port >> 24)};
    return ipHash ^ fnv1a(kFnvOffsetBasis, portBytes, sizeof(portBytes));
}

size_t Session::Impl::DeviceIdHash::operator()(
    const std::shared_ptr<storage::IDeviceID>& id) const {
    if (!id) return 0;
    // Length before bytes, so that segment boundaries take part in the hash as they take
    // part in the equality.
    uint64_t hash = kFnvOffsetBasis;
    for (const std::string& segment : id->get_segments()) {
        const uint64_t length = segment.size();
        hash = fnv1a(hash, reinterpret_cast<const unsigned char*>(&length), sizeof(length));
        hash = fnv1a(hash, reinterpret_cast<const unsigned char*>(segment.data()), segment.size());
    }
    return static_cast<size_t>(hash);
}

bool Session::Impl::DeviceIdEqual::operator()(const std::shared_ptr<storage::IDeviceID>& a,
                                              const std::shared_ptr<storage::IDeviceID>& b) const {
    if (!a || !b) return a == b;
    return a->get_segments() == b->get_segments();
}

bool Session::Impl::isUsableRedirectTarget(const TEndPoint& endPoint) {
    return !endPoint.ip.empty() && endPoint.port >= 1 && endPoint.port <= 65535 &&
           !UrlUtils::isWildcardAddress(endPoint.ip);
}

Session::Impl::ConnectionPtr Session::Impl::defaultConnectionLocked() const {
    if (isClosed || !defaultSessionConnection) throw OrvexConnectionException(kNotOpen);
    return defaultSessionConnection;
}

Session::Impl::ConnectionPtr Session::Impl::getDefaultSessionConnection() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return defaultConnectionLocked();
}

// The two leader caches differ only in their key; these serve both.
template <class Cache, class Key>
Session::Impl::ConnectionPtr Session::Impl::routeLocked(const Cache& cache, const Key& key) const {
    if (enableRedirection) {
        auto cached = cache.find(key);
        if (cached != cache.end()) {
            auto registered = endPointToSessionConnection.find(cached->second);
            if (registered != endPointToSessionConnection.end()) return registered->second;
        }
    }
    return defaultConnectionLocked();
}

template <class Cache, class Key>
void Session::Impl::redirect(Cache& cache, const Key& key, const std::string& name,
                             const TEndPoint& endPoint, int retryCount, int64_t connectTimeout) {
    if (!enableRedirection) return;
    if (!isUsableRedirectTarget(endPoint)) {
        log_warn("Ignoring redirect of " + name + " to unusable node " + describe(endPoint));
        return;
    }
    std::lock_guard<std::mutex> lock(sessionMutex);
    defaultConnectionLocked();
    cache[key] = endPoint;
    if (endPointToSessionConnection.count(endPoint) != 0) return;
    try {
        connectAndRegisterLocked(endPoint, retryCount, connectTimeout);
    } catch (const std::exception& e) {
        cache.erase(key);
        throw OrvexConnectionException(e.what());
    }
}

Session::Impl::ConnectionPtr Session::Impl::getSessionConnection(const std::string& deviceId) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return routeLocked(deviceIdToEndpoint, deviceId);
}

Session::Impl::ConnectionPtr Session::Impl::getSessionConnection(
    const std::shared_ptr<storage::IDeviceID>& deviceId) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return routeLocked(tableModelDeviceIdToEndpoint, deviceId);
}

void Session::Impl::connectAndRegisterLocked(const TEndPoint& endPoint, int retryCount,
                                             int64_t connectTimeout) {
    auto connection = std::make_shared<SessionConnection>(this, endPoint, zoneId, nodesSupplier,
                                                          fetchSize, retryCount, kRetryIntervalMs,
                                                          connectTimeout, sqlDialect, database);
    endPointToSessionConnection.emplace(endPoint, std::move(connection));
}

void Session::Impl::handleRedirection(const std::string& deviceId, TEndPoint endPoint) {
    redirect(deviceIdToEndpoint, deviceId, deviceId, endPoint, kRedirectRetries,
             kTreeRedirectConnectTimeoutMs);
}

void Session::Impl::handleRedirection(const std::shared_ptr<storage::IDeviceID>& deviceId,
                                      TEndPoint endPoint) {
    if (!deviceId) return;
    redirect(tableModelDeviceIdToEndpoint, deviceId, deviceId->get_device_name(), endPoint,
             kTableRedirectRetries, connectTimeoutMs);
}

void Session::Impl::followRedirect(const std::string& deviceId, const TEndPoint& endPoint) {
    followRedirect(deviceId, endPoint, [&] { handleRedirection(deviceId, endPoint); });
}

void Session::Impl::followRedirect(const std::shared_ptr<storage::IDeviceID>& deviceId,
                                   const TEndPoint& endPoint) {
    followRedirect(deviceId ? deviceId->get_device_name() : std::string(), endPoint,
                   [&] { handleRedirection(deviceId, endPoint); });
}

void Session::Impl::followRedirect(const std::string& name, const TEndPoint& endPoint,
                                   const std::function<void()>& handle) {
    // A recommendation that names no node (a sub-status without one) is no recommendation.
    if (endPoint.ip.empty() && endPoint.port == 0) return;
    try {
        handle();
    } catch (const std::exception& e) {
        log_warn("Write of " + name + " was done, but its recommended node " + describe(endPoint) +
                 " cannot be used: " + e.what());
    }
}

bool Session::Impl::dropCachedDevice(const std::string& deviceId) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return enableRedirection && deviceIdToEndpoint.erase(deviceId) != 0;
}

bool Session::Impl::hasCachedRoute(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return enableRedirection && deviceIdToEndpoint.count(deviceId) != 0;
}

size_t Session::Impl::registeredConnectionCount() const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return endPointToSessionConnection.size();
}

void Session::Impl::removeBrokenLocked(const TEndPoint& endPoint,
                                       std::vector<ConnectionPtr>& dropped) {
    if (enableRedirection) {
        auto registered = endPointToSessionConnection.find(endPoint);
        if (registered != endPointToSessionConnection.end()) {
            dropped.push_back(std::move(registered->second));
            endPointToSessionConnection.erase(registered);
        }
    }
    const TEndPointEqual equal;
    for (auto it = deviceIdToEndpoint.begin(); it != deviceIdToEndpoint.end();) {
        it = equal(it->second, endPoint) ? deviceIdToEndpoint.erase(it) : std::next(it);
    }
    for (auto it = tableModelDeviceIdToEndpoint.begin();
         it != tableModelDeviceIdToEndpoint.end();) {
        it = equal(it->second, endPoint) ? tableModelDeviceIdToEndpoint.erase(it) : std::next(it);
    }
}

void Session::Impl::removeBrokenSessionConnection(const ConnectionPtr& connection) {
    if (!connection) return;
    const TEndPoint endPoint = connection->getEndPoint();
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(sessionMutex);
    removeBrokenLocked(endPoint, dropped);
}

void Session::Impl::onReconnected(const std::shared_ptr<SessionConnection>& connection) {
    if (!connection) return;
    const TEndPoint endPoint = connection->getEndPoint();
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(sessionMutex);
    removeBrokenLocked(endPoint, dropped);
    defaultEndPoint = endPoint;
    dropped.push_back(std::move(defaultSessionConnection));
    defaultSessionConnection = connection;
    endPointToSessionConnection.emplace(endPoint, connection);
}

Session::Impl::ConnectionPtr Session::Impl::getQuerySessionConnection() {
    std::unique_lock<std::mutex> lock(sessionMutex);
    ConnectionPtr fallback = defaultConnectionLocked();
    Optional<TEndPoint> endPoint =
        nodesSupplier ? nodesSupplier->getQueryEndPoint() : Optional<TEndPoint>();
    if (!endPoint.is_initialized() || endPointToSessionConnection.empty()) return fallback;
    const TEndPoint& node = endPoint.value();
    auto registered = endPointToSessionConnection.find(node);
    if (registered != endPointToSessionConnection.end()) return registered->second;
    try {
        connectAndRegisterLocked(node, kRedirectRetries, connectTimeoutMs);
        return endPointToSessionConnection.at(node);
    } catch (const std::exception& e) {
        log_debug(std::string("Session::Impl::getQuerySessionConnection() exception: ") + e.what());
        return fallback;
    }
}

void Session::Impl::handleQueryRedirection(TEndPoint endPoint) {
    if (!enableRedirection) return;
    if (!isUsableRedirectTarget(endPoint)) {
        log_warn("Ignoring query redirect to unusable node " + describe(endPoint));
        return;
    }
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(sessionMutex);
    defaultConnectionLocked();
    auto registered = endPointToSessionConnection.find(endPoint);
    if (registered == endPointToSessionConnection.end()) {
        try {
            connectAndRegisterLocked(endPoint, kRedirectRetries, connectTimeoutMs);
        } catch (const std::exception& e) {
            throw OrvexConnectionException(e.what());
        }
        registered = endPointToSessionConnection.find(endPoint);
    }
    dropped.push_back(std::move(defaultSessionConnection));
    defaultSessionConnection = registered->second;
}
