#include "SessionPool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "Exceptions.h"
#include "Session.h"
#include "model/Logging.h"
#include "session/SessionImpl.h"
#include "session/SessionPoolImpl.h"

namespace {

const char* const kClosedMessage = "SessionPool is closed.";
// Why a pool usually runs dry: a caller waits for itself.
const char* const kExhaustedHint =
    " Every session is taken: a thread that holds a PooledSession or PooledSessionDataSet "
    "while it asks for another session can exhaust the pool; release it first, or make the "
    "pool larger.";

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

// The pool call's deadline over its session: the session's operation time-out is cut to
// what is left of it for the call and put back after. The session is this thread's alone
// while taken, so nothing else reads the cut value; a data set returned by the call fetches
// under the time-out put back, as any data set of the session does.
class CallOnSession {
public:
    CallOnSession(Session& session, const orvex::CallDeadline& call)
        : impl_(SessionAccess::of(session)), inForce_(impl_.operationTimeoutMs()) {
        if (!call.bounded()) return;
        const int64_t left = call.remainingMs(0);
        if (left <= 0) {
            throw OrvexConnectionException("SessionPool call timed out: " + call.text());
        }
        impl_.setOperationTimeoutMs(inForce_ > 0 ? std::min(inForce_, left) : left);
        cut_ = true;
    }
    ~CallOnSession() {
        if (cut_) impl_.setOperationTimeoutMs(inForce_);
    }
    CallOnSession(const CallOnSession&) = delete;
    CallOnSession& operator=(const CallOnSession&) = delete;

private:
    Session::Impl& impl_;
    const int64_t inForce_;
    bool cut_ = false;
};

// Runs one operation of the pool on a session taken for it, within the pool's operation
// time-out from the moment a session (or a place for one) was had. A connection failure
// drops the session when it is given back; any other failure leaves it usable.
template <class Operation>
void runOnPooledSession(SessionPool& pool, const Operation& operation) {
    orvex::CallDeadline call;
    PooledSession session = SessionPoolAccess::takeForCall(pool, call);
    const CallOnSession bounded(*session, call);
    try {
        operation(*session);
    } catch (const OrvexConnectionException&) {
        session.markBroken();
        throw;
    }
}

// Runs a query the same way and keeps the session with its result.
template <class Query>
PooledSessionDataSet queryOnPooledSession(SessionPool& pool, const Query& query) {
    orvex::CallDeadline call;
    PooledSession session = SessionPoolAccess::takeForCall(pool, call);
    std::unique_ptr<SessionDataSet> dataSet;
    {
        const CallOnSession bounded(*session, call);
        try {
            dataSet = query(*session);
        } catch (const OrvexConnectionException&) {
            session.markBroken();
            throw;
        }
    }
    return PooledSessionDataSet(std::move(session), std::move(dataSet));
}

}  // namespace

SessionPool::Impl::Impl(orvex::SessionSettings initial, uint64_t limit)
    : settings(std::move(initial)), maxSize(limit) {
    if (maxSize == 0) throw OrvexException("SessionPool maxSize must be greater than 0.");
}

SessionPool::SessionPool(std::string host, int32_t rpcPort, std::string username,
                         std::string password, uint64_t maxSize)
    : impl_(new Impl(orvex::SessionSettings::forLogin(std::move(host), rpcPort, {},
                                                      std::move(username), std::move(password)),
                     maxSize)) {}

SessionPool::SessionPool(std::string host, int32_t rpcPort, uint64_t maxSize)
    : SessionPool(std::move(host), rpcPort, orvex::kDefaultUser, orvex::kDefaultPassword,
                  maxSize) {}

// The host stays empty: the node URLs name the nodes.
SessionPool::SessionPool(std::vector<std::string> nodeUrls, std::string username,
                         std::string password, uint64_t maxSize)
    : impl_(new Impl(orvex::SessionSettings::forLogin("", orvex::kDefaultPort, std::move(nodeUrls),
                                                      std::move(username), std::move(password)),
                     maxSize)) {}

SessionPool::~SessionPool() {
    try {
        close();
    } catch (const std::exception& e) {
        log_debug(std::string("SessionPool::~SessionPool(), ") + e.what());
    }
}

// ---- Settings ----

SessionPool& SessionPool::setZoneId(const std::string& zoneId) {
    impl_->settings.zoneId = zoneId;
    return *this;
}

SessionPool& SessionPool::setFetchSize(int32_t fetchSize) {
    impl_->settings.fetchSize = fetchSize;
    return *this;
}

SessionPool& SessionPool::setSqlDialect(const std::string& sqlDialect) {
    impl_->settings.sqlDialect = sqlDialect;
    return *this;
}

SessionPool& SessionPool::setDatabase(const std::string& database) {
    impl_->settings.database = database;
    return *this;
}

SessionPool& SessionPool::setEnableRedirection(bool enableRedirection) {
    impl_->settings.enableRedirection = enableRedirection;
    return *this;
}

SessionPool& SessionPool::setEnableAutoFetch(bool enableAutoFetch) {
    impl_->settings.enableAutoFetch = enableAutoFetch;
    return *this;
}

SessionPool& SessionPool::setEnableRPCCompression(bool enableRPCCompression) {
    impl_->settings.enableRPCCompression = enableRPCCompression;
    return *this;
}

SessionPool& SessionPool::setConnectTimeoutMs(int32_t connectTimeoutMs) {
    orvex::requireTimeoutNotNegative("connectTimeoutMs", connectTimeoutMs);
    impl_->settings.connectTimeoutMs = connectTimeoutMs;
    return *this;
}

SessionPool& SessionPool::setRequestTimeoutMs(int32_t requestTimeoutMs) {
    orvex::requireTimeoutNotNegative("requestTimeoutMs", requestTimeoutMs);
    impl_->settings.requestTimeoutMs = requestTimeoutMs;
    return *this;
}

SessionPool& SessionPool::setOperationTimeoutMs(int64_t operationTimeoutMs) {
    orvex::requireTimeoutNotNegative("operationTimeoutMs", operationTimeoutMs);
    impl_->settings.operationTimeoutMs = operationTimeoutMs;
    return *this;
}

SessionPool& SessionPool::setUseSSL(bool useSSL) {
    impl_->settings.sslConfig.useSSL = useSSL;
    return *this;
}

SessionPool& SessionPool::setTrustCertFilePath(const std::string& trustCertFilePath) {
    impl_->settings.sslConfig.trustCertFilePath = trustCertFilePath;
    return *this;
}

SessionPool& SessionPool::setClientCertificateFilePath(
    const std::string& clientCertificateFilePath) {
    impl_->settings.sslConfig.clientCertificateFilePath = clientCertificateFilePath;
    return *this;
}

SessionPool& SessionPool::setClientPrivateKeyFilePath(const std::string& clientPrivateKeyFilePath) {
    impl_->settings.sslConfig.clientPrivateKeyFilePath = clientPrivateKeyFilePath;
    return *this;
}

SessionPool& SessionPool::setWaitToGetSessionTimeoutMs(int64_t waitToGetSessionTimeoutMs) {
    impl_->waitToGetSessionTimeoutMs = waitToGetSessionTimeoutMs;
    return *this;
}

// ---- Taking and giving back ----

PooledSession SessionPool::getSession() {
    return PooledSession(this, impl_->acquire(impl_->waitToGetSessionTimeoutMs));
}

PooledSession SessionPool::getSession(int64_t timeoutMs) {
    return PooledSession(this, impl_->acquire(timeoutMs));
}

uint64_t SessionPool::activeCount() const { return impl_->activeCount(); }

void SessionPool::close() { impl_->close(); }

uint64_t SessionPool::Impl::activeCount() const {
    orvex::MutexLock lock(poolMutex);
    return createdCount - idleSessions.size() - closingCount;
}

std::shared_ptr<Session> SessionPool::Impl::acquire(int64_t timeoutMs, orvex::CallDeadline* call,
                                                    int64_t callLimitMs) {
    if (timeoutMs <= 0) timeoutMs = waitToGetSessionTimeoutMs;
    Clock::time_point deadline;
    const bool bounded = timeoutMs > 0 && deadlineAfter(timeoutMs, deadline);
    // The call's time starts once the wait for the pool is over.
    const auto startCall = [&] {
        if (call != nullptr) *call = orvex::CallDeadline::after(callLimitMs).earlier(*call);
    };

    orvex::MutexLock lock(poolMutex);
    while (!closed) {
        if (!idleSessions.empty()) {
            std::shared_ptr<Session> session = std::move(idleSessions.front());
            idleSessions.pop_front();
            startCall();
            return session;
        }
        if (createdCount < maxSize) {
            // The place is reserved before unlocking, so at most maxSize sessions exist
            // even while several threads create at once.
            ++createdCount;
            lock.unlock();
            std::shared_ptr<Session> session;
            try {
                startCall();
                session = constructNewSession(call != nullptr ? *call : orvex::CallDeadline());
            } catch (...) {
                lock.lock();
                --createdCount;
                lock.unlock();
                sessionAvailable.notify_one();
                throw;
            }
            lock.lock();
            if (!closed) return session;
            ++closingCount;
            lock.unlock();
            releaseDropped(std::move(session));
            throw OrvexException(kClosedMessage);
        }
        if (!bounded) {
            lock.wait(sessionAvailable);
        } else if (lock.waitUntil(sessionAvailable, deadline) == std::cv_status::timeout &&
                   idleSessions.empty() && createdCount >= maxSize) {
            if (closed) throw OrvexException(kClosedMessage);
            throw OrvexException(
                "Wait to get session timeout in SessionPool, maxSize=" + std::to_string(maxSize) +
                ", waitTimeoutMs=" + std::to_string(timeoutMs) + "." + kExhaustedHint);
        }
    }
    throw OrvexException(kClosedMessage);
}

std::shared_ptr<Session> SessionPool::Impl::constructNewSession(const orvex::CallDeadline& call) {
    // A failed opening leaves the only reference here.
    std::shared_ptr<Session> session = SessionAccess::create(settings);
    std::shared_ptr<INodesSupplier> leftover;
    try {
        SessionAccess::of(*session).open(call, call.bounded() ? &leftover : nullptr);
    } catch (...) {
        if (leftover) {
            // Its release may wait for a node-list refresh in progress: not on this call's
            // time.
            releaseLater([supplier = std::move(leftover)]() mutable { supplier.reset(); });
        }
        throw;
    }
    return session;
}

void SessionPool::Impl::putBack(std::shared_ptr<Session> session, bool broken) noexcept {
    {
        orvex::MutexLock lock(poolMutex);
        if (!broken && !closed) {
            try {
                idleSessions.push_back(std::move(session));
                lock.unlock();
                sessionAvailable.notify_one();
                return;
            } catch (const std::exception&) {
                // Out of memory for the queue: the session is dropped like a broken one.
            }
        }
        ++closingCount;
    }
    releaseDropped(std::move(session));
}

// REQUIRES: the session was counted in closingCount.
void SessionPool::Impl::releaseDropped(std::shared_ptr<Session> session) noexcept {
    std::shared_ptr<std::shared_ptr<Session>> held;
    try {
        held = std::make_shared<std::shared_ptr<Session>>(std::move(session));
    } catch (const std::exception&) {
        // No memory to hand it over: closed here.
    }
    const auto release = [this](std::shared_ptr<Session>& dropped) {
        // Closed before its place is announced, so that the server never sees it beside
        // the session that replaces it.
        dropped.reset();
        {
            orvex::MutexLock lock(poolMutex);
            --createdCount;
            --closingCount;
        }
        sessionAvailable.notify_one();
    };
    if (!held) {
        release(session);
        return;
    }
    releaseLater([held, release] { release(*held); });
}

void SessionPool::Impl::releaseLater(std::function<void()> release) noexcept {
    bool queued = false;
    {
        orvex::MutexLock lock(poolMutex);
        if (!closingStopped) {
            try {
                toRelease.push_back(std::move(release));
                ++pendingReleases;
                queued = true;
            } catch (const std::exception&) {
                // No memory for the queue: released here.
            }
        }
    }
    if (!queued) {
        runRelease(release);
        return;
    }
    if (addClosers()) return;
    // No closer runs and none can start: what is queued is released here.
    while (runNextRelease()) {
    }
}

void SessionPool::Impl::runRelease(std::function<void()>& release) noexcept {
    try {
        release();
    } catch (const std::exception& e) {
        log_debug(std::string("SessionPool: releasing a dropped session, ") + e.what());
    }
    release = nullptr;  // what it holds goes here too
}

bool SessionPool::Impl::runNextRelease() noexcept {
    std::function<void()> release;
    {
        orvex::MutexLock lock(poolMutex);
        if (toRelease.empty()) return false;
        release = std::move(toRelease.front());
        toRelease.pop_front();
    }
    runRelease(release);
    bool none;
    {
        orvex::MutexLock lock(poolMutex);
        none = --pendingReleases == 0;
    }
    if (none) allReleased.notify_all();
    return true;
}

bool SessionPool::Impl::addClosers() noexcept {
    std::list<Closer> ended;
    size_t toStart = 0;
    {
        orvex::MutexLock lock(poolMutex);
        takeEndedClosers(ended);
        const uint64_t limit =
            maxSize > UINT64_MAX - kSpareClosers ? UINT64_MAX : maxSize + kSpareClosers;
        const uint64_t wanted = std::min<uint64_t>(pendingReleases, limit);
        if (closersActive < wanted) {
            toStart = static_cast<size_t>(wanted - closersActive);
            closersActive += toStart;
        }
    }
    joinClosers(ended);
    for (size_t i = 0; i < toStart; ++i) {
        // The entry is made before the thread, so that the closer can mark it done.
        std::list<Closer> entry;
        bool placed = false;
        try {
            entry.emplace_back();
            placed = true;
        } catch (const std::exception&) {
        }
        const std::list<Closer>::iterator self = entry.begin();
        if (placed) {
            orvex::MutexLock lock(poolMutex);
            closers.splice(closers.end(), entry);  // `self` stays valid
        }
        std::thread closer = placed ? startCloser(self) : std::thread();
        orvex::MutexLock lock(poolMutex);
        if (closer.joinable()) {
            self->thread = std::move(closer);
            self->started = true;
        } else {
            // No memory for the entry or no thread to give: the closers that run take what
            // this one would have.
            if (placed) closers.erase(self);
            --closersActive;
        }
    }
    orvex::MutexLock lock(poolMutex);
    return closersActive > 0;
}

std::thread SessionPool::Impl::startCloser(std::list<Closer>::iterator self) noexcept {
    try {
        return std::thread([this, self] { closingLoop(self); });
    } catch (const std::exception&) {
        return std::thread();
    }
}

void SessionPool::Impl::closingLoop(std::list<Closer>::iterator self) noexcept {
    for (;;) {
        if (runNextRelease()) continue;
        orvex::MutexLock lock(poolMutex);
        // Checked and marked under one lock: a release queued after this check finds this
        // closer ended and starts another.
        if (!toRelease.empty()) continue;
        self->done = true;
        --closersActive;
        break;
    }
    // The pool outlives this notice: its destructor waits for closersActive to reach 0 and
    // then joins this thread.
    closerEnded.notify_all();
}

void SessionPool::Impl::takeEndedClosers(std::list<Closer>& ended) {
    for (auto it = closers.begin(); it != closers.end();) {
        auto next = std::next(it);
        if (it->started && it->done) ended.splice(ended.end(), closers, it);
        it = next;
    }
}

void SessionPool::Impl::joinClosers(std::list<Closer>& ended) noexcept {
    for (Closer& closer : ended) {
        if (closer.thread.joinable()) closer.thread.join();
    }
    ended.clear();
}

void SessionPool::Impl::stopClosers() {
    std::list<Closer> stopping;
    {
        orvex::MutexLock lock(poolMutex);
        closingStopped = true;
        // Each finishes what is queued first; none is started from now on.
        while (closersActive > 0) lock.wait(closerEnded);
        stopping.swap(closers);
    }
    joinClosers(stopping);
}

SessionPool::Impl::~Impl() { stopClosers(); }

void SessionPool::Impl::close() {
    std::deque<std::shared_ptr<Session>> idle;
    {
        orvex::MutexLock lock(poolMutex);
        if (!closed) {
            closed = true;
            idle.swap(idleSessions);
            closingCount += idle.size();
        }
    }
    sessionAvailable.notify_all();
    // All queued before any is waited for, so that they close side by side.
    for (std::shared_ptr<Session>& session : idle) releaseDropped(std::move(session));
    std::list<Closer> ended;
    {
        orvex::MutexLock lock(poolMutex);
        while (pendingReleases > 0) lock.wait(allReleased);
        takeEndedClosers(ended);
    }
    joinClosers(ended);
}

// ---- Taken for a call ----

PooledSession SessionPoolAccess::takeWithin(SessionPool& pool, int64_t waitMs,
                                            const orvex::CallDeadline& opening) {
    orvex::CallDeadline call = opening;
    return PooledSession(&pool, pool.impl_->acquire(waitMs, &call));
}

uint64_t SessionPoolAccess::maxSize(const SessionPool& pool) { return pool.impl_->maxSize; }

PooledSession SessionPoolAccess::takeForCall(SessionPool& pool, orvex::CallDeadline& call) {
    SessionPool::Impl& impl = *pool.impl_;
    return PooledSession(&pool, impl.acquire(0, &call, impl.settings.operationTimeoutMs));
}

// ---- Operations on a pooled session ----

void SessionPool::executeNonQueryStatement(const std::string& sql) {
    runOnPooledSession(*this,
                       [&](Session& session) { session.executeNonQueryStatement(sql); });
}

void SessionPool::insertRecord(const std::string& deviceId, int64_t time,
                               const std::vector<std::string>& measurements,
                               const std::vector<std::string>& values) {
    runOnPooledSession(*this, [&](Session& session) {
        session.insertRecord(deviceId, time, measurements, values);
    });
}

void SessionPool::insertRecords(const std::vector<std::string>& deviceIds,
                                const std::vector<int64_t>& times,
                                const std::vector<std::vector<std::string>>& measurementsList,
                                const std::vector<std::vector<std::string>>& valuesList) {
    runOnPooledSession(*this, [&](Session& session) {
        session.insertRecords(deviceIds, times, measurementsList, valuesList);
    });
}

void SessionPool::insertTablet(Tablet& tablet, bool sorted) {
    runOnPooledSession(*this,
                       [&](Session& session) { session.insertTablet(tablet, sorted); });
}

void SessionPool::insertAlignedTablet(Tablet& tablet, bool sorted) {
    // Session reports every failure of this write as a plain std::exception, so it never
    // marks its session broken.
    runOnPooledSession(*this,
                       [&](Session& session) { session.insertAlignedTablet(tablet, sorted); });
}

void SessionPool::insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted) {
    runOnPooledSession(*this,
                       [&](Session& session) { session.insertTablets(tablets, sorted); });
}

PooledSessionDataSet SessionPool::executeQueryStatement(const std::string& sql) {
    return queryOnPooledSession(
        *this, [&](Session& session) { return session.executeQueryStatement(sql); });
}

PooledSessionDataSet SessionPool::executeQueryStatement(const std::string& sql,
                                                        int64_t timeoutInMs) {
    return queryOnPooledSession(*this, [&](Session& session) {
        return session.executeQueryStatement(sql, timeoutInMs);
    });
}
