/*
 * Holds the state that every node and handler of a test cluster shares, all behind one mutex. This
 * covers each node's port and running flag, the script queues, latches, device leaders, the
 * request log, sessions with their open queries, and the counters. Nodes report start and stop
 * through setNode. Handlers that wait (sleepFor, holdAt) block on `stopped_`, which setNode and
 * release notify, so stopping a node wakes them. Queries belong to a session: nextBatch and
 * closeQuery need the owning session id, and closing the session discards its queries.
 */
#include "support/ClusterState.h"

#include <algorithm>
#include <chrono>

namespace orvex {
namespace cluster {

namespace {

// The longest a scripted handler waits, so that a test that forgets one still ends.
constexpr std::chrono::seconds kLongestWait(10);

}  // namespace

// One slot per node, each down on port 0 until its node calls setNode.
ClusterState::ClusterState(ClusterOptions o)
    : options(std::move(o)), ports_(options.nodes, 0), running_(options.nodes, false) {}

void ClusterState::setNode(size_t node, int port, bool running) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.at(node) = port;
        running_.at(node) = running;
    }
    // The notify comes after the lock is released. sleepFor and holdAt re-check `running_` on
    // waking, so a node that stops ends their waits at once.
    stopped_.notify_all();
}

TEndPoint ClusterState::endpoint(size_t node) const {
    std::lock_guard<std::mutex> lock(mutex_);
    TEndPoint e;
    e.__set_ip("127.0.0.1");
    e.__set_port(ports_.at(node));
    return e;
}

std::vector<TEndPoint> ClusterState::runningEndpoints() const {
    std::vector<TEndPoint> out;
    // endpoint() takes the mutex itself, and std::mutex may not be locked twice by one thread. So
    // the flag is read in its own locked scope and endpoint() is called after that lock is gone.
    for (size_t n = 0; n < options.nodes; ++n) {
        bool up;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            up = running_[n];
        }
        if (up) out.push_back(endpoint(n));
    }
    return out;
}

void ClusterState::sleepFor(size_t node, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Negative `ms` counts as 0, and the wait is capped at kLongestWait. For example, 30000 ms
    // waits at most 10 s. The predicate is checked before waiting, so a node that is already down
    // returns at once.
    stopped_.wait_for(lock,
                      std::min<std::chrono::milliseconds>(
                          std::chrono::milliseconds(std::max(ms, 0)), kLongestWait),
                      [&] { return !running_[node]; });
}

size_t ClusterState::newLatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    latches_.emplace_back();
    return latches_.size() - 1;
}

bool ClusterState::holdAt(size_t node, size_t latch) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Marked before waiting, so waitEntered can tell that the call has arrived even when the wait
    // ends immediately.
    latches_.at(latch).entered = true;
    entered_.notify_all();
    stopped_.wait_for(lock, kLongestWait,
                      [&] { return latches_[latch].released || !running_[node]; });
    // False only when the node stopped. A released latch or a 10 s timeout while the node still
    // runs both return true.
    return running_[node];
}

bool ClusterState::waitEntered(size_t latch, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when `limit` passes and no call has reached the latch.
    return entered_.wait_for(lock, limit, [&] { return latches_.at(latch).entered; });
}

void ClusterState::release(size_t latch) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latches_.at(latch).released = true;
    }
    // Notifies `stopped_` rather than `entered_`, because that is the variable holdAt waits on.
    stopped_.notify_all();
}

void ClusterState::script(size_t node, const std::string& op, const Scripted& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{node, op}].push_back(action);
}

std::optional<Scripted> ClusterState::take(size_t node, const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The operation's own queue comes first; "*" is used only when that queue is missing or empty.
    // For example, with no "insertTablet" entries left and a Drop queued under "*", an
    // insertTablet call takes the Drop.
    for (const std::string& key : {op, std::string("*")}) {
        auto it = scripts_.find({node, key});
        if (it != scripts_.end() && !it->second.empty()) {
            Scripted a = it->second.front();
            it->second.pop_front();
            return a;
        }
    }
    return std::nullopt;
}

void ClusterState::clearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

void ClusterState::setLeader(const std::string& deviceKey, size_t node) {
    std::lock_guard<std::mutex> lock(mutex_);
    leaders_[deviceKey] = node;
}

std::optional<size_t> ClusterState::leader(const std::string& deviceKey) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = leaders_.find(deviceKey);
    if (it == leaders_.end()) return std::nullopt;
    return it->second;
}

void ClusterState::clearLeaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    leaders_.clear();
}

void ClusterState::record(RequestRecord r) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(r));
}

// An empty `op` returns a copy of the whole log.
std::vector<RequestRecord> ClusterState::requests(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RequestRecord> out;
    for (const auto& r : log_) {
        if (op.empty() || r.op == op) out.push_back(r);
    }
    return out;
}

void ClusterState::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

int64_t ClusterState::connectionOpened() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.connections;
    ++counters_.liveConnections;
    return nextConnection_++;
}

void ClusterState::connectionClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    --counters_.liveConnections;
}

int64_t ClusterState::openSession(size_t node, int64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t id = nextSessionId_++;
    sessions_[id] = Session{node, connection};
    ++counters_.logins;
    ++counters_.openSessions;
    counters_.peakOpenSessions = std::max(counters_.peakOpenSessions, counters_.openSessions);
    return id;
}

void ClusterState::closeSession(int64_t sessionId, bool lost) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A session that is already gone changes nothing. Closing a session and then losing its
    // connection therefore counts it only once.
    if (sessions_.erase(sessionId) == 0) return;
    --counters_.openSessions;
    ++(lost ? counters_.lostSessions : counters_.closedSessions);
    // The session's queries are discarded along with it, each one lowering openQueries.
    for (auto it = queries_.begin(); it != queries_.end();) {
        if (it->second.sessionId == sessionId) {
            it = queries_.erase(it);
            --counters_.openQueries;
        } else {
            ++it;
        }
    }
}

int64_t ClusterState::newStatementId() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.statementIds;
    return nextStatementId_++;
}

int64_t ClusterState::registerQuery(int64_t sessionId, std::shared_ptr<const ResultSet> rs) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t id = nextQueryId_++;
    queries_[id] = Query{sessionId, std::move(rs), 0};
    ++counters_.queries;
    ++counters_.openQueries;
    return id;
}

std::optional<ClusterState::Batch> ClusterState::nextBatch(int64_t queryId, int64_t sessionId,
                                                           int fetchSize, bool fetch) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queries_.find(queryId);
    // Nullopt for an unknown query or one owned by another session, so a session cannot fetch
    // someone else's rows.
    if (it == queries_.end() || it->second.sessionId != sessionId) return std::nullopt;
    Query& q = it->second;
    // A non-positive fetchSize falls back to defaultFetchSize.
    size_t size = static_cast<size_t>(fetchSize > 0 ? fetchSize : options.defaultFetchSize);
    Batch b;
    b.rs = q.rs;
    const size_t rows = q.rs->rows.size();
    b.begin = q.next;
    b.end = std::min(rows, q.next + size);
    // With 12 rows and size 5, the batches are [0,5), [5,10) and [10,12), and only the last has
    // more=false. A further call yields the empty batch [12,12).
    b.more = b.end < rows;
    q.next = b.end;
    // An endless set always reports more and wraps the cursor. After [10,12) of 12 rows, `next`
    // becomes 0 and the rows repeat.
    if (q.rs->endless && rows > 0) {
        b.more = true;
        q.next = b.end % rows;
    }
    // Counts only fetch calls that returned at least one row.
    if (fetch && b.end > b.begin) ++counters_.fetches;
    return b;
}

bool ClusterState::closeQuery(int64_t queryId, int64_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queries_.find(queryId);
    // The counter drops only when a query is actually removed, so a repeated close returns false
    // and leaves it unchanged.
    if (it == queries_.end() || it->second.sessionId != sessionId) return false;
    queries_.erase(it);
    --counters_.openQueries;
    return true;
}

void ClusterState::writeStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.inFlight;
    // Keeps the highest value inFlight has reached, for tests of write concurrency.
    counters_.peakInFlight = std::max(counters_.peakInFlight, counters_.inFlight);
}

void ClusterState::writeEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    --counters_.inFlight;
}

Counters ClusterState::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

// One line per session or query still open; an empty string when nothing is left.
std::string ClusterState::openLeftovers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [id, s] : sessions_) {
        out += "session " + std::to_string(id) + " on node " + std::to_string(s.node) +
               " (connection " + std::to_string(s.connection) + ") is open\n";
    }
    for (const auto& [id, q] : queries_) {
        out += "query " + std::to_string(id) + " of session " + std::to_string(q.sessionId) +
               " is open\n";
    }
    return out;
}

}  // namespace cluster
}  // namespace orvex
