#ifndef ORVEX_SESSION_SESSION_IMPL_H
#define ORVEX_SESSION_SESSION_IMPL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Session.h"
#include "client_types.h"
#include "connection/ConnectionOwner.h"
#include "connection/INodesSupplier.h"
#include "model/Mutex.h"
#include "session/RoutingTable.h"
#include "session/SessionRouter.h"
#include "session/SessionSettings.h"
#include "session/WritePath.h"

class SessionConnection;

// Dialect version a connection announces at login ("version").
namespace Version {
enum Version : int32_t { V_0_12 = 0, V_0_13 = 1, V_1_0 = 2 };
}

// The state of a Session: its settings, its node supplier and the collaborators it owns
// (the routing table, the router over it, the write path), and the steps that open and close
// it. Other files reach the state through the collaborators only.
//
// Locking: the routing state (registry, default connection and endpoint, leader caches,
// database, whether the session is open) lives in `routes_`, which owns its lock. The
// settings and the node supplier are guarded by settingsMutex_, a leaf lock. The lock order
// is in model/LockRank.h.
class Session::Impl : public ConnectionOwner {
public:
    using ConnectionPtr = RoutingTable::ConnectionPtr;

    explicit Impl(orvex::SessionSettings settings);
    ~Impl() override;

    // ConnectionOwner: called by connections with their call lock held.
    LoginSettings loginSettings() const override;
    void onReconnected(const std::shared_ptr<SessionConnection>& connection) override;
    void setDatabase(const std::string& name) override;
    std::string getDatabase() const;

    // ---- The state other files reach, through these only ----
    // The routing state, and its lock.
    RoutingTable& routes() { return routes_; }
    // Which connection each request goes to.
    SessionRouter& router() { return router_; }
    // Record, tablet and table inserts.
    WritePath& writes() { return writes_; }
    // A copy of the settings as they stand. host and rpcPort name the node of the default
    // connection once an opening has chosen one; database is the initial database only
    // (the current one is getDatabase()).
    orvex::SessionSettings settings() const EXCLUDES(settingsMutex_);
    // The node supplier of the open session; null while closed.
    std::shared_ptr<INodesSupplier> nodesSupplier() const EXCLUDES(settingsMutex_);

    // ---- Setters of Session ----
    // Applies to the connections made from now on.
    void setSqlDialect(const std::string& dialect) EXCLUDES(settingsMutex_);
    // OrvexException once the session is open.
    void setSslConfig(const SslConfig& sslConfig) EXCLUDES(settingsMutex_);
    // Apply to the next exchange (request) or call (operation) of every connection.
    void setRequestTimeoutMs(int32_t ms) { requestTimeoutMs_->store(ms); }
    void setOperationTimeoutMs(int64_t ms) { operationTimeoutMs_->store(ms); }
    // The values in force, as the setters left them (settings() holds those it was built with).
    int32_t requestTimeoutMs() const { return requestTimeoutMs_->load(); }
    int64_t operationTimeoutMs() const { return operationTimeoutMs_->load(); }
    // The deadline of a session call starting now, handed to every connection it uses.
    orvex::CallDeadline callDeadline() const {
        return orvex::CallDeadline::ofOperation(operationTimeoutMs_.get());
    }

    // Lifecycle (Session.cpp).
    // `call`: the deadline of the call the opening belongs to (a pool call's); node
    // discovery's first refresh and the login end within it. Unbounded: each keeps its own
    // bound only.
    void initNodesSupplier(const std::vector<std::string>& urls,
                           const orvex::CallDeadline& call = orvex::CallDeadline());
    // As initNodesSupplier for `call` (Session::open passes the session's operation
    // time-out). A failed opening releases its node supplier, which cuts a refresh in
    // progress short; with `leftover` given, the supplier is handed there instead, for the
    // caller to release off its own time.
    void open(const orvex::CallDeadline& call = orvex::CallDeadline(),
              std::shared_ptr<INodesSupplier>* leftover = nullptr);
    // Closes every connection, each within one connect time-out or by `within`.
    void close(const orvex::CallDeadline& within = orvex::CallDeadline());
    static std::string getVersionString(Version::Version version);

private:
    void initDefaultSessionConnection(const orvex::CallDeadline& call);
    // Makes a connection for `routes_`, with the session's settings. Called without any
    // lock of the session held.
    ConnectionPtr connect(const TEndPoint& node, const RoutingTable::ConnectOptions& options,
                          SessionConnection::FirstLogin firstLogin =
                              SessionConnection::FirstLogin::ThisNode) EXCLUDES(settingsMutex_);
    // The node an opening tries now, and the zone its server announced.
    void useNode(const TEndPoint& node) EXCLUDES(settingsMutex_);
    void useZoneId(const std::string& zoneId) EXCLUDES(settingsMutex_);
    void setNodesSupplier(std::shared_ptr<INodesSupplier> nodes) EXCLUDES(settingsMutex_);

    // Fixed at construction: read by insert tasks and by connections without a lock.
    const TSProtocolVersion::type protocolVersion_ = TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3;
    const Version::Version version_ = Version::V_1_0;
    const bool redirection_;
    const int32_t connectTimeoutMs_;
    // The live request time-out, shared with every connection (the settings hold the value
    // the session was built with).
    const std::shared_ptr<std::atomic<int32_t>> requestTimeoutMs_;
    // The live operation time-out, shared the same way.
    const std::shared_ptr<std::atomic<int64_t>> operationTimeoutMs_;

    // Guards what an opening, a closing or a setter changes while connections may read it
    // (logins, connects made for redirects inside insert tasks). A leaf: nothing else is
    // taken while it is held, so a connection may take it under its call lock and no
    // connection is made or closed under it.
    mutable orvex::Mutex settingsMutex_{orvex::LockRank::SessionSettings,
                                        "Session::Impl::settingsMutex_"};
    orvex::SessionSettings settings_ GUARDED_BY(settingsMutex_);
    std::shared_ptr<INodesSupplier> nodesSupplier_ GUARDED_BY(settingsMutex_);

    RoutingTable routes_;
    SessionRouter router_;
    WritePath writes_;
};

// The one friend of Session: gives the library's own code (builders, pool, tests) its Impl
// and its constructor from settings.
class SessionAccess {
public:
    static Session::Impl& of(Session& session) { return *session.impl_; }
    // A closed session over `settings`, as the builder constructor makes one.
    static std::shared_ptr<Session> create(orvex::SessionSettings settings) {
        return std::shared_ptr<Session>(new Session(std::move(settings)));
    }
};

#endif  // ORVEX_SESSION_SESSION_IMPL_H
