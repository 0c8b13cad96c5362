#ifndef ORVEX_SESSION_SESSION_ROUTER_H
#define ORVEX_SESSION_SESSION_ROUTER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DeviceID.h"
#include "client_types.h"
#include "session/RoutingTable.h"

class INodesSupplier;

// Which connection each request of a session goes to, and the redirects that move it: puts
// the connection figures of each kind of route (retries, connect time-out) to the routing
// table, which holds the state and its lock.
//
// Thread safety: its own members are fixed at construction, so every member may be called
// from any thread, insert tasks included, with no lock of the session held.
class SessionRouter {
public:
    using ConnectionPtr = RoutingTable::ConnectionPtr;
    // The node supplier of the open session; null while it is closed.
    using NodesSource = std::function<std::shared_ptr<INodesSupplier>()>;

    SessionRouter(RoutingTable& routes, int32_t connectTimeoutMs, NodesSource nodes);
    SessionRouter(const SessionRouter&) = delete;
    SessionRouter& operator=(const SessionRouter&) = delete;

    // The default connection; OrvexConnectionException when the session is not open.
    ConnectionPtr getDefaultSessionConnection();
    // The connection of the device's cached leader, else the default one.
    ConnectionPtr getSessionConnection(const std::string& deviceId);
    ConnectionPtr getSessionConnection(const std::shared_ptr<storage::IDeviceID>& deviceId);
    // `deadline` (here and below): that of the session call a connection is made for.
    void handleRedirection(const std::string& deviceId, TEndPoint endPoint,
                           const orvex::CallDeadline& deadline = orvex::CallDeadline());
    void handleRedirection(const std::shared_ptr<storage::IDeviceID>& deviceId, TEndPoint endPoint,
                           const orvex::CallDeadline& deadline = orvex::CallDeadline());
    // Forgets a connection that failed: its registry entry (with redirection on) and every
    // cache entry naming its endpoint. The connection itself is not closed.
    void removeBrokenSessionConnection(const ConnectionPtr& connection);

    // Query routing: a node in round-robin order, connected on first use.
    ConnectionPtr getQuerySessionConnection(
        const orvex::CallDeadline& deadline = orvex::CallDeadline());
    void handleQueryRedirection(TEndPoint endPoint,
                                const orvex::CallDeadline& deadline = orvex::CallDeadline());
    // Applies a redirect recommendation that came with a successful write: failures to
    // reach the node are logged, since the write itself was done. An endpoint that names no
    // node (empty address, port 0) is no recommendation; nor is one whose write's deadline
    // has passed (no node is connected to, or marked unreachable, for it).
    void followRedirect(const std::string& deviceId, const TEndPoint& endPoint,
                        const orvex::CallDeadline& deadline = orvex::CallDeadline());
    void followRedirect(const std::shared_ptr<storage::IDeviceID>& deviceId,
                        const TEndPoint& endPoint,
                        const orvex::CallDeadline& deadline = orvex::CallDeadline());

private:
    void followRedirect(const std::string& name, const TEndPoint& endPoint,
                        const orvex::CallDeadline& deadline, const std::function<void()>& handle);

    RoutingTable& routes_;
    const int32_t connectTimeoutMs_;
    const NodesSource nodesSupplier_;
};

#endif  // ORVEX_SESSION_SESSION_ROUTER_H
