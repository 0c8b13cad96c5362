#ifndef ORVEX_CONNECTION_SESSION_CONNECTION_H
#define ORVEX_CONNECTION_SESSION_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "IClientRPCService.h"
#include "SessionDataSet.h"
#include "SslConfig.h"
#include "client_types.h"
#include "common_types.h"
#include "connection/ConnectionOwner.h"
#include "connection/INodesSupplier.h"
#include "connection/LoginFailures.h"
#include "connection/RetryLoop.h"
#include "model/Mutex.h"
#include "rpc/CallDeadline.h"
#include "rpc/ReplyBlocks.h"
#include "rpc/ReplyInFlight.h"

namespace orvex {
class ExchangeDeadline;
}  // namespace orvex

namespace apache {
namespace thrift {
namespace transport {
class TSocket;
class TSSLSocketFactory;
class TTransport;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

// One logged-in server session over one transport to one node. Created only with
// std::make_shared (reconnect hands shared pointers to itself to its owner) and only logged
// in: the constructor fails when the first login fails.
//
// Thread-safety: every server call takes the connection's call lock, so calls made on one
// connection from several threads run one after another; a retried call keeps the lock
// through its waits and reconnects. Lock order (model/LockRank.h): call lock, then the
// stream's turn, the session mutex, the node supplier's mutex; the connection's state mutex
// comes after all of them. getEndPoint, getSessionClient, getSessionId and the other getters
// copy under the state mutex and may be called from any thread, also while a call runs.
//
// Recovery: a call that fails while sending, or part-way through reading its reply (a
// transport or protocol failure, not an exception reply of the server), closes the
// transport and so leaves the connection broken: it no longer knows where the next reply
// starts. The failing call keeps the rules of its loop (a write reconnects and retries; a
// query, statement or schema call fails at once, so that nothing the server may have
// applied is sent twice). Before any call sends its request, the connection also asks its
// socket, without blocking, whether the peer closed or reset it meanwhile (a node that
// restarted): such a connection counts as broken too. A call on a broken connection first
// logs in again through reconnect() and then makes its attempt, so a node that is back
// costs no failed call. When no node accepts, a write runs its loop all the same (wait, log
// in, attempt); any other call raises OrvexConnectionException at once and the call after
// it tries again.
//
// Time. Every login made by the constructor ends within kLoginTimeouts connect time-outs
// of its start, however slowly the node sends: the TCP connect waits at most one, and the
// TLS handshake, openSession, requestStatementId and setTimeZone share the rest. A
// reconnect has one such bound over its whole walk (every pass, every login in it). With a
// request time-out set (the owner's LoginSettings::requestTimeoutMs, read at each exchange)
// every exchange after the login, from its send to the end of its reply, takes at most
// that long. With an operation time-out set (LoginSettings::operationTimeoutMs, read at
// each call's entry) the call's deadline, an orvex::CallDeadline taken by CallLock, bounds
// the whole call: the login again before it, every exchange, the retry loop's waits and
// re-logins; each of those ends at the earliest of its own bound and the call's. A call
// whose time runs out fails with OrvexConnectionException containing "timed out" and the
// node's host:port and leaves the connection broken. A session call that spans several
// connections (a write's resend elsewhere, a redirected query, the login of a redirect
// target) takes its deadline once, at its entry, and hands it to each of them as `call`
// (the constructor's `callDeadline`): the connection's call then ends at the earlier of
// that and its own, so the session call as a whole ends within its one deadline. The
// default, an unbounded `call`, leaves a call as the connection's own deadline makes it.
// Without either setting a call waits as long as the server takes. Session sockets keep TCP
// keepalive on (ConnectionPolicy.h).
class SessionConnection : public std::enable_shared_from_this<SessionConnection> {
public:
    template <class T>
    using RetryResult = orvex::RetryResult<T>;

    // Where the constructor logs in.
    enum class FirstLogin {
        // `endPoint` alone; raises what init() raises.
        ThisNode,
        // The first node that accepts, walking the node supplier's list once from `endPoint`
        // (policy::openingDeadline over the walk: one connect time-out for each node but the
        // last, which gets what is left): a node that cannot be reached or does not finish
        // its login in time is passed over, and so is one that fails outside the library's
        // own exceptions (an old server protocol). A refusal
        // (OrvexException other than OrvexConnectionException) and invalid settings
        // (std::invalid_argument) end the walk at once, raised as they are. When no node
        // is left: a lone node's OrvexConnectionException as init() raised it, else
        // std::runtime_error "No available node to establish SessionConnection." naming
        // every node of the list: why each node tried failed, and which were not tried.
        AnyListedNode,
    };

    // Logs in with `owner`'s login settings, as `firstLogin` says. An empty zoneId means
    // the local UTC offset at the epoch ("%z").
    // REQUIRES: `owner` outlives the connection or calls close() before it goes away.
    SessionConnection(ConnectionOwner* owner, const TEndPoint& endPoint, const std::string& zoneId,
                      std::shared_ptr<INodesSupplier> nodesSupplier, int32_t fetchSize,
                      int32_t maxRetryCount, int64_t retryIntervalMs, int64_t connectTimeoutMs,
                      std::string sqlDialect, std::string database,
                      const orvex::CallDeadline& callDeadline = orvex::CallDeadline(),
                      FirstLogin firstLogin = FirstLogin::ThisNode);
    // Closes; failures are logged at DEBUG and dropped.
    ~SessionConnection();

    SessionConnection(const SessionConnection&) = delete;
    SessionConnection& operator=(const SessionConnection&) = delete;

    // Builds a new transport stack to the connection's current endpoint (`endPoint` names
    // it; callers pass getEndPoint()) and logs in. Failures after the transport is open
    // close it: a transport failure becomes OrvexConnectionException, library exceptions
    // and other standard exceptions (the protocol check's std::logic_error among them) are
    // raised unchanged. Invalid TLS settings raise std::invalid_argument before any socket.
    void init(const TEndPoint& endPoint, const SslConfig& sslConfig);

    // Ends the server session and closes the transport; clears the owner pointer. Calls
    // made afterwards raise OrvexConnectionException; the destructor does not close again.
    // Ends within one connect time-out, or by `within` when that comes first.
    void close(const orvex::CallDeadline& within = orvex::CallDeadline());
    // Before close() when the session itself closes (not when a connection is let go while
    // the session goes on): the data sets of this connection's queries then say so.
    void markClosingWithSession();

    // Copies, safe from any thread.
    TEndPoint getEndPoint() const;
    std::shared_ptr<IClientRPCServiceClient> getSessionClient() const;
    int64_t getSessionId() const;
    int64_t getStatementId() const;
    std::string getZoneId() const;
    std::string getDatabase() const;
    // True when the last call (or a fetch of a data set over this connection's stub) failed
    // at the transport and no login has been made since; the next call logs in again first.
    // Takes the call lock, so it waits for a call in progress.
    bool isBroken();

    // One call made directly on the stub under the call lock, with the current session id:
    // for requests the connection has no method of its own for. Thrift failures are raised
    // as the library reports them (OrvexConnectionException for a transport failure); a
    // failure part-way through the exchange closes the transport as for every call.
    TSStatus callStub(
        const std::function<TSStatus(IClientRPCServiceClient& client, int64_t sessionId)>& call);

    // Writes: retried after any failure and after a status asking for a retry, with a
    // reconnect before every repetition. A request passed by const reference is never
    // modified; one passed as an rvalue is sent in place, without a copy (the generated
    // request types have no move constructor, so a by-value parameter would copy it), and
    // is left holding the session id of the last attempt.
    void insertRecord(const TSInsertRecordReq& request,
                      const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertStringRecord(const TSInsertStringRecordReq& request,
                            const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertRecords(const TSInsertRecordsReq& request,
                       const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertStringRecords(const TSInsertStringRecordsReq& request,
                             const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertRecordsOfOneDevice(TSInsertRecordsOfOneDeviceReq request,
                                  const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertStringRecordsOfOneDevice(TSInsertStringRecordsOfOneDeviceReq request,
                                        const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertTablet(const TSInsertTabletReq& request,
                      const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertTablet(TSInsertTabletReq&& request,
                      const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertTablets(const TSInsertTabletsReq& request,
                       const orvex::CallDeadline& call = orvex::CallDeadline());
    void insertTablets(TSInsertTabletsReq&& request,
                       const orvex::CallDeadline& call = orvex::CallDeadline());
    void deleteData(const TSDeleteDataReq& request);
    void deleteTimeseries(const std::vector<std::string>& paths);

    // Schema, template, time-zone and test calls: repeated only after a status asking for a
    // retry. Those taking a reference get the session id set in the caller's request.
    void setStorageGroup(const std::string& storageGroup);
    void deleteStorageGroups(const std::vector<std::string>& storageGroups);
    void createTimeseries(TSCreateTimeseriesReq& request);
    void createAlignedTimeseries(TSCreateAlignedTimeseriesReq& request);
    void createMultiTimeseries(TSCreateMultiTimeseriesReq& request);
    void createSchemaTemplate(TSCreateSchemaTemplateReq request);
    void appendSchemaTemplate(TSAppendSchemaTemplateReq request);
    void pruneSchemaTemplate(TSPruneSchemaTemplateReq request);
    TSQueryTemplateResp querySchemaTemplate(TSQueryTemplateReq request);
    void setSchemaTemplate(TSSetSchemaTemplateReq request);
    void unsetSchemaTemplate(TSUnsetSchemaTemplateReq request);
    void testInsertTablet(TSInsertTabletReq& request);
    void testInsertStringRecord(TSInsertStringRecordReq& request);
    void testInsertRecords(TSInsertRecordsReq& request);
    void testInsertStringRecords(TSInsertStringRecordsReq& request);
    TSGetTimeZoneResp getTimeZone();
    void setTimeZone(TSSetTimeZoneReq& request);
    // One call without retry; the returned status is ignored (used at login).
    void setTimeZone(const std::string& zoneId);

    // Queries: the returned data set shares the current stub and its turns (ReplyInFlight):
    // it sends the request for its next batch as soon as a batch arrives with more to come,
    // and any later call on this connection first reads that reply and hands it over. Do not
    // iterate it while another call runs on this connection. A redirect recommendation in the
    // reply of the first attempt raises RedirectException.
    std::unique_ptr<SessionDataSet> executeQueryStatement(
        const std::string& sql, int64_t timeoutMs,
        const orvex::CallDeadline& call = orvex::CallDeadline());
    std::unique_ptr<SessionDataSet> executeRawDataQuery(const std::vector<std::string>& paths,
                                                        int64_t startTime, int64_t endTime);
    std::unique_ptr<SessionDataSet> executeLastDataQuery(const std::vector<std::string>& paths,
                                                         int64_t lastTime);
    // Sent once. A database named by the reply becomes the connection's and the owner's,
    // before the status is checked.
    void executeNonQueryStatement(const std::string& sql);

    // For the owner's onReconnected: releases connections it let go of, once this thread's
    // call is over. A reconnect calls its owner under its call lock, and the last release of
    // a replaced connection closes it (a server round trip under that connection's call
    // lock); no thread may take a call lock while it holds another (model/LockRank.h). So
    // while this thread runs a call the connections are kept, and released when it lets its
    // call lock go; outside a call they are released at once.
    static void releaseAfterCall(std::vector<std::shared_ptr<SessionConnection>> connections);

private:
    // Names callMutex_ in its lock order.
    friend class RoutingTable;

    // What a call does when its connection is broken and no node accepts a new login.
    enum class OnLostLogin {
        Raise,    // fail at once with OrvexConnectionException
        RunLoop,  // writes: go on into the write loop, which waits and logs in again
    };

    // The call lock, held for one call: every call except close() starts by making one.
    // Takes callMutex_ and, when the connection is broken or its peer has closed the socket,
    // logs in again first. Raises OrvexConnectionException (lock released) on a closed
    // connection, and when no node accepted the login unless `onLost` is RunLoop.
    // The call's deadline (call_) is taken here, before anything else the call does.
    class SCOPED_CAPABILITY CallLock {
    public:
        // `caller`: the deadline of the session call this call is part of.
        explicit CallLock(SessionConnection& connection, OnLostLogin onLost = OnLostLogin::Raise,
                          const orvex::CallDeadline& caller = orvex::CallDeadline())
            ACQUIRE(connection.callMutex_);
        // Lets the lock go, then the connections releaseAfterCall kept.
        ~CallLock() RELEASE();
        CallLock(const CallLock&) = delete;
        CallLock& operator=(const CallLock&) = delete;

    private:
        void end();
        orvex::MutexLock lock_;
    };
    void prepareCallLocked(OnLostLogin onLost) REQUIRES(callMutex_);
    // Takes a new call's deadline from the operation time-out, or `caller` when that ends
    // first, and hands it to the transport.
    void beginCallLocked(const orvex::CallDeadline& caller = orvex::CallDeadline())
        REQUIRES(callMutex_);
    // "host:port" of the current endpoint, for failure texts.
    std::string nodeTextLocked() const REQUIRES(callMutex_);
    // The failure that ended a retry loop, as the library raises it (rpc/ThriftFailure).
    OrvexConnectionException loopFailureLocked(const std::exception_ptr& failure)
        REQUIRES(callMutex_);

    // Every private member below runs with callMutex_ held (REQUIRES); so do the lambdas
    // that calls hand to the retry engine, which are annotated to say so.
    bool brokenLocked() const REQUIRES(callMutex_);
    // The one check, made by CallLock before a call sends anything, of whether the
    // peer closed or reset the socket while the connection was idle. A reply still expected
    // on the connection (awaitingReplyLocked) means the peer is alive.
    bool peerClosedLocked() const REQUIRES(callMutex_);
    // Whether a data set's fetch sent ahead still waits for its reply on the stream (the
    // call's entry reads it first, so only a fetch sent since counts).
    bool awaitingReplyLocked() const REQUIRES(callMutex_);
    std::string lostLoginText() const REQUIRES(callMutex_);
    // Logs in to endPoint_ within `login` (and the call's deadline, when that ends first).
    void initLocked(const ConnectionOwner::LoginSettings& settings,
                    const orvex::CallDeadline& login) REQUIRES(callMutex_);
    // The bound of one login starting now: kLoginTimeouts connect time-outs (none without a
    // connect time-out). A reconnect walk takes one for the whole walk.
    orvex::CallDeadline loginDeadline() const;
    void loginLocked(IClientRPCServiceClient& client,
                     const ConnectionOwner::LoginSettings& settings) REQUIRES(callMutex_);
    // `node` names the node in a failure's text; empty during a login.
    void setTimeZoneLocked(const std::string& zoneId, const std::string& node) REQUIRES(callMutex_);
    void closeTransportLocked() REQUIRES(callMutex_);
    // The failure of a login whose exchange with `target` was lost at the transport, after
    // the transport is closed: an OrvexConnectionException, a LoginTimedOutException when the
    // transport timed out; it says so when nothing came back. `tls`: the login spoke TLS.
    std::exception_ptr loginLostLocked(const TEndPoint& target, const std::exception& failure,
                                       bool tls) REQUIRES(callMutex_);
    // Logs in again to the first node of the supplier's list that accepts, from a
    // pseudo-random start, at most three passes while the walk's one login deadline and the
    // call's deadline allow; registers with the owner on success.
    bool reconnect() REQUIRES(callMutex_);
    // The constructor's login for FirstLogin::AnyListedNode.
    void openOnListedNodeLocked(const TEndPoint& first) REQUIRES(callMutex_);
    // What a walk of the node list does after a login failure that is not the node's
    // absence: a reconnect ends its pass; an opening moves on, or ends on a refusal.
    enum class WalkRule { Reconnect, Open };
    enum class WalkEnd { LoggedIn, NoneLeft, Refused, OutOfTime };
    static const char* walkFunction(WalkRule rule);
    // Tries `nodes` once around from `start`, each login within its share of `walk`; adds
    // each node that failed to `tried`. Leaves the connection logged in on LoggedIn.
    WalkEnd walkLocked(const std::vector<TEndPoint>& nodes, size_t start,
                       const orvex::CallDeadline& walk, WalkRule rule,
                       std::vector<orvex::NodeLoginFailure>& tried) REQUIRES(callMutex_);
    bool endPointListed();
    void registerWithOwner() REQUIRES(callMutex_);

    // Runs one exchange on the stub within a turn of the stream (a data set's reply in flight
    // is read first); a failure that leaves the stream in an unknown state closes the
    // transport before it is raised again.
    void exchange(const std::function<void(IClientRPCServiceClient&)>& call) REQUIRES(callMutex_);

    template <class T>
    RetryResult<T> callWithRetry(const std::function<T()>& rpc) REQUIRES(callMutex_);
    template <class T>
    RetryResult<T> callWithRetryAndVerify(const std::function<T()>& rpc) REQUIRES(callMutex_);
    template <class T>
    void callWithRetryAndVerifyWithRedirection(const std::function<T()>& rpc) REQUIRES(callMutex_);
    template <class T>
    RetryResult<T> callWithRetryAndReconnect(const std::function<T()>& rpc) REQUIRES(callMutex_);
    // Status loop followed by the outcome check with RpcUtils::verifySuccess.
    template <class T>
    T callWithRetryAndReconnectVerified(const std::function<T()>& rpc) REQUIRES(callMutex_);
    // One exchange answered with a bare status.
    TSStatus statusOfCall(
        const std::function<void(IClientRPCServiceClient& client, TSStatus& status)>& call)
        REQUIRES(callMutex_);
    // statusOfCall() through the status loop, then RpcUtils::verifySuccess.
    void statusCall(
        const std::function<void(IClientRPCServiceClient& client, TSStatus& status)>& call)
        REQUIRES(callMutex_);
    // Runs a query through the status loop: each attempt sends `request` (with the current
    // session and statement ids) by `send` and reads the reply of `operation`; the data set is
    // built from the last attempt's reply alone. `sql` and `timeout` go to the data set.
    template <class Request>
    std::unique_ptr<SessionDataSet> queryDataSet(
        Request& request, void (IClientRPCServiceClient::*send)(const Request&),
        const char* operation, const std::string& sql, int64_t timeout) REQUIRES(callMutex_);

    TSStatus insertRecordInternal(TSInsertRecordReq& request) REQUIRES(callMutex_);
    TSStatus insertStringRecordInternal(TSInsertStringRecordReq& request) REQUIRES(callMutex_);
    TSStatus insertRecordsInternal(TSInsertRecordsReq& request) REQUIRES(callMutex_);
    TSStatus insertStringRecordsInternal(TSInsertStringRecordsReq& request) REQUIRES(callMutex_);
    TSStatus insertRecordsOfOneDeviceInternal(TSInsertRecordsOfOneDeviceReq& request)
        REQUIRES(callMutex_);
    TSStatus insertStringRecordsOfOneDeviceInternal(TSInsertStringRecordsOfOneDeviceReq& request)
        REQUIRES(callMutex_);
    TSStatus insertTabletInternal(TSInsertTabletReq& request) REQUIRES(callMutex_);
    TSStatus insertTabletsInternal(TSInsertTabletsReq& request) REQUIRES(callMutex_);
    TSStatus deleteDataInternal(TSDeleteDataReq& request) REQUIRES(callMutex_);

    // Serialises the calls on this connection; held for a whole call with its retries.
    // Before the stream's turn, the session's lock (RoutingTable) and the node supplier's.
    orvex::Mutex callMutex_ ACQUIRED_BEFORE(orvex::ReplyInFlight::mutex_){
        orvex::LockRank::ConnectionCall, "SessionConnection::callMutex_"};
    // Leaf lock over the fields other threads copy (GUARDED_BY(stateMutex_) below): every
    // read and write of them holds it. Only members holding the call lock write them
    // (REQUIRES(callMutex_) on every writer), so a call sees them change only through its own
    // logins.
    mutable orvex::Mutex stateMutex_ ACQUIRED_AFTER(callMutex_){orvex::LockRank::ConnectionState,
                                                                "SessionConnection::stateMutex_"};

    // Made at the first TLS login, kept for the later ones; none for a plain connection.
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> socketFactory_
        GUARDED_BY(callMutex_);
    std::shared_ptr<apache::thrift::transport::TTransport> transport_ GUARDED_BY(callMutex_);
    // At the bottom of transport_.
    std::shared_ptr<apache::thrift::transport::TSocket> socket_ GUARDED_BY(callMutex_);
    // Bounds transport_'s exchanges; replaced with it at every login.
    std::shared_ptr<orvex::ExchangeDeadline> exchangeDeadline_ GUARDED_BY(callMutex_);
    // The deadline of the call in progress (of the last one, between calls).
    orvex::CallDeadline call_ GUARDED_BY(callMutex_);
    // The owner's operation time-out, shared live (null: none).
    std::shared_ptr<const std::atomic<int64_t>> operationTimeoutMs_;
    // Where reconnect() starts its walk of the node list.
    std::minstd_rand walkStart_ GUARDED_BY(callMutex_);
    // Why the last login of reconnect() failed, and whether it ran out of time.
    std::string lastLoginFailure_ GUARDED_BY(callMutex_);
    bool lastLoginTimedOut_ GUARDED_BY(callMutex_) = false;
    std::shared_ptr<IClientRPCServiceClient> client_ GUARDED_BY(stateMutex_);
    // The turns of client_'s stream, shared with the data sets reading through it; replaced
    // with client_ at every login.
    std::shared_ptr<orvex::ReplyInFlight> replyInFlight_ GUARDED_BY(callMutex_) =
        std::make_shared<orvex::ReplyInFlight>();
    ConnectionOwner* owner_ GUARDED_BY(callMutex_);  // not owned; cleared by close()
    int64_t sessionId_ GUARDED_BY(stateMutex_) = 0;
    int64_t statementId_ GUARDED_BY(stateMutex_) = 0;
    const int64_t connectTimeoutMs_;
    std::string zoneId_ GUARDED_BY(stateMutex_);
    TEndPoint endPoint_ GUARDED_BY(stateMutex_);
    std::vector<TEndPoint> endPointList_ GUARDED_BY(callMutex_);
    const std::shared_ptr<INodesSupplier> nodesSupplier_;
    const int32_t fetchSize_;
    const orvex::RetrySettings retry_;
    const std::string sqlDialect_;
    std::string database_ GUARDED_BY(stateMutex_);
    static constexpr int32_t kTimeFactor = 1000;
};

#endif  // ORVEX_CONNECTION_SESSION_CONNECTION_H
