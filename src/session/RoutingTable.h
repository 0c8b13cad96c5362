#ifndef ORVEX_SESSION_ROUTING_TABLE_H
#define ORVEX_SESSION_ROUTING_TABLE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DeviceID.h"
#include "Exceptions.h"
#include "client_types.h"
#include "connection/NodesSupplier.h"
#include "connection/SessionConnection.h"
#include "model/Mutex.h"

class INodesSupplier;

// Where a session's requests go: the registry of connections by node, the default
// connection and endpoint, the two leader caches, the current database, whether the
// session is open, and the nodes a redirect could not reach. It owns the one mutex that
// guards all of it; nothing else in the library takes that mutex.
//
// Lock order (see model/LockRank.h): a connection's call lock may be held when a
// member is called (reconnect registers itself); sessionMutex comes after it and before the
// node supplier's. No network I/O under sessionMutex: a connection is made by the connector
// outside it and registered under it; connections that leave the tables (eviction, a lost
// race, a broken route, a close) are released or closed after it is let go.
//
// Every member may be called from any thread; none may be called with sessionMutex held.
class RoutingTable {
public:
    using ConnectionPtr = std::shared_ptr<SessionConnection>;

    // FNV-1a over the ip bytes, XOR FNV-1a over the four port bytes least significant first.
    struct TEndPointHash {
        size_t operator()(const TEndPoint& endPoint) const { return hash(endPoint); }
        static uint64_t hash(const TEndPoint& endPoint);
    };
    struct TEndPointEqual {
        bool operator()(const TEndPoint& a, const TEndPoint& b) const {
            return a.port == b.port && a.ip == b.ip;
        }
    };
    // Device keys compare by content, so a key built afresh for a lookup finds the entry a
    // redirect stored under another object of the same content.
    struct DeviceIdHash {
        size_t operator()(const std::shared_ptr<storage::IDeviceID>& id) const;
    };
    struct DeviceIdEqual {
        bool operator()(const std::shared_ptr<storage::IDeviceID>& a,
                        const std::shared_ptr<storage::IDeviceID>& b) const;
    };

    using Registry = std::unordered_map<TEndPoint, ConnectionPtr, TEndPointHash, TEndPointEqual>;
    using TreeLeaderCache = std::unordered_map<std::string, TEndPoint>;
    using TableLeaderCache = std::unordered_map<std::shared_ptr<storage::IDeviceID>, TEndPoint,
                                                DeviceIdHash, DeviceIdEqual>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // How a connection to a node is made: its retries, its connect time-out, the database
    // it starts in, and the deadline of the session call it is made for (its login ends
    // within it; unbounded outside a call).
    struct ConnectOptions {
        int retryCount = 0;
        int64_t connectTimeoutMs = 0;
        std::string database;
        orvex::CallDeadline deadline;
    };
    // Makes and logs in a connection; raises when the node cannot be reached. Called
    // without sessionMutex.
    using Connector = std::function<ConnectionPtr(const TEndPoint&, const ConnectOptions&)>;

    // What sessionMutex guards. Copies of it (snapshot) let tests read the tables.
    struct State {
        bool isClosed = true;
        ConnectionPtr defaultSessionConnection;
        TEndPoint defaultEndPoint;
        Registry endPointToSessionConnection;
        TreeLeaderCache deviceIdToEndpoint;
        TableLeaderCache tableModelDeviceIdToEndpoint;
        std::string database;
        // Recommended nodes whose connect failed, with the time before which no redirect
        // tries them again. Expired entries go at the next failure.
        std::unordered_map<TEndPoint, std::chrono::steady_clock::time_point, TEndPointHash,
                           TEndPointEqual>
            unreachableUntil;
        // Redirects and query routing register at most this many connections (a cluster has
        // a few nodes); registering one more evicts and closes one other than the default.
        size_t maxRegisteredConnections = 32;
    };

    // A redirect that was not followed because its node failed to connect a short while
    // ago; the device is written on the default connection meanwhile.
    class SkippedNode : public OrvexConnectionException {
    public:
        using OrvexConnectionException::OrvexConnectionException;
    };

    // `redirection`: whether redirects are followed and the registry is kept (the
    // session's enableRedirection).
    RoutingTable(bool redirection, std::string database, Connector connector,
                 Clock clock = std::chrono::steady_clock::now);
    ~RoutingTable();
    RoutingTable(const RoutingTable&) = delete;
    RoutingTable& operator=(const RoutingTable&) = delete;

    // ---- Opening and closing ----
    bool isClosed() const EXCLUDES(sessionMutex);
    // The node an opening tries now.
    void setDefaultEndPoint(const TEndPoint& endPoint) EXCLUDES(sessionMutex);
    // Ends an opening: `connection` (to the default endpoint) becomes the default
    // connection, registered when redirection is on, and the session is open.
    void open(ConnectionPtr connection) EXCLUDES(sessionMutex);
    // Takes the registry and the default connection out, each distinct connection once, for
    // the caller to close; nothing when the session is closed (then `false`). Until
    // markClosed() there is no default connection, so every route raises the not-open
    // exception.
    bool takeForClose(std::vector<ConnectionPtr>& connections) EXCLUDES(sessionMutex);
    void markClosed() EXCLUDES(sessionMutex);

    // ---- Routes ----
    // The default connection; OrvexConnectionException when the session is not open.
    ConnectionPtr defaultConnection() const EXCLUDES(sessionMutex);
    // The registered connection of the device's cached leader, else the default one.
    ConnectionPtr route(const std::string& deviceId) const EXCLUDES(sessionMutex);
    ConnectionPtr route(const std::shared_ptr<storage::IDeviceID>& deviceId) const
        EXCLUDES(sessionMutex);
    // The default connection and every registered one (with repeats).
    std::vector<ConnectionPtr> connections() const EXCLUDES(sessionMutex);
    size_t registeredConnectionCount() const EXCLUDES(sessionMutex);
    bool hasTableLeaders() const EXCLUDES(sessionMutex);

    // ---- Redirects ----
    // Caches `node` as the device's leader and connects to it unless it is registered. A
    // node whose connect failed less than policy::kUnreachableLeaderRetryMs ago is not
    // tried: SkippedNode. When no connection can be made the device's entry goes (also one
    // that named another node) and OrvexConnectionException says why. Ignored with
    // redirection off or for an unusable node (see isUsableRedirectTarget).
    void redirect(const std::string& deviceId, const TEndPoint& node, const ConnectOptions& options)
        EXCLUDES(sessionMutex);
    void redirect(const std::shared_ptr<storage::IDeviceID>& deviceId, const TEndPoint& node,
                  const ConnectOptions& options) EXCLUDES(sessionMutex);
    // A node in the supplier's round-robin order, connected on first use; the default
    // connection when the registry is empty or the supplier names none. Raises what the
    // connect raised when the node cannot be connected.
    ConnectionPtr queryConnection(INodesSupplier* supplier, const ConnectOptions& options)
        EXCLUDES(sessionMutex);
    // Makes the connection of `node` (connected when not registered) the default one; the
    // default endpoint stays.
    void queryRedirect(const TEndPoint& node, const ConnectOptions& options) EXCLUDES(sessionMutex);
    // Whether a node a server named may be connected to: a host, a port 1..65535, and not a
    // wildcard address.
    static bool isUsableRedirectTarget(const TEndPoint& endPoint);
    // A node as log lines and errors about routing name it: 'ip':port.
    static std::string describe(const TEndPoint& endPoint);

    // ---- Failures ----
    // Removes the device's cache entry (redirection on); true when there was one.
    bool dropCachedDevice(const std::string& deviceId) EXCLUDES(sessionMutex);
    // Forgets a connection that failed: its registry entry (with redirection on) and every
    // cache entry naming its endpoint. The connection itself is not closed.
    void removeBroken(const ConnectionPtr& connection) EXCLUDES(sessionMutex);
    // `connection` logged in again, to its current endpoint: see ConnectionOwner.
    void onReconnected(const ConnectionPtr& connection) EXCLUDES(sessionMutex);

    // ---- Database ----
    void setDatabase(const std::string& name) EXCLUDES(sessionMutex);
    std::string database() const EXCLUDES(sessionMutex);

    // ---- Tests ----
    State snapshot() const EXCLUDES(sessionMutex);
    void setLeaderForTesting(const std::string& deviceId, const TEndPoint& node)
        EXCLUDES(sessionMutex);
    void setLeaderForTesting(const std::shared_ptr<storage::IDeviceID>& deviceId,
                             const TEndPoint& node) EXCLUDES(sessionMutex);
    void setMaxRegisteredConnectionsForTesting(size_t count) EXCLUDES(sessionMutex);
    // Replaces the connector and the clock (empty ones keep the current).
    void setConnectorForTesting(Connector connector, Clock clock = Clock()) EXCLUDES(sessionMutex);
    Connector connectorForTesting() const EXCLUDES(sessionMutex);

private:
    ConnectionPtr defaultLocked() const REQUIRES(sessionMutex);
    template <class Cache, class Key>
    ConnectionPtr routeLocked(const Cache& cache, const Key& key) const REQUIRES(sessionMutex);
    template <class Cache, class Key>
    void redirectIn(Cache State::*cache, const Key& key, const std::string& name,
                    const TEndPoint& endPoint, const ConnectOptions& options)
        EXCLUDES(sessionMutex);
    // The registered connection of `node` (canonical, see UrlUtils::canonicalEndPoint), or
    // a new one made outside the mutex and then registered. Of two threads racing to one
    // node the first registration is kept and the other connection closed.
    ConnectionPtr connectAndRegister(const TEndPoint& node, ConnectOptions options)
        EXCLUDES(sessionMutex);
    // Registers `connection` under `node` unless an entry exists (then `connection` goes to
    // `released`) and evicts beyond the bound into `released`; returns the registered one.
    ConnectionPtr registerLocked(const TEndPoint& node, ConnectionPtr connection,
                                 std::vector<ConnectionPtr>& released) REQUIRES(sessionMutex);
    // Moves what leaves the registry into `dropped`.
    void removeBrokenLocked(const TEndPoint& endPoint, std::vector<ConnectionPtr>& dropped)
        REQUIRES(sessionMutex);
    // Closes connections the table let go of.
    static void closeReleased(std::vector<ConnectionPtr>& released) EXCLUDES(sessionMutex);

    const bool redirection_;
    // Taken after a connection's call lock (a reconnect registers itself under it) and
    // before the node supplier's (queryConnection asks it for a node).
    mutable orvex::Mutex sessionMutex ACQUIRED_AFTER(SessionConnection::callMutex_)
        ACQUIRED_BEFORE(NodesSupplier::endpointsMutex_){orvex::LockRank::RoutingSession,
                                                        "RoutingTable::sessionMutex"};
    State state_ GUARDED_BY(sessionMutex);
    Connector connector_ GUARDED_BY(sessionMutex);
    Clock clock_ GUARDED_BY(sessionMutex);
};

#endif  // ORVEX_SESSION_ROUTING_TABLE_H
