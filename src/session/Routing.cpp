/*
 * Keeps a session's routes: a leader cache per data model mapping a device to a node, a registry
 * mapping each node to its connection, and the default connection that uncached or stale routes
 * fall back to, all under sessionMutex. A redirect records the device's node first and connects
 * afterwards, outside the mutex, so a slow login blocks no other caller. When two threads connect
 * to one node at once, one connection is kept and the spare is closed. Registration caps the
 * registry by evicting connections, and an evicted, broken or moved connection takes its cached
 * devices with it.
 */
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/SessionConnection.h"
#include "connection/UrlUtils.h"
#include "model/Logging.h"
#include "session/SessionImpl.h"

namespace {

const char kNotOpen[] = "Session is not open, please invoke Session.open() first";

// The 64-bit FNV-1a offset basis and prime.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Folds the bytes into hash, so calls can be chained to hash several pieces as one stream starting
// from kFnvOffsetBasis.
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

}  // namespace

// The ip and the port are hashed separately and combined by XOR. The port goes in as four
// little-endian bytes whatever the host order: port 6667 (0x1A0B) gives {0x0B, 0x1A, 0, 0}.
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
    // A null id hashes to 0 and, per DeviceIdEqual, equals only another null id.
    if (!id) return 0;
    // Length before bytes, so that segment boundaries take part in the hash as they take
    // part in the equality.
    uint64_t hash = kFnvOffsetBasis;
    // With the length in front, segments ["ab","c"] and ["a","bc"] feed lengths 2,1 and 1,2, so
    // they hash differently even though their bytes run together the same.
    for (const std::string& segment : id->get_segments()) {
        const uint64_t length = segment.size();
        hash = fnv1a(hash, reinterpret_cast<const unsigned char*>(&length), sizeof(length));
        hash = fnv1a(hash, reinterpret_cast<const unsigned char*>(segment.data()), segment.size());
    }
    return static_cast<size_t>(hash);
}

bool Session::Impl::DeviceIdEqual::operator()(const std::shared_ptr<storage::IDeviceID>& a,
                                              const std::shared_ptr<storage::IDeviceID>& b) const {
    // Non-null ids are equal exactly when their segment lists are, which is the same input
    // DeviceIdHash reads, so equal ids hash alike.
    if (!a || !b) return a == b;
    return a->get_segments() == b->get_segments();
}

// A node with an empty ip, a port outside 1 to 65535 or a wildcard address is rejected as a
// redirect target.
bool Session::Impl::isUsableRedirectTarget(const TEndPoint& endPoint) {
    return !endPoint.ip.empty() && endPoint.port >= 1 && endPoint.port <= 65535 &&
           !UrlUtils::isWildcardAddress(endPoint.ip);
}

// The caller must hold sessionMutex. Throws OrvexConnectionException while the session is closed
// or has no default connection, so callers also use it as a plain is-open check.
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
    // A cached node is used only while its connection is still registered. An entry without one
    // (not yet connected, or evicted) falls back to the default, and with redirection off the
    // caches are never read.
    if (settings.enableRedirection) {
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
    if (!settings.enableRedirection) return;
    if (!isUsableRedirectTarget(endPoint)) {
        log_warn("Ignoring redirect of " + name + " to unusable node " + describe(endPoint));
        return;
    }
    // Canonicalised so that different spellings of one node share a cache value and a registry
    // key.
    const TEndPoint node = UrlUtils::canonicalEndPoint(endPoint);
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        defaultConnectionLocked();
        // The route is written before its connection exists. Until the connection is registered,
        // routeLocked sends this key's writes to the default connection.
        cache[key] = node;
        if (endPointToSessionConnection.count(node) != 0) return;
    }
    try {
        // The login runs without the mutex. On failure the route is removed only if it still names
        // this node, and the error is rethrown as OrvexConnectionException.
        connectAndRegister(node, retryCount, connectTimeout);
    } catch (const std::exception& e) {
        // Only the entry this redirect wrote: another thread may have moved the key since.
        std::lock_guard<std::mutex> lock(sessionMutex);
        auto cached = cache.find(key);
        if (cached != cache.end() && TEndPointEqual()(cached->second, node)) cache.erase(cached);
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

Session::Impl::ConnectionPtr Session::Impl::connectAndRegister(const TEndPoint& node,
                                                               int retryCount,
                                                               int64_t connectTimeout) {
    std::string currentDatabase;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        defaultConnectionLocked();
        auto registered = endPointToSessionConnection.find(node);
        if (registered != endPointToSessionConnection.end()) return registered->second;
        // Copied under the lock so the new connection logs in to the database the session uses at
        // this moment.
        currentDatabase = settings.database;
    }
    // The login runs without the session mutex, so other callers of the session go on.
    auto made = std::make_shared<SessionConnection>(
        this, node, settings.zoneId, nodesSupplier, settings.fetchSize, retryCount,
        orvex::policy::kRetryIntervalMs, connectTimeout, settings.sqlDialect, currentDatabase);
    std::vector<ConnectionPtr> released;
    ConnectionPtr kept;
    bool closed;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        // The session may have closed during the login. In that case the new connection is closed
        // rather than registered, and the call throws.
        closed = isClosed;
        if (closed) {
            released.push_back(std::move(made));
        } else {
            kept = registerLocked(node, std::move(made), released);
        }
    }
    // Spare and evicted connections are closed only after the mutex is released.
    closeReleased(released);
    if (closed) throw OrvexConnectionException(kNotOpen);
    return kept;
}

Session::Impl::ConnectionPtr Session::Impl::registerLocked(const TEndPoint& node,
                                                           ConnectionPtr connection,
                                                           std::vector<ConnectionPtr>& released) {
    // If another thread registered this node first, its connection is returned and the new one is
    // released, so racing callers end up sharing one.
    auto inserted = endPointToSessionConnection.emplace(node, connection);
    if (!inserted.second) {
        released.push_back(std::move(connection));
        return inserted.first->second;
    }
    // Evict any connection but the default one and the new one; its routes go with it.
    while (endPointToSessionConnection.size() > maxRegisteredConnections) {
        auto victim = endPointToSessionConnection.begin();
        while (victim != endPointToSessionConnection.end() &&
               (victim->second == defaultSessionConnection || victim->second == connection)) {
            ++victim;
        }
        if (victim == endPointToSessionConnection.end()) break;
        const TEndPoint evicted = victim->first;
        released.push_back(std::move(victim->second));
        endPointToSessionConnection.erase(victim);
        // The entry is already erased, so this only clears the device caches that named the
        // evicted node.
        removeBrokenLocked(evicted, released);
    }
    return connection;
}

// A failed close is logged and skipped, so the rest of the list is still closed.
void Session::Impl::closeReleased(std::vector<ConnectionPtr>& released) {
    for (ConnectionPtr& connection : released) {
        if (!connection) continue;
        try {
            connection->close();
        } catch (const std::exception& e) {
            log_debug(e.what());
        }
        connection.reset();
    }
    released.clear();
}

void Session::Impl::handleRedirection(const std::string& deviceId, TEndPoint endPoint) {
    // Tree-model redirects connect with the redirect-specific retry count and connect timeout.
    redirect(deviceIdToEndpoint, deviceId, deviceId, endPoint,
             orvex::policy::kRedirectConnectionRetries, orvex::policy::kRedirectConnectTimeoutMs);
}

void Session::Impl::handleRedirection(const std::shared_ptr<storage::IDeviceID>& deviceId,
                                      TEndPoint endPoint) {
    if (!deviceId) return;
    // Table-model redirects use the session's normal retry count and its configured connect
    // timeout.
    redirect(tableModelDeviceIdToEndpoint, deviceId, deviceId->get_device_name(), endPoint,
             orvex::policy::kSessionConnectionRetries, settings.connectTimeoutMs);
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
    // The write this recommendation came with has already succeeded, so a node that cannot be used
    // is only logged and never fails the write.
    try {
        handle();
    } catch (const std::exception& e) {
        log_warn("Write of " + name + " was done, but its recommended node " + describe(endPoint) +
                 " cannot be used: " + e.what());
    }
}

// True only when redirection is on and a cached route was actually removed.
bool Session::Impl::dropCachedDevice(const std::string& deviceId) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return settings.enableRedirection && deviceIdToEndpoint.erase(deviceId) != 0;
}

bool Session::Impl::hasCachedRoute(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return settings.enableRedirection && deviceIdToEndpoint.count(deviceId) != 0;
}

size_t Session::Impl::registeredConnectionCount() const {
    std::lock_guard<std::mutex> lock(sessionMutex);
    return endPointToSessionConnection.size();
}

void Session::Impl::removeBrokenLocked(const TEndPoint& endPoint,
                                       std::vector<ConnectionPtr>& dropped) {
    // The registry entry goes only with redirection on, but device routes to the node are purged
    // either way. The default connection pointer is untouched, so the affected devices fall back
    // to it.
    if (settings.enableRedirection) {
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
    const TEndPoint endPoint = UrlUtils::canonicalEndPoint(connection->getEndPoint());
    // dropped is declared before the lock_guard, so it is destroyed after the mutex is released
    // and the last references to removed connections go outside it.
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(sessionMutex);
    removeBrokenLocked(endPoint, dropped);
}

void Session::Impl::onReconnected(const std::shared_ptr<SessionConnection>& connection) {
    if (!connection) return;
    const TEndPoint endPoint = UrlUtils::canonicalEndPoint(connection->getEndPoint());
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(sessionMutex);
    // The node the connection left is no route any more: its entry and the devices cached
    // on it go, so that their writes take the default connection until a new redirect.
    std::vector<TEndPoint> left;
    for (const auto& entry : endPointToSessionConnection) {
        // Any other key this connection is still registered under names a node it has left, so
        // that entry and its cached routes are removed.
        if (entry.second == connection && !TEndPointEqual()(entry.first, endPoint)) {
            left.push_back(entry.first);
        }
    }
    for (const TEndPoint& old : left) {
        dropped.push_back(std::move(endPointToSessionConnection.at(old)));
        endPointToSessionConnection.erase(old);
        removeBrokenLocked(old, dropped);
    }
    // Routes cached on the new node are also cleared, so those devices take the default
    // connection, which is now this one, until they are redirected again.
    removeBrokenLocked(endPoint, dropped);
    defaultEndPoint = endPoint;
    dropped.push_back(std::move(defaultSessionConnection));
    defaultSessionConnection = connection;
    endPointToSessionConnection.emplace(endPoint, connection);
}

Session::Impl::ConnectionPtr Session::Impl::getQuerySessionConnection() {
    ConnectionPtr fallback;
    TEndPoint node;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        fallback = defaultConnectionLocked();
        Optional<TEndPoint> endPoint =
            nodesSupplier ? nodesSupplier->getQueryEndPoint() : Optional<TEndPoint>();
        // With no query node from the supplier, or no registered connection at all, the default
        // connection serves the query.
        if (!endPoint.is_initialized() || endPointToSessionConnection.empty()) return fallback;
        node = UrlUtils::canonicalEndPoint(endPoint.value());
        auto registered = endPointToSessionConnection.find(node);
        if (registered != endPointToSessionConnection.end()) return registered->second;
    }
    try {
        return connectAndRegister(node, orvex::policy::kRedirectConnectionRetries,
                                  settings.connectTimeoutMs);
    } catch (const std::exception& e) {
        log_debug(std::string("Session::Impl::getQuerySessionConnection() exception: ") + e.what());
        // A failed connect is only logged. The query then runs on the default connection, and this
        // call still throws if the session has closed meanwhile.
        return getDefaultSessionConnection();
    }
}

void Session::Impl::handleQueryRedirection(TEndPoint endPoint) {
    if (!settings.enableRedirection) return;
    if (!isUsableRedirectTarget(endPoint)) {
        log_warn("Ignoring query redirect to unusable node " + describe(endPoint));
        return;
    }
    ConnectionPtr target;
    try {
        target = connectAndRegister(UrlUtils::canonicalEndPoint(endPoint),
                                    orvex::policy::kRedirectConnectionRetries,
                                    settings.connectTimeoutMs);
    } catch (const OrvexConnectionException&) {
        throw;
    } catch (const std::exception& e) {
        // Any other failure of the connect is turned into OrvexConnectionException.
        throw OrvexConnectionException(e.what());
    }
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    std::lock_guard<std::mutex> lock(sessionMutex);
    defaultConnectionLocked();
    // The old default leaves only the default slot. Its registry entry holds its own reference, so
    // routes cached on it stay usable, and the moved pointer is released after unlocking.
    dropped.push_back(std::move(defaultSessionConnection));
    defaultSessionConnection = std::move(target);
}
