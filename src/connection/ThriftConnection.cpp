/*
 * Opens and uses one direct session to a single node, outside any retry loop. init() builds and
 * opens the transport, registers its socket with the optional SocketCut, logs in while the login
 * deadline is held on the transport, then fetches a statement id. executeQueryStatement() runs one
 * query and hands the reply to a data set that shares the client and a fresh fetch budget. close()
 * stops the socket watch, closes the server session and then the transport. setSocketCut() must
 * come before init() for the socket to be watched.
 */
#include "connection/ThriftConnection.h"

#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"
#include "IClientRPCService.h"
#include "connection/ConnectionPolicy.h"
#include "connection/LoginFailures.h"
#include "connection/SocketCut.h"
#include "connection/ZoneId.h"
#include "model/LoginTimedOut.h"
#include "query/SessionDataSetFactory.h"
#include "rpc/RpcUtils.h"
#include "rpc/ThriftFactory.h"
#include "rpc/ThriftFailure.h"

using apache::thrift::transport::TTransportException;

ThriftConnection::ThriftConnection(const TEndPoint& endPoint, int32_t /*bufferSize*/,
                                   int32_t /*maxFrameSize*/, int32_t connectTimeoutMs,
                                   int32_t fetchSize)
    : endPoint_(endPoint), connectTimeoutMs_(connectTimeoutMs), fetchSize_(fetchSize) {}

// Drops the duplicate descriptor the SocketCut holds, so the socket does not stay open in the
// kernel.
ThriftConnection::~ThriftConnection() {
    if (cut_) {
        cut_->unwatch();
    }
}

void ThriftConnection::setSocketCut(std::shared_ptr<orvex::SocketCut> cut) {
    cut_ = std::move(cut);
}

void ThriftConnection::init(const std::string& username, const std::string& password,
                            bool enableRPCCompression, const SslConfig& sslConfig,
                            const std::string& zoneId, const std::string& version) {
    const std::string node = orvex::nodeText(endPoint_);
    // Reset on each login; it is set again only when the server refuses the login.
    loginRefused_ = false;
    if (cut_) {
        cut_->unwatch();  // the socket of an earlier login, closed with it below
        // Checked before any connect, so no new socket is opened once discovery is stopping.
        if (cut_->isCut()) {
            throw OrvexConnectionException(
                orvex::cannotConnectText(endPoint_, "node discovery is stopping"));
        }
    }
    const orvex::CallDeadline login = orvex::policy::loginDeadline(connectTimeoutMs_);
    // The login is bounded by whichever ends first: its own deadline or the caller's.
    const orvex::CallDeadline bound = login.earlier(call_);
    if (bound.passed()) {
        throw orvex::LoginTimedOutException(orvex::loginTimedOutText(endPoint_, bound.text()));
    }
    // A non-positive connect time-out means unbounded. When the bound is set, unbounded becomes
    // the largest int so that clip has a finite value to cut down to the bound.
    int connectMs = connectTimeoutMs_ > 0 ? connectTimeoutMs_ : 0;
    if (bound.bounded()) {
        connectMs = static_cast<int>(
            bound.clip(connectMs > 0 ? connectMs : std::numeric_limits<int>::max()));
    }
    // Every exchange after the login is bounded by the connect time-out, as a request
    // time-out.
    auto exchangeTimeoutMs = std::make_shared<std::atomic<int32_t>>(connectTimeoutMs_);
    orvex::ClientTransport built = orvex::newSessionTransport(
        endPoint_.ip, endPoint_.port, connectMs, sslConfig,
        orvex::keptTlsSocketFactory(socketFactory_, sslConfig), exchangeTimeoutMs);
    // The transport's deadline also takes the caller's deadline, as setCallDeadline does later.
    built.deadline->setCallDeadline(call_);
    transport_ = built.transport;
    deadline_ = built.deadline;
    try {
        orvex::openSessionTransport(built, orvex::policy::kSessionKeepalive);
    } catch (const TTransportException& e) {
        // No connection was made: nothing was lost.
        throw OrvexConnectionException(orvex::cannotConnectText(endPoint_, e.what()));
    } catch (const std::exception&) {
        orvex::rethrowAsLibraryException(std::current_exception(), node);
    }
    // Watched only after opening, once the socket has a descriptor; watch() shuts it down at once
    // if a cut already came.
    if (cut_) {
        cut_->watch(built.socket->getSocketFD());
    }
    // However slowly the node answers, the login (TLS handshake included) ends in time.
    built.deadline->hold(login);

    // A given zone is used as it is; otherwise the system default zone is used.
    if (!zoneId.empty()) {
        zoneId_ = zoneId;
    } else {
        initZoneId();
    }

    auto protocol = enableRPCCompression ? orvex::newCompactProtocol(transport_)
                                         : orvex::newProtocol(transport_);
    client_ = std::make_shared<IClientRPCServiceClient>(protocol);

    TSOpenSessionReq openReq;
    openReq.__set_username(username);
    openReq.__set_password(password);
    openReq.__set_zoneId(zoneId_);
    openReq.__set_configuration({{"version", version}});
    try {
        TSOpenSessionResp openResp;
        client_->openSession(openResp, openReq);
        RpcUtils::verifySuccess(openResp.status);
        sessionId_ = openResp.sessionId;
        // The statement id is requested with the new session id, inside the same failure handling
        // as the login.
        statementId_ = client_->requestStatementId(sessionId_);
    } catch (const std::exception& e) {
        const std::exception_ptr failure = std::current_exception();
        // Only an ExecutionException, raised by the status check when the server refuses, marks
        // the login as refused; transport losses do not.
        loginRefused_ = dynamic_cast<const ExecutionException*>(&e) != nullptr;
        // The login failure is what the caller needs to see; a failing close adds nothing.
        if (cut_) {
            cut_->unwatch();
        }
        try {
            transport_->close();
        } catch (const std::exception&) {
        }
        // A login lost at the transport stays a connection failure and says so; a refused
        // login, or any other failure, is a plain OrvexException whatever status check raised
        // it.
        if (const auto* lost = dynamic_cast<const TTransportException*>(&e)) {
            throw OrvexConnectionException(
                orvex::loginLostText(endPoint_, *lost, transport_.get(), sslConfig.useSSL));
        }
        // During this conversion, an OrvexConnectionException passes through unchanged, and any
        // other OrvexException subclass becomes a plain OrvexException with the same text.
        try {
            orvex::rethrowAsLibraryException(failure, node);
        } catch (const OrvexConnectionException&) {
            throw;
        } catch (const OrvexException& err) {
            throw OrvexException(err.what());
        }
    }
    // The login's hold on the deadline ends only after a successful login; later exchanges are
    // bounded by the request time-out.
    built.deadline->release();
}

// Stored for the next init() and applied to the current transport if one exists.
void ThriftConnection::setCallDeadline(const orvex::CallDeadline& call) {
    call_ = call;
    if (deadline_) {
        deadline_->setCallDeadline(call);
    }
}

void ThriftConnection::initZoneId() {
    if (zoneId_.empty()) {
        zoneId_ = orvex::systemDefaultZoneId();
    }
}

std::unique_ptr<SessionDataSet> ThriftConnection::executeQueryStatement(const std::string& sql,
                                                                        int64_t timeoutMs,
                                                                        int32_t maxFetches) {
    TSExecuteStatementReq req;
    req.__set_sessionId(sessionId_);
    req.__set_statement(sql);
    req.__set_statementId(statementId_);
    req.__set_timeout(timeoutMs);

    TSExecuteStatementResp resp;
    // A new budget for each query, so a data set from an earlier query keeps the budget it was
    // given.
    fetchBudget_ = std::make_shared<orvex::FetchBudget>();
    fetchBudget_->left = maxFetches;
    try {
        client_->executeQueryStatementV2(resp, req);
    } catch (const std::exception&) {
        orvex::rethrowAsLibraryException(std::current_exception(), orvex::nodeText(endPoint_));
    }
    try {
        RpcUtils::verifySuccess(resp.status);
    } catch (const OrvexException& e) {
        // Callers of this connection treat a node that refuses the query like one they
        // cannot reach: both mean "ask another node".
        throw OrvexConnectionException(e.what());
    }

    // The reply's result strings are moved into the blocks rather than copied.
    orvex::DataSetSource source =
        orvex::sourceOfReply(resp, orvex::ReplyBlocks::fromStrings(std::move(resp.queryResult)));
    source.statementId = statementId_;
    source.client = client_;
    source.sessionId = sessionId_;
    source.timeout = connectTimeoutMs_;
    source.fetchSize = fetchSize_;
    source.zoneId = zoneId_;
    source.timeFactor = timeFactor_;
    // No fetching ahead: this connection's own calls take no turns on its stream.
    source.fetchBudget = fetchBudget_;
    return orvex::makeSessionDataSet(source);
}

// False before any query has run.
bool ThriftConnection::fetchLimitReached() const { return fetchBudget_ && fetchBudget_->reached; }

// A failure in either step is raised as a connection exception, and the first failure ends
// close().
void ThriftConnection::close() {
    if (cut_) {
        cut_->unwatch();
    }
    if (client_) {
        TSCloseSessionReq req;
        req.__set_sessionId(sessionId_);
        TSStatus status;
        try {
            client_->closeSession(status, req);
        } catch (const std::exception&) {
            orvex::rethrowAsLibraryException(std::current_exception(), orvex::nodeText(endPoint_),
                                             orvex::FailureRule::AsConnectionException);
        }
    }
    if (transport_ && transport_->isOpen()) {
        try {
            transport_->close();
        } catch (const std::exception&) {
            orvex::rethrowAsLibraryException(std::current_exception(), orvex::nodeText(endPoint_),
                                             orvex::FailureRule::AsConnectionException);
        }
    }
}
