#include "connection/SessionConnection.h"

#include <algorithm>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>

#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/LoginFailures.h"
#include "connection/ZoneId.h"
#include "model/Logging.h"
#include "model/LoginTimedOut.h"
#include "rpc/ExchangeDeadline.h"
#include "rpc/ResettingFramedTransport.h"
#include "rpc/RpcUtils.h"
#include "rpc/SocketHealth.h"
#include "rpc/ThriftFactory.h"
#include "rpc/ThriftFailure.h"

using apache::thrift::transport::TTransportException;

namespace {

// Constant texts are arrays, not std::string objects: a session destroyed during exit may
// still use them after the static strings of this file would have been destroyed.
constexpr char kVersionKey[] = "version";
constexpr char kSqlDialectKey[] = "sql_dialect";
constexpr char kDatabaseKey[] = "db";
constexpr char kProtocolNotSupported[] = "Protocol not supported, Client version is ";
constexpr char kServerVersionIs[] = ", but Server version is ";
constexpr char kCloseSessionFailed[] =
    "Session::close() client->closeSession() error, maybe remote server is down. ";
constexpr char kCloseTransportFailed[] = "Session::close() transport->close() error. ";
constexpr char kClosedConnection[] = "SessionConnection is closed";
constexpr char kNoNodeAfterLoss[] =
    "The connection to the server was lost and no node accepted a new login: ";

// Socket time-outs are ints; 0 means no bound.
int clampedMs(int64_t ms) {
    if (ms <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// Whether this thread holds a call lock (CallLock), and the connections releaseAfterCall
// keeps until it lets it go. A thread holds at most one call lock at a time.
thread_local bool tInCall = false;
thread_local std::vector<std::shared_ptr<SessionConnection>> tReleasedAfterCall;

}  // namespace

SessionConnection::SessionConnection(ConnectionOwner* owner, const TEndPoint& endPoint,
                                     const std::string& zoneId,
                                     std::shared_ptr<INodesSupplier> nodesSupplier,
                                     int32_t fetchSize, int32_t maxRetryCount,
                                     int64_t retryIntervalMs, int64_t connectTimeoutMs,
                                     std::string sqlDialect, std::string database,
                                     const orvex::CallDeadline& callDeadline, FirstLogin firstLogin)
    : owner_(owner),
      connectTimeoutMs_(connectTimeoutMs),
      zoneId_(zoneId.empty() ? orvex::systemDefaultZoneId() : zoneId),
      endPoint_(endPoint),
      endPointList_{endPoint},
      nodesSupplier_(std::move(nodesSupplier)),
      fetchSize_(fetchSize),
      retry_{maxRetryCount, retryIntervalMs},
      sqlDialect_(std::move(sqlDialect)),
      database_(std::move(database)) {
    walkStart_.seed(std::random_device{}());
    if (owner_ == nullptr) {
        throw OrvexException("SessionConnection needs the session that owns it");
    }
    orvex::MutexLock lock(callMutex_);
    const ConnectionOwner::LoginSettings settings = owner_->loginSettings();
    operationTimeoutMs_ = settings.operationTimeoutMs;
    call_ = callDeadline;  // a login made during a session call ends within that call
    if (firstLogin == FirstLogin::AnyListedNode) {
        openOnListedNodeLocked(endPoint);
        return;
    }
    initLocked(settings, loginDeadline());
}

SessionConnection::~SessionConnection() {
    {
        orvex::MutexLock lock(callMutex_);
        if (owner_ == nullptr) {
            return;  // closed by its owner already: nothing is left to end
        }
    }
    try {
        close();
    } catch (const std::exception& e) {
        log_debug(e.what());
    }
}

void SessionConnection::init(const TEndPoint& endPoint, const SslConfig& sslConfig) {
    orvex::MutexLock lock(callMutex_);
    if (owner_ == nullptr) {
        throw OrvexException(kClosedConnection);
    }
    {
        orvex::MutexLock state(stateMutex_);
        endPoint_ = endPoint;
    }
    ConnectionOwner::LoginSettings settings = owner_->loginSettings();
    settings.sslConfig = sslConfig;
    initLocked(settings, loginDeadline());
}

// The lock's own steps: the analysis takes the constructor's ACQUIRE as given.
SessionConnection::CallLock::CallLock(SessionConnection& connection, OnLostLogin onLost,
                                      const orvex::CallDeadline& caller) NO_THREAD_SAFETY_ANALYSIS
    : lock_(connection.callMutex_) {
    tInCall = true;
    try {
        connection.beginCallLocked(caller);
        connection.prepareCallLocked(onLost);
    } catch (...) {
        end();
        throw;
    }
}

SessionConnection::CallLock::~CallLock() NO_THREAD_SAFETY_ANALYSIS { end(); }

void SessionConnection::CallLock::end() NO_THREAD_SAFETY_ANALYSIS {
    lock_.unlock();
    tInCall = false;
    // Released here, after the lock: the last release of one closes it.
    std::vector<std::shared_ptr<SessionConnection>> released;
    released.swap(tReleasedAfterCall);
}

void SessionConnection::releaseAfterCall(
    std::vector<std::shared_ptr<SessionConnection>> connections) {
    if (!tInCall) {
        return;  // no call lock held: they go as `connections` does, now
    }
    for (auto& connection : connections) {
        tReleasedAfterCall.push_back(std::move(connection));
    }
}

void SessionConnection::beginCallLocked(const orvex::CallDeadline& caller) {
    call_ = orvex::CallDeadline::ofOperation(operationTimeoutMs_.get()).earlier(caller);
    if (exchangeDeadline_) {
        exchangeDeadline_->setCallDeadline(call_);
    }
}

std::string SessionConnection::nodeTextLocked() const { return orvex::nodeText(getEndPoint()); }

OrvexConnectionException SessionConnection::loopFailureLocked(const std::exception_ptr& failure) {
    if (call_.passed()) {
        closeTransportLocked();  // a call out of time leaves its connection broken
    }
    return orvex::loopFailure(failure, nodeTextLocked());
}

orvex::CallDeadline SessionConnection::loginDeadline() const {
    return orvex::policy::loginDeadline(connectTimeoutMs_);
}

void SessionConnection::prepareCallLocked(OnLostLogin onLost) {
    if (owner_ == nullptr) {
        throw OrvexConnectionException(kClosedConnection);
    }
    // A data set's reply in flight is read and handed over first: the checks below then see
    // the stream as this call will, and should reading it fail at the transport, this call
    // logs in again instead of failing for it.
    { const orvex::ReplyInFlight::Turn settled(*replyInFlight_); }
    if ((brokenLocked() || peerClosedLocked()) && !reconnect() && onLost == OnLostLogin::Raise) {
        throw OrvexConnectionException(lostLoginText());
    }
}

bool SessionConnection::brokenLocked() const { return !transport_ || !transport_->isOpen(); }

bool SessionConnection::awaitingReplyLocked() const { return replyInFlight_->awaiting(); }

bool SessionConnection::peerClosedLocked() const {
    if (awaitingReplyLocked()) {
        return false;  // the peer is answering: a reply on its way is no close
    }
    if (!orvex::peerHasClosed(socket_->getSocketFD())) {
        return false;
    }
    log_debug("The peer closed the connection to " + orvex::nodeText(getEndPoint()) +
              "; logging in again before the call");
    return true;
}

std::string SessionConnection::lostLoginText() const {
    return std::string(kNoNodeAfterLoss) + lastLoginFailure_;
}

bool SessionConnection::isBroken() {
    orvex::MutexLock lock(callMutex_);
    return owner_ != nullptr && brokenLocked();
}

void SessionConnection::initLocked(const ConnectionOwner::LoginSettings& settings,
                                   const orvex::CallDeadline& login) {
    const TEndPoint target = getEndPoint();
    // The login ends at its own bound or the call's, whichever comes first; the connect
    // waits at most one connect time-out of that.
    const orvex::CallDeadline bound = login.earlier(call_);
    if (bound.passed()) {
        throw orvex::LoginTimedOutException(orvex::loginTimedOutText(target, bound.text()));
    }
    int timeoutMs = clampedMs(connectTimeoutMs_);
    if (bound.bounded()) {
        timeoutMs =
            clampedMs(bound.clip(timeoutMs > 0 ? timeoutMs : std::numeric_limits<int>::max()));
    }
    // Invalid TLS settings and unreadable certificate files are raised as they are, before
    // any socket exists.
    orvex::ClientTransport built = orvex::newSessionTransport(
        target.ip, target.port, timeoutMs, settings.sslConfig,
        orvex::keptTlsSocketFactory(socketFactory_, settings.sslConfig), settings.requestTimeoutMs);
    built.deadline->setOperationTimeout(operationTimeoutMs_);
    built.deadline->setCallDeadline(call_);
    transport_ = built.transport;
    socket_ = built.socket;
    exchangeDeadline_ = built.deadline;
    try {
        orvex::openSessionTransport(built, orvex::policy::kSessionKeepalive);
    } catch (const TTransportException& e) {
        // Its own text: the failure names the node it could not reach.
        log_debug(e.what());
        throw OrvexConnectionException(orvex::cannotConnectText(target, e.what()));
    }
    // However slowly the node answers, the login (TLS handshake included) ends in time.
    built.deadline->hold(login);
    auto client = std::make_shared<IClientRPCServiceClient>(orvex::newProtocol(transport_));
    replyInFlight_ = std::make_shared<orvex::ReplyInFlight>();
    {
        orvex::MutexLock state(stateMutex_);
        client_ = client;
    }
    try {
        loginLocked(*client, settings);
    } catch (const TTransportException& e) {
        std::rethrow_exception(loginLostLocked(target, e, settings.sslConfig.useSSL));
    } catch (const OrvexConnectionException& e) {
        // The login's time-zone call, lost at the transport.
        std::rethrow_exception(loginLostLocked(target, e, settings.sslConfig.useSSL));
    } catch (const std::exception& e) {
        // Library exceptions (a refused login) and the rest (the protocol check, protocol
        // and application failures of Thrift) reach the caller unchanged.
        log_debug(e.what());
        closeTransportLocked();
        throw;
    }
    built.deadline->release();
}

std::exception_ptr SessionConnection::loginLostLocked(const TEndPoint& target,
                                                     const std::exception& failure, bool tls) {
    log_debug(failure.what());
    closeTransportLocked();
    const std::string text = orvex::loginLostText(target, failure, transport_.get(), tls);
    const auto* transport = dynamic_cast<const TTransportException*>(&failure);
    if (transport != nullptr && transport->getType() == TTransportException::TIMED_OUT) {
        return std::make_exception_ptr(orvex::LoginTimedOutException(text));
    }
    return std::make_exception_ptr(OrvexConnectionException(text));
}

void SessionConnection::loginLocked(IClientRPCServiceClient& client,
                                    const ConnectionOwner::LoginSettings& settings) {
    const std::string database = getDatabase();
    const std::string zoneId = getZoneId();
    std::map<std::string, std::string> configuration;
    configuration[kVersionKey] = settings.version;
    configuration[kSqlDialectKey] = sqlDialect_;
    if (!database.empty()) {
        configuration[kDatabaseKey] = database;
    }
    TSOpenSessionReq request;
    request.__set_username(settings.username);
    request.__set_password(settings.password);
    request.__set_zoneId(zoneId);
    request.__set_configuration(configuration);

    TSOpenSessionResp reply;
    client.openSession(reply, request);
    try {
        RpcUtils::verifySuccess(reply.status);
    } catch (const ExecutionException& e) {
        if (e.status.code != orvex::kAuthenticationFailed) {
            throw;
        }
        throw ExecutionException(
            orvex::refusedLoginText(e.what(), settings.username, getEndPoint()), e.status);
    }
    if (reply.serverProtocolVersion != settings.protocolVersion &&
        reply.serverProtocolVersion == TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V1) {
        throw std::logic_error(std::string(kProtocolNotSupported) +
                               to_string(settings.protocolVersion) + kServerVersionIs +
                               to_string(reply.serverProtocolVersion));
    }
    {
        orvex::MutexLock state(stateMutex_);
        sessionId_ = reply.sessionId;
    }
    const int64_t statementId = client.requestStatementId(reply.sessionId);
    {
        orvex::MutexLock state(stateMutex_);
        statementId_ = statementId;
    }
    if (!zoneId.empty()) {
        // No node in its failure: the login's own text names it.
        setTimeZoneLocked(zoneId, std::string());
    }
}

void SessionConnection::closeTransportLocked() {
    if (!transport_) {
        return;
    }
    try {
        if (transport_->isOpen()) {
            transport_->close();
        }
    } catch (const std::exception& e) {
        log_debug(e.what());
    }
}

void SessionConnection::exchange(const std::function<void(IClientRPCServiceClient&)>& call) {
    const orvex::ReplyInFlight::Turn turn(*replyInFlight_);
    if (brokenLocked()) {
        // A write's loop runs on after a failed login, and close() ends a broken connection:
        // the attempt fails here, unsent, as a transport failure.
        throw TTransportException(TTransportException::NOT_OPEN, lostLoginText());
    }
    const std::shared_ptr<IClientRPCServiceClient> client = getSessionClient();
    try {
        call(*client);
    } catch (...) {
        if (orvex::leavesStreamUnusable(std::current_exception())) {
            closeTransportLocked();
        }
        throw;
    }
}

void SessionConnection::setTimeZone(const std::string& zoneId) {
    CallLock lock(*this);
    setTimeZoneLocked(zoneId, nodeTextLocked());
}

void SessionConnection::setTimeZoneLocked(const std::string& zoneId, const std::string& node) {
    TSSetTimeZoneReq request;
    request.__set_sessionId(getSessionId());
    request.__set_timeZone(zoneId);
    try {
        TSStatus ignored;
        exchange([&](IClientRPCServiceClient& client) { client.setTimeZone(ignored, request); });
    } catch (...) {
        orvex::rethrowAsLibraryException(std::current_exception(), node);
    }
    orvex::MutexLock state(stateMutex_);
    zoneId_ = zoneId;
}

void SessionConnection::markClosingWithSession() {
    orvex::MutexLock lock(callMutex_);
    if (auto* framed = dynamic_cast<orvex::ResettingFramedTransport*>(transport_.get())) {
        framed->markClosedWithSession();
    }
}

void SessionConnection::close(const orvex::CallDeadline& within) {
    orvex::MutexLock lock(callMutex_);
    owner_ = nullptr;
    // Closing is a call of its own, bounded even without any time-out set: an application
    // must be able to shut down while a node is frozen. One deadline over the closeSession
    // exchange and the transport's close.
    const orvex::CallDeadline bound =
        orvex::policy::closeDeadline(connectTimeoutMs_).earlier(within);
    beginCallLocked(bound);
    if (exchangeDeadline_ && transport_ && transport_->isOpen()) {
        exchangeDeadline_->hold(bound);
    }
    std::string failures;
    try {
        TSCloseSessionReq request;
        request.__set_sessionId(getSessionId());
        TSStatus ignored;
        exchange([&](IClientRPCServiceClient& client) { client.closeSession(ignored, request); });
    } catch (const TTransportException& e) {
        log_debug(e.what());
        orvex::rethrowAsLibraryException(std::current_exception(), nodeTextLocked());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Its own report: the close goes on to the transport, and both failures are told.
        log_debug(e.what());
        failures = std::string(kCloseSessionFailed) + e.what() + "\n";
    }
    if (transport_ && transport_->isOpen()) {
        try {
            transport_->close();
        } catch (const std::exception& e) {
            log_debug(e.what());
            failures += std::string(kCloseTransportFailed) + e.what() + "\n";
            throw OrvexException(failures);
        }
    }
    if (!failures.empty()) {
        throw OrvexException(failures);
    }
}

TSStatus SessionConnection::callStub(
    const std::function<TSStatus(IClientRPCServiceClient& client, int64_t sessionId)>& call) {
    CallLock lock(*this);
    const int64_t sessionId = getSessionId();
    TSStatus status;
    try {
        exchange([&](IClientRPCServiceClient& client) { status = call(client, sessionId); });
    } catch (...) {
        orvex::rethrowAsLibraryException(std::current_exception(), nodeTextLocked());
    }
    return status;
}

TEndPoint SessionConnection::getEndPoint() const {
    orvex::MutexLock state(stateMutex_);
    return endPoint_;
}

std::shared_ptr<IClientRPCServiceClient> SessionConnection::getSessionClient() const {
    orvex::MutexLock state(stateMutex_);
    return client_;
}

int64_t SessionConnection::getSessionId() const {
    orvex::MutexLock state(stateMutex_);
    return sessionId_;
}

int64_t SessionConnection::getStatementId() const {
    orvex::MutexLock state(stateMutex_);
    return statementId_;
}

std::string SessionConnection::getZoneId() const {
    orvex::MutexLock state(stateMutex_);
    return zoneId_;
}

std::string SessionConnection::getDatabase() const {
    orvex::MutexLock state(stateMutex_);
    return database_;
}
