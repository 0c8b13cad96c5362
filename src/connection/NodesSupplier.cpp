#include "connection/NodesSupplier.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_set>
#include <utility>

#include "Exceptions.h"
#include "SessionDataSet.h"
#include "connection/DiscoverySettings.h"
#include "connection/SocketCut.h"
#include "connection/ThriftConnection.h"
#include "connection/UrlUtils.h"
#include "model/Logging.h"

namespace {

// Endpoints are the same node when address text and port are equal.
struct EndpointHash {
    size_t operator()(const TEndPoint& endpoint) const {
        return std::hash<std::string>()(endpoint.ip) * 31u + std::hash<int32_t>()(endpoint.port);
    }
};

// Collects distinct endpoints in first-occurrence order, in time linear in what is added.
// Endpoints are kept in canonical form, so that two spellings of one numeric address count
// as one node, as they do in the session's registry of connections.
class DistinctEndpoints {
public:
    void add(const TEndPoint& endpoint) {
        TEndPoint canonical = UrlUtils::canonicalEndPoint(endpoint);
        if (seen_.insert(canonical).second) {
            list_.push_back(std::move(canonical));
        }
    }
    std::vector<TEndPoint> take() { return std::move(list_); }

private:
    std::unordered_set<TEndPoint, EndpointHash> seen_;
    std::vector<TEndPoint> list_;
};

std::vector<TEndPoint> distinct(const std::vector<TEndPoint>& endpoints) {
    DistinctEndpoints unique;
    for (const TEndPoint& endpoint : endpoints) {
        unique.add(endpoint);
    }
    return unique.take();
}

std::string endpointText(const TEndPoint& endpoint) {
    return endpoint.ip + ":" + std::to_string(endpoint.port);
}

// now + interval without overflow; a non-positive interval gives now.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (interval.count() <= 0) {
        return now;
    }
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (interval >= room) {
        return Clock::time_point::max();
    }
    return now + interval;
}

// The bound of one node's turn in a refresh starting now (see kOpeningTurnDivisor): under a
// caller's deadline, the node's share of it; else the whole refresh.
orvex::CallDeadline nodeTurn(const orvex::CallDeadline& refresh,
                             const orvex::CallDeadline& caller) {
    if (!caller.bounded()) {
        return refresh;
    }
    const int64_t share =
        std::min<int64_t>(orvex::discovery::kConnectionConnectTimeoutMs,
                          caller.remainingMs(0) / orvex::discovery::kOpeningTurnDivisor);
    // At least a millisecond: CallDeadline::after reads a turn of none as no bound.
    return orvex::CallDeadline::after(std::max<int64_t>(share, 1),
                                      orvex::CallDeadline::Kind::Refresh)
        .earlier(refresh);
}

}  // namespace

std::shared_ptr<NodesSupplier> NodesSupplier::create(
    const std::vector<TEndPoint>& endpoints, const std::string& username,
    const std::string& password, const SslConfig& sslConfig, const std::string& zoneId,
    int32_t bufferSize, int32_t maxFrameSize, int32_t connectTimeoutMs, bool enableRPCCompression,
    const std::string& version, std::chrono::milliseconds refreshInterval,
    SelectionPolicy selectionPolicy, const orvex::CallDeadline& caller) {
    if (endpoints.empty()) {
        return nullptr;
    }
    auto supplier = std::make_shared<NodesSupplier>(
        username, password, sslConfig, zoneId, bufferSize, maxFrameSize, connectTimeoutMs,
        enableRPCCompression, version, endpoints, std::move(selectionPolicy));
    supplier->startBackgroundRefresh(refreshInterval, caller);
    return supplier;
}

std::shared_ptr<NodesSupplier> NodesSupplier::create(
    const std::vector<TEndPoint>& endpoints, const std::string& username,
    const std::string& password, const SslConfig& sslConfig, const std::string& zoneId,
    int32_t bufferSize, int32_t maxFrameSize, int32_t connectTimeoutMs, bool enableRPCCompression,
    const std::string& version, int64_t refreshIntervalMs, SelectionPolicy selectionPolicy,
    const orvex::CallDeadline& caller) {
    return create(endpoints, username, password, sslConfig, zoneId, bufferSize, maxFrameSize,
                  connectTimeoutMs, enableRPCCompression, version,
                  std::chrono::milliseconds(refreshIntervalMs), std::move(selectionPolicy),
                  caller);
}

NodesSupplier::NodesSupplier(const std::string& username, const std::string& password,
                             const SslConfig& sslConfig, const std::string& zoneId,
                             int32_t bufferSize, int32_t maxFrameSize, int32_t connectTimeoutMs,
                             bool enableRPCCompression, const std::string& version,
                             const std::vector<TEndPoint>& endpoints,
                             SelectionPolicy selectionPolicy)
    : username_(username),
      password_(password),
      bufferSize_(bufferSize),
      maxFrameSize_(maxFrameSize),
      connectTimeoutMs_(connectTimeoutMs),
      sslConfig_(sslConfig),
      enableRPCCompression_(enableRPCCompression),
      version_(version),
      zoneId_(zoneId),
      endpoints_(distinct(endpoints)),
      selectionPolicy_(std::move(selectionPolicy)),
      stop_(std::make_shared<orvex::SocketCut>()) {}

NodesSupplier::~NodesSupplier() {
    stopBackgroundRefresh();
    if (thriftConnection_) {
        // The last refresh's deadline is spent; the close has its one exchange's bound.
        thriftConnection_->setCallDeadline(orvex::CallDeadline());
        try {
            thriftConnection_->close();
        } catch (const std::exception&) {
            // The node may be gone; the transport is released with the connection anyway.
        }
    }
}

Optional<TEndPoint> NodesSupplier::getQueryEndPoint() {
    try {
        return Optional<TEndPoint>(selectQueryEndpoint());
    } catch (const OrvexException&) {
        return Optional<TEndPoint>::none();
    }
}

std::vector<TEndPoint> NodesSupplier::getEndPointList() {
    orvex::MutexLock lock(endpointsMutex_);
    return endpoints_;
}

TEndPoint NodesSupplier::selectQueryEndpoint() {
    try {
        // Released before the handler logs: a log sink never runs under this lock.
        orvex::MutexLock lock(endpointsMutex_);
        return selectionPolicy_(endpoints_);
    } catch (const std::exception& e) {
        const std::string text = std::string("No node could be chosen for the query: ") + e.what();
        log_error(text);
        throw OrvexException(text);
    }
}

void NodesSupplier::refreshEndpointList(const orvex::CallDeadline& caller) {
    try {
        // Distinct already: the lock only swaps the lists, and the old one is freed after it
        // is released.
        std::vector<TEndPoint> latest = fetchLatestEndpoints(caller);
        if (latest.empty()) {
            return;
        }
        orvex::MutexLock lock(endpointsMutex_);
        endpoints_.swap(latest);
    } catch (const OrvexException& e) {
        log_error(std::string("The node list was not refreshed (it stays as it was): ") + e.what());
    }
}

std::vector<TEndPoint> NodesSupplier::fetchLatestEndpoints(const orvex::CallDeadline& caller) {
    const orvex::CallDeadline refresh =
        orvex::CallDeadline::after(orvex::discovery::kRefreshTimeoutMs,
                                   orvex::CallDeadline::Kind::Refresh)
            .earlier(caller);
    // Every node asked is the one its failure names: a kept connection asks the node it is
    // logged in to, so that node comes first and is not asked twice. A copy, so that no lock
    // is held while the nodes are asked.
    std::vector<TEndPoint> candidates;
    if (thriftConnection_) {
        candidates.push_back(thriftConnection_->getEndPoint());
    }
    for (const TEndPoint& listed : getEndPointList()) {
        if (candidates.empty() || !(UrlUtils::canonicalEndPoint(listed) ==
                                    UrlUtils::canonicalEndPoint(candidates.front()))) {
            candidates.push_back(listed);
        }
    }
    for (const TEndPoint& candidate : candidates) {
        if (!isRunning_.load() || refresh.passed()) {
            break;
        }
        const orvex::CallDeadline turn = nodeTurn(refresh, caller);
        bool refused = false;
        try {
            if (!thriftConnection_) {
                thriftConnection_ = std::make_shared<ThriftConnection>(
                    candidate, orvex::discovery::kBufferSize, orvex::discovery::kMaxFrameSize,
                    orvex::discovery::kConnectionConnectTimeoutMs,
                    orvex::discovery::kConnectionFetchSize);
                thriftConnection_->setSocketCut(stop_);
                thriftConnection_->setCallDeadline(turn);
                try {
                    thriftConnection_->init(username_, password_, enableRPCCompression_, sslConfig_,
                                            zoneId_, version_);
                } catch (const std::exception&) {
                    refused = thriftConnection_->loginRefused();
                    throw;
                }
            } else {
                thriftConnection_->setCallDeadline(turn);
            }
            if (!isRunning_.load()) {
                break;  // stopping: no query is opened that would then need closing
            }
            std::unique_ptr<SessionDataSet> dataSet = thriftConnection_->executeQueryStatement(
                SHOW_AVAILABLE_URLS_COMMAND, -1, orvex::discovery::kMaxNodeListFetches);
            std::vector<TEndPoint> nodes = readNodeList(*dataSet, candidate);
            // Closed here, not by the destructor, whose failures go unseen. A query that could
            // not be closed costs the connection: its socket closes, and the node ends the
            // query with the session. The nodes read stand either way.
            try {
                dataSet->closeOperationHandle();
            } catch (const std::exception& e) {
                log_warn("Closing the node-list query on " + endpointText(candidate) +
                         " failed; dropping the discovery connection: " + e.what());
                dataSet.reset();
                thriftConnection_.reset();
            }
            return nodes;
        } catch (const std::exception& e) {
            // Dropped without closeSession: the node failed, it would not answer one. The
            // socket closes with it, and with it the node's session and any query left open.
            thriftConnection_.reset();
            if (!isRunning_.load()) {
                return {};  // cut short by the stop: no node failed
            }
            log_warn("Failed to fetch endpoints from " + endpointText(candidate) +
                     " , error=" + e.what());
            if (refused) {
                // The node answered and refused the login; the others would refuse alike,
                // and a list fetched past the refusal would take the session elsewhere.
                throw OrvexException(endpointText(candidate) +
                                     " refused the login of node discovery: " + e.what());
            }
        }
    }
    if (!isRunning_.load()) {
        return {};
    }
    if (refresh.passed()) {
        throw OrvexException("no listed node answered within " + refresh.text() +
                             " (each node asked is named above)");
    }
    throw OrvexException("no listed node answered (each node asked is named above)");
}

std::vector<TEndPoint> NodesSupplier::readNodeList(SessionDataSet& dataSet,
                                                   const TEndPoint& source) {
    const std::vector<std::string>& columns = dataSet.getColumnNames();
    size_t ipColumn = columns.size();
    size_t portColumn = columns.size();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == IP_COLUMN_NAME) ipColumn = i;
        if (columns[i] == PORT_COLUMN_NAME) portColumn = i;
    }
    if (ipColumn == columns.size() || portColumn == columns.size()) {
        throw OrvexException("Required columns not found in query result.");
    }

    // Rows are counted one by one, so a run-length block claiming many alike rows costs
    // reads up to the cap but stores its node once.
    DistinctEndpoints latest;
    int32_t rowsRead = 0;
    while (isRunning_.load() && rowsRead < orvex::discovery::kMaxNodeListRows &&
           dataSet.hasNext()) {
        std::shared_ptr<RowRecord> row = dataSet.next();
        if (!row) {
            break;
        }
        ++rowsRead;
        // A row holds no field for the time column, which the names list first when the
        // answer has one.
        const size_t skipped =
            columns.size() > row->fields.size() ? columns.size() - row->fields.size() : 0;
        if (ipColumn < skipped || portColumn < skipped) {
            throw OrvexException("Required columns not found in query result.");
        }
        const Field& ipField = row->fields.at(ipColumn - skipped);
        const Field& portField = row->fields.at(portColumn - skipped);
        TEndPoint endpoint;
        endpoint.__set_ip(ipField.stringValue.is_initialized() ? ipField.stringValue.value()
                                                               : std::string());
        endpoint.__set_port(portField.intValue.is_initialized() ? portField.intValue.value() : 0);
        if (UrlUtils::isWildcardAddress(endpoint.ip)) {
            log_warn("Skipping invalid node: " + endpointText(endpoint));
            continue;
        }
        latest.add(endpoint);
    }
    // Whether rows remain past the row cap costs at most one more batch, within the limit.
    const bool rowCapCut =
        rowsRead == orvex::discovery::kMaxNodeListRows && isRunning_.load() && dataSet.hasNext();
    std::vector<TEndPoint> nodes = latest.take();
    if (rowCapCut || thriftConnection_->fetchLimitReached()) {
        log_warn("Node list from " + endpointText(source) + " cut after " +
                 std::to_string(rowsRead) + " rows (at most " +
                 std::to_string(orvex::discovery::kMaxNodeListRows) + " rows and " +
                 std::to_string(orvex::discovery::kMaxNodeListFetches) +
                 " further batches are read); keeping its first " + std::to_string(nodes.size()) +
                 " nodes");
    }
    return nodes;
}

void NodesSupplier::startBackgroundRefresh(std::chrono::milliseconds refreshInterval,
                                           const orvex::CallDeadline& caller) {
    isRunning_.store(true);
    refreshEndpointList(caller);
    // Through a lambda, not a member pointer: std::thread's state over a member pointer of
    // this class would be exported from the shared library as a weak copy over an internal
    // type, while a lambda's type is local to this file.
    refreshThread_ = std::thread([this, refreshInterval] { refreshLoop(refreshInterval); });
}

void NodesSupplier::stopBackgroundRefresh() {
    {
        orvex::MutexLock lock(endpointsMutex_);
        isRunning_.store(false);
    }
    refreshCondition_.notify_all();
    // A refresh in progress ends soon instead of at its own bound: one that is wrapping up is
    // given a moment (its discovery session then stays usable for the close below); else its
    // login or query is cut, and it starts nothing more. A refresh that checks isRunning_
    // after it was cleared starts nothing, so one of the two sees the other.
    bool stillRefreshing = false;
    {
        const auto grace = deadlineAfter(std::chrono::milliseconds(orvex::discovery::kStopGraceMs));
        orvex::MutexLock lock(endpointsMutex_);
        while (refreshing_.load()) {
            if (lock.waitUntil(refreshCondition_, grace) == std::cv_status::timeout) break;
        }
        stillRefreshing = refreshing_.load();
    }
    if (stillRefreshing) {
        stop_->cut();
    }
    // Not joinable when the thread never started (std::thread failed to create it).
    if (refreshThread_.joinable()) {
        refreshThread_.join();
    }
}

// create() has just refreshed: the thread waits one interval before its first refresh, so
// that an opening does not meet a second refresh straight after the first.
void NodesSupplier::refreshLoop(std::chrono::milliseconds refreshInterval) {
    while (isRunning_.load()) {
        {
            const auto deadline = deadlineAfter(refreshInterval);
            orvex::MutexLock lock(endpointsMutex_);
            while (isRunning_.load()) {
                if (lock.waitUntil(refreshCondition_, deadline) == std::cv_status::timeout) break;
            }
        }
        refreshing_.store(true);
        if (isRunning_.load()) {
            refreshEndpointList();
        }
        {
            orvex::MutexLock lock(endpointsMutex_);
            refreshing_.store(false);
        }
        refreshCondition_.notify_all();  // a stop may be waiting for this refresh
    }
}
