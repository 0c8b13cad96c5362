// The session's routes: each operation puts the connection figures of its kind of
// connection to the routing table, which holds the state and its lock.

#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/INodesSupplier.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "session/SessionRouter.h"

namespace {

RoutingTable::ConnectOptions connectOptions(int retryCount, int64_t connectTimeoutMs,
                                            const orvex::CallDeadline& deadline) {
    RoutingTable::ConnectOptions options;
    options.retryCount = retryCount;
    options.connectTimeoutMs = connectTimeoutMs;
    options.deadline = deadline;
    return options;
}

}  // namespace

SessionRouter::SessionRouter(RoutingTable& routes, int32_t connectTimeoutMs, NodesSource nodes)
    : routes_(routes), connectTimeoutMs_(connectTimeoutMs), nodesSupplier_(std::move(nodes)) {}

SessionRouter::ConnectionPtr SessionRouter::getDefaultSessionConnection() {
    return routes_.defaultConnection();
}

SessionRouter::ConnectionPtr SessionRouter::getSessionConnection(const std::string& deviceId) {
    return routes_.route(deviceId);
}

SessionRouter::ConnectionPtr SessionRouter::getSessionConnection(
    const std::shared_ptr<storage::IDeviceID>& deviceId) {
    return routes_.route(deviceId);
}

void SessionRouter::handleRedirection(const std::string& deviceId, TEndPoint endPoint,
                                      const orvex::CallDeadline& deadline) {
    routes_.redirect(deviceId, endPoint,
                     connectOptions(orvex::policy::kRedirectConnectionRetries,
                                    orvex::policy::kRedirectConnectTimeoutMs, deadline));
}

void SessionRouter::handleRedirection(const std::shared_ptr<storage::IDeviceID>& deviceId,
                                      TEndPoint endPoint, const orvex::CallDeadline& deadline) {
    routes_.redirect(
        deviceId, endPoint,
        connectOptions(orvex::policy::kSessionConnectionRetries, connectTimeoutMs_, deadline));
}

void SessionRouter::removeBrokenSessionConnection(const ConnectionPtr& connection) {
    routes_.removeBroken(connection);
}

void SessionRouter::followRedirect(const std::string& deviceId, const TEndPoint& endPoint,
                                   const orvex::CallDeadline& deadline) {
    followRedirect(deviceId, endPoint, deadline,
                   [&] { handleRedirection(deviceId, endPoint, deadline); });
}

void SessionRouter::followRedirect(const std::shared_ptr<storage::IDeviceID>& deviceId,
                                   const TEndPoint& endPoint, const orvex::CallDeadline& deadline) {
    followRedirect(deviceId ? deviceId->get_device_name() : std::string(), endPoint, deadline,
                   [&] { handleRedirection(deviceId, endPoint, deadline); });
}

void SessionRouter::followRedirect(const std::string& name, const TEndPoint& endPoint,
                                   const orvex::CallDeadline& deadline,
                                   const std::function<void()>& handle) {
    // A recommendation that names no node (a sub-status without one) is no recommendation.
    if (endPoint.ip.empty() && endPoint.port == 0) return;
    // Out of time, the node is left for a later write: a login cut short by this write's
    // deadline says nothing about the node and must not mark it unreachable.
    if (deadline.passed()) {
        log_debug("Write of " + name + " was done at the end of its time; its recommended node " +
                  RoutingTable::describe(endPoint) + " is left for a later write");
        return;
    }
    try {
        handle();
    } catch (const RoutingTable::SkippedNode& e) {
        // Its failure was logged when it happened; one line a write would flood the log.
        log_debug(e.what());
    } catch (const std::exception& e) {
        log_warn("Write of " + name + " was done, but its recommended node " +
                 RoutingTable::describe(endPoint) + " cannot be used: " + e.what());
    }
}

SessionRouter::ConnectionPtr SessionRouter::getQuerySessionConnection(
    const orvex::CallDeadline& deadline) {
    try {
        const std::shared_ptr<INodesSupplier> nodes = nodesSupplier_();
        return routes_.queryConnection(
            nodes.get(),
            connectOptions(orvex::policy::kRedirectConnectionRetries, connectTimeoutMs_, deadline));
    } catch (const std::exception& e) {
        // A session that is not open has nothing to fall back to.
        if (routes_.isClosed()) throw;
        log_debug(std::string("SessionRouter::getQuerySessionConnection() exception: ") + e.what());
        return getDefaultSessionConnection();
    }
}

void SessionRouter::handleQueryRedirection(TEndPoint endPoint,
                                           const orvex::CallDeadline& deadline) {
    routes_.queryRedirect(endPoint, connectOptions(orvex::policy::kRedirectConnectionRetries,
                                                   connectTimeoutMs_, deadline));
}
