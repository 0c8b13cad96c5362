#ifndef ORVEX_SESSION_POOL_H
#define ORVEX_SESSION_POOL_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Exceptions.h"  // the exceptions the calls raise, for the callers that catch them
#include "OrvexExport.h"
// Complete, so that a caller reaches every Session call through a PooledSession
// (pool.getSession()->executeQueryStatement(...)) with this header alone.
#include "Session.h"
#include "SessionDataSet.h"
#include "SessionDefaults.h"
#include "Tablet.h"

class SessionPool;

// A session taken from a pool, given back when this handle is released. Movable, not
// copyable; a moved-from handle holds nothing. Must be released before its pool is
// destroyed. Used by one thread at a time.
class ORVEX_EXPORT PooledSession {
public:
    PooledSession(PooledSession&& other) noexcept;
    PooledSession& operator=(PooledSession&& other) noexcept;
    PooledSession(const PooledSession&) = delete;
    PooledSession& operator=(const PooledSession&) = delete;
    ~PooledSession();

    Session* operator->() const;
    Session& operator*() const;
    // The session is dropped instead of reused when it is given back.
    void markBroken();

private:
    friend class SessionPool;
    friend class SessionPoolAccess;

    // Only the pool hands sessions out.
    PooledSession(SessionPool* pool, std::shared_ptr<Session> session);
    void reset() noexcept;

    SessionPool* pool_ = nullptr;  // not owned
    std::shared_ptr<Session> session_;
    bool broken_ = false;
};

// A query result that keeps its session checked out until it is released; the query is
// closed on the server before the session goes back to the pool.
class ORVEX_EXPORT PooledSessionDataSet {
public:
    PooledSessionDataSet(PooledSession session, std::unique_ptr<SessionDataSet> dataSet);
    PooledSessionDataSet(PooledSessionDataSet&& other) noexcept = default;
    PooledSessionDataSet(const PooledSessionDataSet&) = delete;
    PooledSessionDataSet& operator=(const PooledSessionDataSet&) = delete;
    ~PooledSessionDataSet();

    SessionDataSet* operator->() const { return dataSet_.get(); }
    SessionDataSet& operator*() const { return *dataSet_; }
    SessionDataSet* get() const { return dataSet_.get(); }

private:
    // Declared in this order on purpose, and released in reverse by hand in the destructor.
    PooledSession session_;
    std::unique_ptr<SessionDataSet> dataSet_;
};

// At most maxSize opened sessions shared by any number of threads. Sessions are created on
// demand, handed out first in, first out, and a caller that finds all of them in use waits
// up to a time limit. A session whose operation failed with OrvexConnectionException is
// dropped and its place freed.
//
// Thread-safety: the operations may be called from any thread. The setters take no lock:
// call them before the pool is shared; they affect sessions created afterwards. No thread
// may be inside a call of the pool, and no PooledSession or PooledSessionDataSet may be
// alive, when the pool is destroyed.
class ORVEX_EXPORT SessionPool {
public:
    // maxSize 0 raises OrvexException. Nothing connects here.
    SessionPool(std::string host, int32_t rpcPort, std::string username, std::string password,
                uint64_t maxSize);
    // The default login (orvex::kDefaultUser, see SessionDefaults.h), as Session(host, port).
    SessionPool(std::string host, int32_t rpcPort, uint64_t maxSize);
    SessionPool(std::vector<std::string> nodeUrls, std::string username, std::string password,
                uint64_t maxSize);
    // Closes the pool; never raises.
    ~SessionPool();

    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    SessionPool& setZoneId(const std::string& zoneId);
    SessionPool& setFetchSize(int32_t fetchSize);
    SessionPool& setSqlDialect(const std::string& sqlDialect);
    SessionPool& setDatabase(const std::string& database);
    SessionPool& setEnableRedirection(bool enableRedirection);
    SessionPool& setEnableAutoFetch(bool enableAutoFetch);
    SessionPool& setEnableRPCCompression(bool enableRPCCompression);  // no effect
    // The three time-outs below are those of sessions created afterwards and refuse a
    // negative value (std::invalid_argument) as the Session's setters and builder do.
    // See AbstractSessionBuilder::connectTimeoutMs (0: no bound of the library's).
    SessionPool& setConnectTimeoutMs(int32_t connectTimeoutMs);
    // See Session::setRequestTimeoutMs.
    SessionPool& setRequestTimeoutMs(int32_t requestTimeoutMs);
    // See Session::setOperationTimeoutMs. It bounds each call on a pooled session, not the
    // wait for one (setWaitToGetSessionTimeoutMs). A call of the pool itself (insertRecord,
    // executeQueryStatement, ...) that must open a session first counts that opening, node
    // discovery included, within it; one whose session breaks returns within it too: the
    // dropped session is closed by the pool's closing threads, and its place is freed only
    // once its close has run (see close() for what the server may see meanwhile).
    SessionPool& setOperationTimeoutMs(int64_t operationTimeoutMs);
    SessionPool& setUseSSL(bool useSSL);
    SessionPool& setTrustCertFilePath(const std::string& trustCertFilePath);
    SessionPool& setClientCertificateFilePath(const std::string& clientCertificateFilePath);
    SessionPool& setClientPrivateKeyFilePath(const std::string& clientPrivateKeyFilePath);
    // How long getSession waits when all maxSize sessions are in use; default
    // orvex::kDefaultPoolWaitMs (60000 ms, 60 s). Not positive: wait without limit.
    SessionPool& setWaitToGetSessionTimeoutMs(int64_t waitToGetSessionTimeoutMs);

    // Waits up to timeoutMs for a session (not positive: the pool's own wait). Raises
    // OrvexException on timeout ("Wait to get session timeout in SessionPool, maxSize=...",
    // naming the likely cause) and on a closed pool; a failure to create a session
    // propagates as it was raised.
    //
    // A session stays taken while its PooledSession or a PooledSessionDataSet made from it
    // lives. A thread that holds one while it asks for another can wait for itself: with
    // maxSize threads doing so the pool runs dry and every one of them times out. Release
    // the data set (or the session) before asking again, or size the pool for it.
    PooledSession getSession();
    PooledSession getSession(int64_t timeoutMs);
    // Sessions that exist or are being created, less the idle ones and the dropped ones
    // still being closed: the sessions in use.
    uint64_t activeCount() const;

    // One operation on a session taken for it and given back after.
    void executeNonQueryStatement(const std::string& sql);
    void insertRecord(const std::string& deviceId, int64_t time,
                      const std::vector<std::string>& measurements,
                      const std::vector<std::string>& values);
    void insertRecords(const std::vector<std::string>& deviceIds, const std::vector<int64_t>& times,
                       const std::vector<std::vector<std::string>>& measurementsList,
                       const std::vector<std::vector<std::string>>& valuesList);
    void insertTablet(Tablet& tablet, bool sorted = false);
    void insertAlignedTablet(Tablet& tablet, bool sorted = false);
    void insertTablets(std::unordered_map<std::string, Tablet*>& tablets, bool sorted = false);
    // The session stays checked out until the returned set is released.
    PooledSessionDataSet executeQueryStatement(const std::string& sql);
    PooledSessionDataSet executeQueryStatement(const std::string& sql, int64_t timeoutInMs);

    // Drops the idle sessions and makes every later or waiting getSession raise "SessionPool
    // is closed."; sessions in use are dropped when they come back. The dropped sessions are
    // closed side by side, each on a closing thread of its own (started for it, ended once
    // nothing is left to close), never on a caller's thread, also when a call still in flight
    // gives one back after close(): close() and the destructor return once every session
    // dropped so far is closed, within about one session's closing bound however many there
    // are. Closing twice drops nothing more. Until a dropped session's close has reached the
    // server (never, for one whose call was cut by the operation time-out: its connection is
    // closed without it), the server may count it beside the session that replaces it.
    void close();

private:
    friend class PooledSession;
    friend class SessionPoolAccess;
    class ORVEX_NO_EXPORT Impl;

    std::unique_ptr<Impl> impl_;
};

#endif  // ORVEX_SESSION_POOL_H
