#include "SessionPool.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "model/Logging.h"

namespace {

constexpr int64_t kDefaultWaitToGetSessionTimeoutMs = 60000;
const char* const kClosedMessage = "SessionPool is closed.";

using Clock = std::chrono::steady_clock;

// True and the deadline when `timeoutMs` from now is a point the clock can hold; false for
// a wait so long that it has no practical end (it is then waited without a limit instead of
// overflowing the clock's range).
bool deadlineAfter(int64_t timeoutMs, Clock::time_point& deadline) {
    const Clock::time_point now = Clock::now();
    const int64_t roomMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
            .count();
    if (timeoutMs >= roomMs) return false;
    deadline = now + std::chrono::milliseconds(timeoutMs);
    return true;
}

// Runs a query on a taken session and keeps the session with its result.
template <class Query>
PooledSessionDataSet queryOnPooledSession(PooledSession session, const Query& query) {
    std::unique_ptr<SessionDataSet> dataSet;
    try {
        dataSet = query(*session);
    } catch (const OrvexConnectionException&) {
        session.markBroken();
        throw;
    }
    return PooledSessionDataSet(std::move(session), std::move(dataSet));
}

}  // namespace

SessionPool::SessionPool(std::string host, int32_t rpcPort, std::string username,
                         std::string password, uint64_t maxSize)
    : host_(std::move(host)),
      rpcPort_(rpcPort),
      username_(std::move(username)),
      password_(std::move(password)),
      maxSize_(maxSize),
      waitToGetSessionTimeoutMs_(kDefaultWaitToGetSessionTimeoutMs) {
    if (maxSize_ == 0) throw OrvexException("SessionPool maxSize must be greater than 0.");
}

SessionPool::SessionPool(std::vector<std::string> nodeUrls, std::string username,
                         std::string password, uint64_t maxSize)
    : host_(""),
      rpcPort_(orvex::kDefaultPort),
      nodeUrls_(std::move(nodeUrls)),
      username_(std::move(username)),
      password_(std::move(password)),
      maxSize_(maxSize),
      waitToGetSessionTimeoutMs_(kDefaultWaitToGetSessionTimeoutMs) {
    if (maxSize_ == 0) throw OrvexException("SessionPool maxSize must be greater than 0.");
}

SessionPool::~SessionPool() {
    try {
        close();
    } catch (const std::exception& e) {
        log_debug(std::string("SessionPool::~SessionPool(), ") + e.what());
    }
}

// ---- Settings ----

SessionPool& SessionPool::setZoneId(const std::string& zoneId) {
    zoneId_ = zoneId;
    return *this;
}

SessionPool& SessionPool::setFetchSize(int32_t fetchSize) {
    fetchSize_ = fetchSize;
    return *this;
}

SessionPool& SessionPool::setSqlDialect(const std::string& sqlDialect) {
    sqlDialect_ = sqlDialect;
    return *this;
}

SessionPool& SessionPool::setDatabase(const std::string& database) {
    database_ = database;
    return *this;
}

SessionPool& SessionPool::setEnableRedirection(bool enableRedirection) {
    enableRedirection_ = enableRedirection;
    return *this;
}

SessionPool& SessionPool::setEnableAutoFetch(bool enableAutoFetch) {
    enableAutoFetch_ = enableAutoFetch;
    return *this;
}

SessionPool& SessionPool::setEnableRPCCompression(bool enableRPCCompression) {
    enableRPCCompression_ = enableRPCCompression;
    return *this;
}

SessionPool& SessionPool::setConnectTimeoutMs(int32_t connectTimeoutMs) {
    connectTimeoutMs_ = connectTimeoutMs;
    return *this;
}

SessionPool& SessionPool::setUseSSL(bool useSSL) {
    sslConfig_.useSSL = useSSL;
    return *this;
}

SessionPool& SessionPool::setTrustCertFilePath(const std::string& trustCertFilePath) {
    sslConfig_.trustCertFilePath = trustCertFilePath;
    return *this;
}

SessionPool& SessionPool::setClientCertificateFilePath(
    const std::string& clientCertificateFilePath) {
    sslConfig_.clientCertificateFilePath = clientCertificateFilePath;
    return *this;
}

SessionPool& SessionPool::setClientPrivateKeyFilePath(const std::string& clientPrivateKeyFilePath) {
    sslConfig_.clientPrivateKeyFilePath = clientPrivateKeyFilePath;
    return *this;
}

SessionPool& SessionPool::setWaitToGetSessionTimeoutMs(int64_t waitToGetSessionTimeoutMs) {
    waitToGetSessionTimeoutMs_ = waitToGetSessionTimeoutMs;
    return *this;
}

// ---- Taking and giving back ----

PooledSession SessionPool::getSession() {
    return PooledSession(this, acquire(waitToGetSessionTimeoutMs_));
}

PooledSession SessionPool::getSession(int64_t timeoutMs) {
    return PooledSession(this, acquire(timeoutMs));
}

uint64_t SessionPool::activeCount() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    return createdCount_ - idleSessions_.size();
}

std::shared_ptr<Session> SessionPool::acquire(int64_t timeoutMs) {
    if (timeoutMs <= 0) timeoutMs = waitToGetSessionTimeoutMs_;
    Clock::time_point deadline;
    const bool bounded = timeoutMs > 0 && deadlineAfter(timeoutMs, deadline);

    std::unique_lock<std::mutex> lock(poolMutex_);
    while (!closed_) {
        if (!idleSessions_.empty()) {
            std::shared_ptr<Session> session = std::move(idleSessions_.front());
            idleSessions_.pop_front();
            return session;
        }
        if (createdCount_ < maxSize_) {
            // The place is reserved before unlocking, so at most maxSize sessions exist
            // even while several threads create at once.
            ++createdCount_;
            lock.unlock();
            std::shared_ptr<Session> session;
            try {
                session = constructNewSession();
            } catch (...) {
                lock.lock();
                --createdCount_;
                lock.unlock();
                sessionAvailable_.notify_one();
                throw;
            }
            lock.lock();
            if (!closed_) return session;
            --createdCount_;
            lock.unlock();
            // Closed (talks to the server) before the freed place is announced.
            session.reset();
            sessionAvailable_.notify_one();
            throw OrvexException(kClosedMessage);
        }
        if (!bounded) {
            sessionAvailable_.wait(lock);
        } else if (sessionAvailable_.wait_until(lock, deadline) == std::cv_status::timeout &&
                   idleSessions_.empty() && createdCount_ >= maxSize_) {
            if (closed_) throw OrvexException(kClosedMessage);
            throw OrvexException(
                "Wait to get session timeout in SessionPool, maxSize=" + std::to_string(maxSize_) +
                ", waitTimeoutMs=" + std::to_string(timeoutMs) + ".");
        }
    }
    throw OrvexException(kClosedMessage);
}

std::shared_ptr<Session> SessionPool::constructNewSession() {
    AbstractSessionBuilder builder;
    builder.host = host_;
    builder.rpcPort = rpcPort_;
    builder.nodeUrls = nodeUrls_;
    builder.username = username_;
    builder.password = password_;
    builder.zoneId = zoneId_;
    builder.fetchSize = fetchSize_;
    builder.sqlDialect = sqlDialect_;
    builder.database = database_;
    builder.enableAutoFetch = enableAutoFetch_;
    builder.enableRedirection = enableRedirection_;
    builder.enableRPCCompression = enableRPCCompression_;
    builder.connectTimeoutMs = connectTimeoutMs_;
    builder.sslConfig = sslConfig_;
    // A failed opening leaves the only reference here.
    auto session = std::make_shared<Session>(&builder);
    session->open(enableRPCCompression_, connectTimeoutMs_);
    return session;
}

void SessionPool::putBack(std::shared_ptr<Session> session, bool broken) noexcept {
    std::shared_ptr<Session> dropped;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        bool kept = false;
        if (!broken && !closed_) {
            try {
                idleSessions_.push_back(session);
                kept = true;
            } catch (const std::exception&) {
                // Out of memory for the queue: the session is dropped like a broken one.
            }
        }
        if (!kept) {
            --createdCount_;
            dropped = std::move(session);
        }
    }
    // Our copy of a kept session must not be the last one: the queue holds it.
    session.reset();
    // A dropped session is closed before its place is announced, so that the server never
    // sees it beside the session that replaces it.
    dropped.reset();
    sessionAvailable_.notify_one();
}

void SessionPool::close() {
    std::deque<std::shared_ptr<Session>> idle;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        if (closed_) return;
        closed_ = true;
        idle.swap(idleSessions_);
        createdCount_ -= idle.size();
    }
    sessionAvailable_.notify_all();
    // Each closes here, outside the lock, when its last reference goes.
    idle.clear();
}

// ---- Operations on a pooled session ----

template <class Operation>
void SessionPool::withPooledSession(const Operation& operation) {
    PooledSession session(this, acquire(waitToGetSessionTimeoutMs_));
    try {
        operation(*session);
    } catch (const OrvexConnectionException&) {
        session.markBroken();
        throw;
    }
}

void SessionPool::executeNonQueryStatement(const std::string& sql) {
    withPooledSession([&](Session& session) { session.executeNonQueryStatement(sql); });
}

void SessionPool::insertRecord(const std::string& deviceId, int64_t time,
                               const std::vector<std::string>& measurements,
                               const std::vector<std::string>& values) {
    withPooledSession(
        [&](Session& session) { session.insertRecord(deviceId, time, measurements, values); });
}

void SessionPool::insertRecords(const std::vector<std::string>& deviceIds,
                                const std::vector<int64_t>& times,
                                const std::vector<std::vector<std::string>>& measurementsList,
                                const std::vector<std::vector<std::string>>& valuesList) {
    withPooledSession([&](Session& session) {
        session.insertRecords(deviceIds, times, measurementsList, valuesList);
    });
}

void SessionPool::insertTablet(Tablet& tablet, bool sorted) {
    withPooledSession([&](Session& session) { session.insertTablet(tablet, sorted); });
}

void SessionPool::insertAlignedTablet(Tablet& tablet, bool sorted) {
    // Session reports every failure of this write as a plain std::exception, so it never
    // marks its session broken.
    withPooledSession([&](Session& session) { session.insertAlignedTablet(tablet, sorted); });
}

void SessionPool::insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted) {
    withPooledSession([&](Session& session) { session.insertTablets(tablets, sorted); });
}

PooledSessionDataSet SessionPool::executeQueryStatement(const std::string& sql) {
    return queryOnPooledSession(
        PooledSession(this, acquire(waitToGetSessionTimeoutMs_)),
        [&](Session& session) { return session.executeQueryStatement(sql); });
}

PooledSessionDataSet SessionPool::executeQueryStatement(const std::string& sql,
                                                        int64_t timeoutInMs) {
    return queryOnPooledSession(
        PooledSession(this, acquire(waitToGetSessionTimeoutMs_)),
        [&](Session& session) { return session.executeQueryStatement(sql, timeoutInMs); });
}
