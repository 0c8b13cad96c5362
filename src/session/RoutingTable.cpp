/*
 * Decides which connection each session request uses and keeps the state behind that under one
 * mutex. open() installs the default connection; redirect() caches a device's leader and connects
 * through connectAndRegister(), which runs the connector outside the mutex, then registers the
 * result and evicts beyond the bound; route() and queryConnection() read those tables.
 * removeBroken(), onReconnected(), eviction and a failed redirect strip a node's registry entry
 * and every cache entry naming it, and a failed node is backed off in unreachableUntil.
 * Connections leaving the tables are collected in vectors and closed or released only once the
 * mutex is free; takeForClose() comes before markClosed().
 */
#include "session/RoutingTable.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection/ConnectionPolicy.h"
#include "connection/INodesSupplier.h"
#include "connection/SessionConnection.h"
#include "connection/UrlUtils.h"
#include "model/Logging.h"
#include "rpc/ThriftFailure.h"

namespace {

// Message of every not-open exception, raised by defaultLocked() and by connectAndRegister() when
// the session closed while a connect was running.
const char kNotOpen[] = "Session is not open, please invoke Session.open() first";

// The standard 64-bit FNV-1a offset basis and prime; every hash below starts from the basis.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Folds `count` bytes into `hash` and returns it, so calls can be chained to hash several pieces
// as one stream; with count 0 the hash comes back unchanged.
uint64_t fnv1a(uint64_t hash, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

}  // namespace

// ---- Keys ----

uint64_t RoutingTable::TEndPointHash::hash(const TEndPoint& endPoint) {
    // Hashes the ip text byte for byte, so two spellings of one host are different keys; the
    // redirect, query and failure paths canonicalize endpoints before using them as keys.
    const uint64_t ipHash =
        fnv1a(kFnvOffsetBasis, reinterpret_cast<const unsigned char*>(endPoint.ip.data()),
              endPoint.ip.size());
    // Made unsigned so the right shifts below work on an unsigned value.
    const uint32_t port = static_cast<uint32_t>(endPoint.port);
    // Bytes are spelled out least significant first, so the result does not depend on the host's
    // byte order; e.g. port 6667 (0x1A0B) gives 0x0B, 0x1A, 0, 0.
    const unsigned char portBytes[4] = {
        static_cast<unsigned char>(port), static_cast<unsigned char>(port >> 8),
        static_cast<unsigned char>(port >> 16), static_cast<unsigned char>(port >> 24)};
    // XOR of two separate FNV-1a results; equal endpoints give equal hashes, and TEndPointEqual
    // settles collisions in the maps.
    return ipHash ^ fnv1a(kFnvOffsetBasis, portBytes, sizeof(portBytes));
}

size_t RoutingTable::DeviceIdHash::operator()(const std::shared_ptr<storage::IDeviceID>& id) const {
    // A null pointer hashes to 0; DeviceIdEqual treats two nulls as equal, so null keys stay
    // consistent between hash and equality.
    if (!id) return 0;
    // Length before bytes, so that segment boundaries take part in the hash as they take
    // part in the equality.
    uint64_t hash = kFnvOffsetBasis;
    // Example: segments {"ab","c"} and {"a","bc"} feed the same bytes "abc" but lengths 2,1
    // against 1,2, so they hash apart just as get_segments() equality tells them apart.
    for (const std::string& segment : id->get_segments()) {
        const uint64_t length = segment.size();
        hash = fnv1a(hash, reinterpret_cast<const unsigned char*>(&length), sizeof(length));
        hash = fnv1a(hash, reinterpret_cast<const unsigned char*>(segment.data()), segment.size());
    }
    return static_cast<size_t>(hash);
}

bool RoutingTable::DeviceIdEqual::operator()(const std::shared_ptr<storage::IDeviceID>& a,
                                             const std::shared_ptr<storage::IDeviceID>& b) const {
    // Two nulls are equal and a null never equals a non-null; otherwise content decides, so
    // distinct objects with the same segments match.
    if (!a || !b) return a == b;
    return a->get_segments() == b->get_segments();
}

std::string RoutingTable::describe(const TEndPoint& endPoint) {
    // e.g. ip "node1" and port 6667 give 'node1':6667.
    return "'" + endPoint.ip + "':" + std::to_string(endPoint.port);
}

bool RoutingTable::isUsableRedirectTarget(const TEndPoint& endPoint) {
    // Rejects an empty host, a port outside 1..65535 such as 0 or 70000, and wildcard addresses;
    // redirectIn() and queryRedirect() log such a target and ignore it instead of connecting.
    return !endPoint.ip.empty() && endPoint.port >= 1 && endPoint.port <= 65535 &&
           !UrlUtils::isWildcardAddress(endPoint.ip);
}

RoutingTable::RoutingTable(bool redirection, std::string database, Connector connector, Clock clock)
    : redirection_(redirection) {
    // The fields are annotated as guarded by sessionMutex, so they are written under it even
    // though no other thread can see the object yet.
    orvex::MutexLock lock(sessionMutex);
    state_.database = std::move(database);
    connector_ = std::move(connector);
    clock_ = std::move(clock);
}

RoutingTable::~RoutingTable() = default;

// ---- Opening and closing ----

bool RoutingTable::isClosed() const {
    orvex::MutexLock lock(sessionMutex);
    return state_.isClosed;
}

void RoutingTable::setDefaultEndPoint(const TEndPoint& endPoint) {
    orvex::MutexLock lock(sessionMutex);
    state_.defaultEndPoint = endPoint;
}

void RoutingTable::open(ConnectionPtr connection) {
    // Declared before the lock so it is destroyed after it: if this holds the old default
    // connection's last reference, that reference is dropped with the mutex free.
    ConnectionPtr previous;  // released after the mutex
    orvex::MutexLock lock(sessionMutex);
    previous = std::move(state_.defaultSessionConnection);
    state_.defaultSessionConnection = std::move(connection);
    // Registering under the default endpoint lets redirects naming that node reuse the default
    // connection instead of opening a second one; emplace leaves any entry already under that
    // endpoint as it is.
    if (redirection_) {
        state_.endPointToSessionConnection.emplace(state_.defaultEndPoint,
                                                   state_.defaultSessionConnection);
    }
    state_.isClosed = false;
}

bool RoutingTable::takeForClose(std::vector<ConnectionPtr>& connections) {
    // The tables are swapped and moved out under the mutex and deduplicated outside it; what stays
    // behind is an empty registry and a null default connection.
    Registry registry;
    ConnectionPtr defaultConnection;
    {
        orvex::MutexLock lock(sessionMutex);
        // Returns false once markClosed() has run, leaving `connections` as it was.
        if (state_.isClosed) return false;
        registry.swap(state_.endPointToSessionConnection);
        defaultConnection = std::move(state_.defaultSessionConnection);
    }
    // Each distinct connection once: the default connection is usually registered too.
    std::set<SessionConnection*> seen;
    for (auto& entry : registry) {
        // Deduplicated by raw pointer with null entries skipped; e.g. a registry {A: c1, B: c1}
        // plus default c1 yields c1 once.
        if (entry.second && seen.insert(entry.second.get()).second) {
            connections.push_back(std::move(entry.second));
        }
    }
    if (defaultConnection && seen.insert(defaultConnection.get()).second) {
        connections.push_back(std::move(defaultConnection));
    }
    return true;
}

void RoutingTable::markClosed() {
    orvex::MutexLock lock(sessionMutex);
    state_.isClosed = true;
}

// ---- Routes ----

RoutingTable::ConnectionPtr RoutingTable::defaultLocked() const {
    // Two checks: isClosed catches a session never opened or already marked closed, and the null
    // default catches one emptied by takeForClose() but not yet marked closed.
    if (state_.isClosed || !state_.defaultSessionConnection) {
        throw OrvexConnectionException(kNotOpen);
    }
    // Returned by copy under the mutex, so the caller holds its own reference even if the default
    // is replaced right after.
    return state_.defaultSessionConnection;
}

RoutingTable::ConnectionPtr RoutingTable::defaultConnection() const {
    orvex::MutexLock lock(sessionMutex);
    return defaultLocked();
}

// The two leader caches differ only in their key; these serve both.
template <class Cache, class Key>
RoutingTable::ConnectionPtr RoutingTable::routeLocked(const Cache& cache, const Key& key) const {
    // With redirection off the caches are not consulted. A cached leader whose node has no
    // registered connection (evicted, broken or still connecting) also falls back to the default,
    // and its cache entry is left in place.
    if (redirection_) {
        auto cached = cache.find(key);
        if (cached != cache.end()) {
            auto registered = state_.endPointToSessionConnection.find(cached->second);
            if (registered != state_.endPointToSessionConnection.end()) return registered->second;
        }
    }
    return defaultLocked();
}

RoutingTable::ConnectionPtr RoutingTable::route(const std::string& deviceId) const {
    orvex::MutexLock lock(sessionMutex);
    return routeLocked(state_.deviceIdToEndpoint, deviceId);
}

RoutingTable::ConnectionPtr RoutingTable::route(
    const std::shared_ptr<storage::IDeviceID>& deviceId) const {
    orvex::MutexLock lock(sessionMutex);
    return routeLocked(state_.tableModelDeviceIdToEndpoint, deviceId);
}

std::vector<RoutingTable::ConnectionPtr> RoutingTable::connections() const {
    std::vector<ConnectionPtr> all;
    orvex::MutexLock lock(sessionMutex);
    // The default connection is usually also registered, so it can appear twice in the result.
    if (state_.defaultSessionConnection) all.push_back(state_.defaultSessionConnection);
    for (const auto& entry : state_.endPointToSessionConnection) all.push_back(entry.second);
    return all;
}

size_t RoutingTable::registeredConnectionCount() const {
    orvex::MutexLock lock(sessionMutex);
    return state_.endPointToSessionConnection.size();
}

bool RoutingTable::hasTableLeaders() const {
    orvex::MutexLock lock(sessionMutex);
    return !state_.tableModelDeviceIdToEndpoint.empty();
}

// ---- Redirects ----

template <class Cache, class Key>
void RoutingTable::redirectIn(Cache State::*cache, const Key& key, const std::string& name,
                              const TEndPoint& endPoint, const ConnectOptions& options) {
    // Checks run in this order: redirection off, unusable target (logged), session not open, node
    // already registered, node recently unreachable; only after all of them does a connect start.
    if (!redirection_) return;
    if (!isUsableRedirectTarget(endPoint)) {
        log_warn("Ignoring redirect of " + name + " to unusable node " + describe(endPoint));
        return;
    }
    // Canonicalized once so the registry, the caches and unreachableUntil all use the same key for
    // this node.
    const TEndPoint node = UrlUtils::canonicalEndPoint(endPoint);
    {
        orvex::MutexLock lock(sessionMutex);
        // Called only for its throw: a redirect on a session that is not open raises before any
        // table changes.
        defaultLocked();
        Cache& leaders = state_.*cache;
        // Node already registered: only the cache is written and no connection is made.
        if (state_.endPointToSessionConnection.count(node) != 0) {
            leaders[key] = node;
            return;
        }
        auto unreachable = state_.unreachableUntil.find(node);
        if (unreachable != state_.unreachableUntil.end()) {
            // Still within the back-off: the device's old entry goes so it routes to the default
            // connection, and SkippedNode tells the caller why. E.g. a failure at T stores T +
            // kUnreachableLeaderRetryMs; a redirect before then is skipped, one at or after it
            // erases the entry and tries again.
            if (clock_() < unreachable->second) {
                leaders.erase(key);
                throw SkippedNode("Node " + describe(node) +
                                  " failed to connect a short while ago; " + name +
                                  " stays on the default connection");
            }
            state_.unreachableUntil.erase(unreachable);
        }
        // Cached before the connect; until registration route() finds no registered connection for
        // the node and keeps using the default one.
        leaders[key] = node;
    }
    try {
        // Runs outside the mutex and returns the existing connection if another thread registered
        // the node meanwhile.
        connectAndRegister(node, options);
    } catch (const std::exception&) {
        // Only the entry this redirect wrote: another thread may have moved the key since.
        orvex::MutexLock lock(sessionMutex);
        Cache& leaders = state_.*cache;
        auto cached = leaders.find(key);
        if (cached != leaders.end() && TEndPointEqual()(cached->second, node)) {
            leaders.erase(cached);
        }
        // Expired back-offs are pruned only here, on a failure, before this node gets a fresh
        // deadline of now + kUnreachableLeaderRetryMs.
        const auto now = clock_();
        for (auto it = state_.unreachableUntil.begin(); it != state_.unreachableUntil.end();) {
            it = it->second <= now ? state_.unreachableUntil.erase(it) : std::next(it);
        }
        state_.unreachableUntil[node] =
            now + std::chrono::milliseconds(orvex::policy::kUnreachableLeaderRetryMs);
        // Whatever the connector raised goes out through rethrowAsLibraryException with the
        // AsConnectionException rule.
        orvex::rethrowAsLibraryException(std::current_exception(), std::string(),
                                         orvex::FailureRule::AsConnectionException);
    }
}

void RoutingTable::redirect(const std::string& deviceId, const TEndPoint& node,
                            const ConnectOptions& options) {
    // The device id serves both as the tree cache key and as the name in log and error text.
    redirectIn(&State::deviceIdToEndpoint, deviceId, deviceId, node, options);
}

void RoutingTable::redirect(const std::shared_ptr<storage::IDeviceID>& deviceId,
                            const TEndPoint& node, const ConnectOptions& options) {
    // A null device id has nothing to route and is ignored.
    if (!deviceId) return;
    // The device name is used only in messages; the key is the shared pointer, compared by
    // content.
    redirectIn(&State::tableModelDeviceIdToEndpoint, deviceId, deviceId->get_device_name(), node,
               options);
}

// `options` is taken by value because its database is overwritten with the session's current one
// before the connect.
RoutingTable::ConnectionPtr RoutingTable::connectAndRegister(const TEndPoint& node,
                                                             ConnectOptions options) {
    Connector connector;
    {
        orvex::MutexLock lock(sessionMutex);
        defaultLocked();
        auto registered = state_.endPointToSessionConnection.find(node);
        // Also catches a node registered by another thread between the caller's own check and this
        // one.
        if (registered != state_.endPointToSessionConnection.end()) return registered->second;
        options.database = state_.database;
        // Copied under the mutex, so a concurrent setConnectorForTesting() cannot change the
        // connector while the copy runs outside it.
        connector = connector_;
    }
    // The login runs without the mutex, so other callers of the session go on.
    ConnectionPtr made = connector(node, options);
    std::vector<ConnectionPtr> released;
    ConnectionPtr kept;
    bool closed;
    {
        orvex::MutexLock lock(sessionMutex);
        // The session may have closed while the login ran: then the new connection is closed
        // instead of registered and the caller gets the not-open exception.
        closed = state_.isClosed;
        if (closed) {
            released.push_back(std::move(made));
        } else {
            kept = registerLocked(node, std::move(made), released);
        }
    }
    // Closing happens after the mutex is released and covers a lost race, evicted connections and
    // the closed case alike.
    closeReleased(released);
    if (closed) throw OrvexConnectionException(kNotOpen);
    return kept;
}

RoutingTable::ConnectionPtr RoutingTable::registerLocked(const TEndPoint& node,
                                                         ConnectionPtr connection,
                                                         std::vector<ConnectionPtr>& released) {
    Registry& registry = state_.endPointToSessionConnection;
    // emplace keeps the first registration: a connection from the thread that lost the race goes
    // to `released` and the winner's is returned.
    auto inserted = registry.emplace(node, connection);
    if (!inserted.second) {
        released.push_back(std::move(connection));
        return inserted.first->second;
    }
    // A successful connection clears the node's back-off entry.
    state_.unreachableUntil.erase(node);
    // Evict any connection but the default one and the new one; its routes go with it.
    while (registry.size() > state_.maxRegisteredConnections) {
        auto victim = registry.begin();
        while (victim != registry.end() && (victim->second == state_.defaultSessionConnection ||
                                            victim->second == connection)) {
            ++victim;
        }
        // Only the default and the new connection remain, so the bound cannot be met and the loop
        // stops instead of spinning.
        if (victim == registry.end()) break;
        const TEndPoint evicted = victim->first;
        released.push_back(std::move(victim->second));
        registry.erase(victim);
        // The registry entry is already gone, so this only purges cache entries naming the evicted
        // node, sending those devices to the default connection.
        removeBrokenLocked(evicted, released);
    }
    return connection;
}

void RoutingTable::closeReleased(std::vector<ConnectionPtr>& released) {
    for (ConnectionPtr& connection : released) {
        // Null entries are skipped.
        if (!connection) continue;
        try {
            connection->close();
        } catch (const std::exception& e) {
            log_debug(e.what());
        }
        connection.reset();
    }
    // The vector is left empty with its references dropped.
    released.clear();
}

RoutingTable::ConnectionPtr RoutingTable::queryConnection(INodesSupplier* supplier,
                                                          const ConnectOptions& options) {
    TEndPoint node;
    {
        orvex::MutexLock lock(sessionMutex);
        // Taken first so a session that is not open raises before the supplier is asked.
        ConnectionPtr fallback = defaultLocked();
        // The supplier's lock comes after this one.
        Optional<TEndPoint> endPoint =
            supplier ? supplier->getQueryEndPoint() : Optional<TEndPoint>();
        // With no node from the supplier or an empty registry, queries use the default connection
        // and nothing is connected.
        if (!endPoint.is_initialized() || state_.endPointToSessionConnection.empty()) {
            return fallback;
        }
        node = UrlUtils::canonicalEndPoint(endPoint.value());
        auto registered = state_.endPointToSessionConnection.find(node);
        if (registered != state_.endPointToSessionConnection.end()) return registered->second;
    }
    // Called after the block ends because connectAndRegister takes the mutex itself.
    return connectAndRegister(node, options);
}

void RoutingTable::queryRedirect(const TEndPoint& node, const ConnectOptions& options) {
    if (!redirection_) return;
    if (!isUsableRedirectTarget(node)) {
        log_warn("Ignoring query redirect to unusable node " + describe(node));
        return;
    }
    ConnectionPtr target;
    try {
        // Connects or finds the node outside the mutex; a failure is rethrown as a library
        // connection exception and leaves the default connection unchanged.
        target = connectAndRegister(UrlUtils::canonicalEndPoint(node), options);
    } catch (const std::exception&) {
        orvex::rethrowAsLibraryException(std::current_exception(), std::string(),
                                         orvex::FailureRule::AsConnectionException);
    }
    ConnectionPtr previous;  // released after the mutex
    orvex::MutexLock lock(sessionMutex);
    // Raises if the session closed during the connect, and then the default is not replaced.
    defaultLocked();
    // Only the default connection changes while defaultEndPoint keeps its value; `previous` is
    // declared before the lock, so the old default is released after it, as in open().
    previous = std::move(state_.defaultSessionConnection);
    state_.defaultSessionConnection = std::move(target);
}

// ---- Failures ----

bool RoutingTable::dropCachedDevice(const std::string& deviceId) {
    orvex::MutexLock lock(sessionMutex);
    // With redirection off nothing is erased and the result is false; only the tree-model cache is
    // touched.
    return redirection_ && state_.deviceIdToEndpoint.erase(deviceId) != 0;
}

void RoutingTable::removeBrokenLocked(const TEndPoint& endPoint,
                                      std::vector<ConnectionPtr>& dropped) {
    Registry& registry = state_.endPointToSessionConnection;
    // With redirection off the registry is left as is; the leader caches are purged either way.
    if (redirection_) {
        auto registered = registry.find(endPoint);
        if (registered != registry.end()) {
            dropped.push_back(std::move(registered->second));
            registry.erase(registered);
        }
    }
    const TEndPointEqual equal;
    TreeLeaderCache& tree = state_.deviceIdToEndpoint;
    for (auto it = tree.begin(); it != tree.end();) {
        // Linear scans: every device whose cached leader is this endpoint goes, so its next route
        // takes the default connection.
        it = equal(it->second, endPoint) ? tree.erase(it) : std::next(it);
    }
    TableLeaderCache& table = state_.tableModelDeviceIdToEndpoint;
    for (auto it = table.begin(); it != table.end();) {
        it = equal(it->second, endPoint) ? table.erase(it) : std::next(it);
    }
}

void RoutingTable::removeBroken(const ConnectionPtr& connection) {
    if (!connection) return;
    // Canonicalized so it matches the keys that redirects registered under.
    const TEndPoint endPoint = UrlUtils::canonicalEndPoint(connection->getEndPoint());
    // Declared before the lock, so whatever is dropped is released after the mutex.
    std::vector<ConnectionPtr> dropped;  // released after the mutex
    orvex::MutexLock lock(sessionMutex);
    removeBrokenLocked(endPoint, dropped);
}

void RoutingTable::onReconnected(const ConnectionPtr& connection) {
    if (!connection) return;
    const TEndPoint endPoint = UrlUtils::canonicalEndPoint(connection->getEndPoint());
    std::vector<ConnectionPtr> dropped;
    {
        orvex::MutexLock lock(sessionMutex);
        Registry& registry = state_.endPointToSessionConnection;
        // The node the connection left is no route any more: its entry and the devices cached
        // on it go, so that their writes take the default connection until a new redirect.
        std::vector<TEndPoint> left;
        for (const auto& entry : registry) {
            // A connection found under an endpoint other than its current one is registered at the
            // node it left; e.g. one registered under A that reconnected to B has A collected
            // here.
            if (entry.second == connection && !TEndPointEqual()(entry.first, endPoint)) {
                left.push_back(entry.first);
            }
        }
        for (const TEndPoint& old : left) {
            dropped.push_back(std::move(registry.at(old)));
            registry.erase(old);
            removeBrokenLocked(old, dropped);
        }
        // Entries naming the new endpoint go too; with redirection on this also drops any other
        // connection registered under it, so the emplace below stores this one.
        removeBrokenLocked(endPoint, dropped);
        state_.defaultEndPoint = endPoint;
        // The old default joins `dropped`; if it is `connection` itself, this releases just one
        // extra reference.
        dropped.push_back(std::move(state_.defaultSessionConnection));
        state_.defaultSessionConnection = connection;
        registry.emplace(endPoint, connection);
    }
    // Called under the reconnecting connection's call lock: released after it.
    SessionConnection::releaseAfterCall(std::move(dropped));
}

// ---- Database ----

void RoutingTable::setDatabase(const std::string& name) {
    orvex::MutexLock lock(sessionMutex);
    // Read by connectAndRegister() for each connection made afterwards; connections already made
    // are not changed here.
    state_.database = name;
}

std::string RoutingTable::database() const {
    orvex::MutexLock lock(sessionMutex);
    return state_.database;
}

// ---- Tests ----

RoutingTable::State RoutingTable::snapshot() const {
    orvex::MutexLock lock(sessionMutex);
    // A copy taken under the mutex, so tests read every table as it stood at one moment.
    return state_;
}

void RoutingTable::setLeaderForTesting(const std::string& deviceId, const TEndPoint& node) {
    orvex::MutexLock lock(sessionMutex);
    // Writes the cache directly with no redirect checks and no connect; route() still needs a
    // registered connection for the node before it leaves the default.
    state_.deviceIdToEndpoint[deviceId] = node;
}

void RoutingTable::setLeaderForTesting(const std::shared_ptr<storage::IDeviceID>& deviceId,
                                       const TEndPoint& node) {
    orvex::MutexLock lock(sessionMutex);
    state_.tableModelDeviceIdToEndpoint[deviceId] = node;
}

void RoutingTable::setMaxRegisteredConnectionsForTesting(size_t count) {
    orvex::MutexLock lock(sessionMutex);
    // Even a count of 0 or 1 keeps the default and the newest connection, because eviction never
    // picks either of them.
    state_.maxRegisteredConnections = count;
}

void RoutingTable::setConnectorForTesting(Connector connector, Clock clock) {
    orvex::MutexLock lock(sessionMutex);
    if (connector) connector_ = std::move(connector);
    if (clock) clock_ = std::move(clock);
}

RoutingTable::Connector RoutingTable::connectorForTesting() const {
    orvex::MutexLock lock(sessionMutex);
    return connector_;
}
