#ifndef ORVEX_CONNECTION_NODES_SUPPLIER_H
#define ORVEX_CONNECTION_NODES_SUPPLIER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SslConfig.h"
#include "connection/INodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "model/Mutex.h"
#include "rpc/CallDeadline.h"

class SessionDataSet;
class ThriftConnection;
namespace orvex {
class SocketCut;
}  // namespace orvex

// Learns the cluster's nodes from the cluster: logs in to a known node over a
// ThriftConnection, runs "SHOW AVAILABLE URLS" and replaces its list with the answer, once
// in create() and then from a background thread every refresh interval. A refresh never
// empties the list; when no node answers, the list stays as it was. An answer is read up to
// the caps of DiscoverySettings.h and cut there with a warning, keeping the distinct nodes
// read so far; a refresh therefore ends after a bounded number of reads whatever a node
// answers, and the list never holds more than kMaxNodeListRows nodes. In time, a whole
// refresh (every node it asks, each login, the query, its fetches and the close of the query)
// ends within kRefreshTimeoutMs, however slowly the nodes send. The refresh of create() under
// a caller's deadline (an opening with an operation time-out) gives each node it asks at most
// one discovery connect time-out and half of what that deadline has left, then asks the next
// (DiscoverySettings.h, kOpeningTurnDivisor), so that a node that accepts and never answers
// leaves the opening time to log in on a node after it. A refresh closes its query on the
// node, or else drops its connection (the node then ends the query with the session).
//
// Thread-safety: getQueryEndPoint and getEndPointList may be called from any thread. They
// take endpointsMutex_ only, the last lock of the order in ConnectionOwner.h; no network
// I/O and no other lock is ever taken under it.
//
// Ownership: the refresh thread borrows the raw `this` and never owns the supplier; the
// destructor (run by the last shared owner) stops and joins it before anything is freed.
// The destructor stops a refresh in progress promptly: after kStopGraceMs it cuts the
// discovery connection's login or exchange under way (a TCP connect under way keeps its own
// time-out, kConnectionConnectTimeoutMs), and a refresh that sees the supplier stopping reads no
// further row, opens no query and logs no failure. The close of the discovery session then
// takes at most one exchange (kConnectionConnectTimeoutMs).
//
// Failures: a node that cannot be reached, does not answer in time or fails the query is
// passed over (one WARN line naming it); a node that answers and refuses the login ends the
// refresh (its WARN line, then the refresh's ERROR line giving the refusal), since asking the
// next node would hide the refusal from the opening that follows.
class NodesSupplier : public INodesSupplier {
public:
    using SelectionPolicy = std::function<TEndPoint(const std::vector<TEndPoint>&)>;

    static constexpr char SHOW_AVAILABLE_URLS_COMMAND[] = "SHOW AVAILABLE URLS";
    static constexpr char IP_COLUMN_NAME[] = "RpcAddress";
    static constexpr char PORT_COLUMN_NAME[] = "RpcPort";

    // Empty pointer for an empty list. Otherwise refreshes once on the caller's thread and
    // starts the refresh thread (which refreshes every interval, counted from the end of the
    // previous refresh, the first one interval after create()). A failed refresh does not fail
    // creation. A failure to start the thread raises std::system_error. `bufferSize`,
    // `maxFrameSize` and `connectTimeoutMs` are kept only: the discovery connection uses fixed
    // values. The refresh on the caller's thread ends within kRefreshTimeoutMs or `caller` (the
    // deadline of the call that opens the session), whichever ends first; a bounded `caller`
    // also bounds each node's turn in it (see the class comment).
    static std::shared_ptr<NodesSupplier> create(
        const std::vector<TEndPoint>& endpoints, const std::string& username,
        const std::string& password, const SslConfig& sslConfig, const std::string& zoneId,
        int32_t bufferSize, int32_t maxFrameSize, int32_t connectTimeoutMs,
        bool enableRPCCompression, const std::string& version,
        std::chrono::milliseconds refreshInterval,
        SelectionPolicy selectionPolicy = RoundRobinPolicy::select,
        const orvex::CallDeadline& caller = orvex::CallDeadline());
    static std::shared_ptr<NodesSupplier> create(
        const std::vector<TEndPoint>& endpoints, const std::string& username,
        const std::string& password, const SslConfig& sslConfig, const std::string& zoneId,
        int32_t bufferSize, int32_t maxFrameSize, int32_t connectTimeoutMs,
        bool enableRPCCompression, const std::string& version, int64_t refreshIntervalMs,
        SelectionPolicy selectionPolicy = RoundRobinPolicy::select,
        const orvex::CallDeadline& caller = orvex::CallDeadline());

    // Stores the arguments and the list without repeated entries; starts nothing.
    NodesSupplier(const std::string& username, const std::string& password,
                  const SslConfig& sslConfig, const std::string& zoneId, int32_t bufferSize,
                  int32_t maxFrameSize, int32_t connectTimeoutMs, bool enableRPCCompression,
                  const std::string& version, const std::vector<TEndPoint>& endpoints,
                  SelectionPolicy selectionPolicy = RoundRobinPolicy::select);
    // Stops and joins the refresh thread, then ends the discovery session. Raises nothing.
    ~NodesSupplier() override;
    NodesSupplier(const NodesSupplier&) = delete;
    NodesSupplier& operator=(const NodesSupplier&) = delete;

    // Empty when the policy fails (an OrvexException from selectQueryEndpoint).
    Optional<TEndPoint> getQueryEndPoint() override EXCLUDES(endpointsMutex_);
    std::vector<TEndPoint> getEndPointList() override EXCLUDES(endpointsMutex_);

private:
    // Names endpointsMutex_ in its lock order.
    friend class RoutingTable;

    TEndPoint selectQueryEndpoint() EXCLUDES(endpointsMutex_);
    // Replaces the list with the latest answer; keeps it on an empty answer or a failure,
    // which is logged and not raised. Ends within kRefreshTimeoutMs or `caller`; a bounded
    // `caller` bounds each node's turn too.
    void refreshEndpointList(const orvex::CallDeadline& caller = orvex::CallDeadline())
        EXCLUDES(endpointsMutex_);
    // The distinct nodes of the first node that answers, in first-occurrence order; the
    // node the kept discovery connection is logged in to is asked first, then the others in
    // list order, each within its turn. OrvexException when none answers, or when one
    // refuses the login; empty when the supplier is stopping. REQUIRES: called by one thread
    // at a time (create(), then the refresh thread).
    std::vector<TEndPoint> fetchLatestEndpoints(const orvex::CallDeadline& caller);
    // The distinct nodes of one answer, read within the caps. Stops early, with what it
    // has, once the supplier is stopping.
    std::vector<TEndPoint> readNodeList(SessionDataSet& dataSet, const TEndPoint& source);
    void startBackgroundRefresh(std::chrono::milliseconds refreshInterval,
                                const orvex::CallDeadline& caller);
    void stopBackgroundRefresh() EXCLUDES(endpointsMutex_);
    void refreshLoop(std::chrono::milliseconds refreshInterval) EXCLUDES(endpointsMutex_);

    const std::string username_;
    const std::string password_;
    const int32_t bufferSize_;
    const int32_t maxFrameSize_;
    const int32_t connectTimeoutMs_;
    const SslConfig sslConfig_;
    const bool enableRPCCompression_;
    const std::string version_;
    const std::string zoneId_;

    // Guards endpoints_; the refresh thread waits under it and the destructor clears
    // isRunning_ under it, so a wake-up cannot fall between the check and the wait.
    orvex::Mutex endpointsMutex_{orvex::LockRank::NodeSupplier, "NodesSupplier::endpointsMutex_"};
    // No two equal entries; never emptied by a refresh.
    std::vector<TEndPoint> endpoints_ GUARDED_BY(endpointsMutex_);
    const SelectionPolicy selectionPolicy_;

    std::atomic<bool> isRunning_{false};
    std::thread refreshThread_;
    std::condition_variable refreshCondition_;
    // Kept from one refresh to the next. Touched only by the thread that refreshes, and by
    // the destructor after the join.
    std::shared_ptr<ThriftConnection> thriftConnection_;
    // Watches the discovery connection's socket; the stop cuts it while the refresh thread
    // refreshes (refreshing_, set and cleared by that thread; cleared under endpointsMutex_
    // and signalled on refreshCondition_), so that the join does not wait for a login or
    // query.
    const std::shared_ptr<orvex::SocketCut> stop_;
    std::atomic<bool> refreshing_{false};
};

#endif  // ORVEX_CONNECTION_NODES_SUPPLIER_H
