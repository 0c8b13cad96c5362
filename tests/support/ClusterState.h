#ifndef ORVEX_TEST_CLUSTER_STATE_H
#define ORVEX_TEST_CLUSTER_STATE_H

// State shared by the nodes of one test cluster and the handlers of their connections:
// the store, node addresses, scripts, leader rules, the request log, sessions and open
// queries. One mutex guards everything but the store, which has its own; it is never held
// while a handler waits or encodes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ClusterOptions.h"
#include "support/ClusterRecords.h"
#include "support/ClusterScript.h"
#include "support/ClusterStore.h"

namespace orvex {
namespace cluster {

class ClusterState {
public:
    explicit ClusterState(ClusterOptions options);

    const ClusterOptions options;
    ClusterStore store;

    // Nodes.
    void setNode(size_t node, int port, bool running);
    TEndPoint endpoint(size_t node) const;
    std::vector<TEndPoint> runningEndpoints() const;
    // Waits up to `ms` (capped at 10 s); returns early when the node is stopped.
    void sleepFor(size_t node, int ms);

    // Latches of held calls (TestCluster::hold), numbered per cluster.
    size_t newLatch();
    // In a handler: marks `latch` entered and waits until it is released (or 10 s pass), and
    // then says true; false when the node stopped first.
    bool holdAt(size_t node, size_t latch);
    // Waits up to `limit` for a call to have entered `latch`.
    bool waitEntered(size_t latch, std::chrono::milliseconds limit);
    // Lets the held call go on, and a call arriving later pass at once.
    void release(size_t latch);

    // Scripts and leader rules.
    void script(size_t node, const std::string& op, const Scripted& action);
    std::optional<Scripted> take(size_t node, const std::string& op);
    void clearScripts();
    void setLeader(const std::string& deviceKey, size_t node);
    std::optional<size_t> leader(const std::string& deviceKey) const;
    void clearLeaders();

    // Request log.
    void record(RequestRecord r);
    std::vector<RequestRecord> requests(const std::string& op) const;
    void clearRequests();

    // Write calls being served (Counters::inFlight), from their arrival to their reply.
    void writeStarted();
    void writeEnded();

    // Connections, sessions and queries.
    int64_t connectionOpened();
    void connectionClosed();
    int64_t openSession(size_t node, int64_t connection);
    void closeSession(int64_t sessionId, bool lost);
    int64_t newStatementId();
    int64_t registerQuery(int64_t sessionId, std::shared_ptr<const ResultSet> rs);
    struct Batch {
        std::shared_ptr<const ResultSet> rs;
        size_t begin = 0, end = 0;
        bool more = false;
    };
    // Next rows of an open query of `sessionId`; nullopt for an unknown query. A `fetch`
    // that yields rows is counted in Counters::fetches.
    std::optional<Batch> nextBatch(int64_t queryId, int64_t sessionId, int fetchSize, bool fetch);
    bool closeQuery(int64_t queryId, int64_t sessionId);

    Counters counters() const;
    std::string openLeftovers() const;  // sessions and queries still open, empty when none

private:
    struct Query {
        int64_t sessionId;
        std::shared_ptr<const ResultSet> rs;
        size_t next = 0;
    };
    struct Session {
        size_t node;
        int64_t connection;
    };

    struct Latch {
        bool entered = false;
        bool released = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable stopped_;  // wakes waiting handlers: a node stopped, a latch released
    std::condition_variable entered_;  // a held call reached its handler
    std::vector<Latch> latches_;       // by latch number
    std::vector<int> ports_;
    std::vector<bool> running_;
    std::map<std::pair<size_t, std::string>, std::deque<Scripted>> scripts_;
    std::map<std::string, size_t> leaders_;
    std::vector<RequestRecord> log_;
    std::map<int64_t, Session> sessions_;
    std::map<int64_t, Query> queries_;
    Counters counters_;
    int64_t nextSessionId_ = 1000;
    int64_t nextQueryId_ = 1;
    int64_t nextStatementId_ = 1;
    int64_t nextConnection_ = 1;
};

}  // namespace cluster
}  // namespace orvex

#endif
