// The connection's queries and the non-query statement.

#include "RedirectException.h"
#include "connection/SessionConnectionRetry.h"
#include "model/Logging.h"
#include "query/SessionDataSetFactory.h"
#include "rpc/ExchangeDeadline.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/ThriftFailure.h"

using Client = IClientRPCServiceClient;

namespace orvex {

// One attempt's answer to a query: its reply and the result blocks it carried, together, so
// that nothing of an attempt the status loop discards reaches the data set.
struct QueryAnswer {
    // Filled together with `blocks` by receiveQueryReply from the same received message.
    TSExecuteStatementResp reply;
    ReplyBlocks blocks;
};

// The status loop judges an answer by its reply's status.
inline const TSStatus& statusOf(const QueryAnswer& answer) { return answer.reply.status; }

}  // namespace orvex

// Shared by the three query kinds. `send` is only the stub's send half; receiveQueryReply reads
// the answer and fills the reply and the blocks together. The status loop may reconnect between
// attempts; the status is checked and the data set built only after the loop ends.
template <class Request>
std::unique_ptr<SessionDataSet> SessionConnection::queryDataSet(
    Request& request, void (Client::*send)(const Request&), const char* operation,
    const std::string& sql, int64_t timeout) {
    RetryResult<orvex::QueryAnswer> outcome =
        callWithRetryAndReconnect<orvex::QueryAnswer>([&]() REQUIRES(callMutex_) {
            // Both ids are set on every attempt, because a reconnect can give new ones.
            request.__set_sessionId(getSessionId());
            request.__set_statementId(getStatementId());
            orvex::QueryAnswer answer;
            exchange([&](Client& client) {
                (client.*send)(request);
                orvex::receiveQueryReply(*client.getInputProtocol(), operation, answer.reply,
                                         answer.blocks);
            });
            return answer;
        });
    if (outcome.getException()) {
        throw loopFailureLocked(outcome.getException());
    }
    orvex::QueryAnswer answer = outcome.takeResult();
    TSExecuteStatementResp& reply = answer.reply;
    // A redirect is honoured only when the first attempt answered; after any retry, the status
    // goes through verifySuccess alone.
    if (outcome.getRetryAttempts() == 0) {
        try {
            RpcUtils::verifySuccessWithRedirection(reply.status);
        } catch (const RedirectException&) {
            // The server opened the query before recommending another node, and no data set
            // will own it: close it here, so that no path leaves it open on the server.
            if (reply.__isset.queryId) {
                // Built from the current ids and the reply's queryId, so it reaches the session
                // that opened the query.
                TSCloseOperationReq close;
                close.__set_sessionId(getSessionId());
                close.__set_statementId(getStatementId());
                close.__set_queryId(reply.queryId);
                try {
                    // Bounded like every close, whatever the call's time-outs say.
                    const orvex::HeldDeadline bounded(
                        exchangeDeadline_.get(), orvex::policy::closeDeadline(connectTimeoutMs_));
                    TSStatus status;
                    // A failing close is only logged, because the redirect is what the caller must
                    // see.
                    exchange([&](Client& client) { client.closeOperation(status, close); });
                    RpcUtils::verifySuccess(status);
                } catch (const std::exception& e) {
                    log_warn("Closing a redirected query failed: " + extractExceptionMessage(e));
                }
            }
            // Rethrows the RedirectException so the caller can follow the recommendation.
            throw;
        }
    } else {
        RpcUtils::verifySuccess(reply.status);
    }
    orvex::DataSetSource source = orvex::sourceOfReply(reply, std::move(answer.blocks));
    source.sql = sql;
    // These ids are read after the loop, so the data set uses those of the session the answer came
    // from.
    source.statementId = getStatementId();
    source.client = getSessionClient();
    source.sessionId = getSessionId();
    source.timeout = timeout;
    source.fetchSize = fetchSize_;
    source.zoneId = getZoneId();
    source.timeFactor = kTimeFactor;
    // The data set shares the connection's replyInFlight_ and gets a close limit derived from the
    // connect time-out.
    source.replyInFlight = replyInFlight_;
    source.closeLimitMs = orvex::policy::closeLimitMs(connectTimeoutMs_);
    return orvex::makeSessionDataSet(source);
}

// Unlike the other queries, a lost login raises here instead of running the login loop, and the
// caller's deadline bounds the call.
std::unique_ptr<SessionDataSet> SessionConnection::executeQueryStatement(
    const std::string& sql, int64_t timeoutMs, const orvex::CallDeadline& call) {
    CallLock lock(*this, OnLostLogin::Raise, call);
    TSExecuteStatementReq request;
    request.__set_statement(sql);
    request.__set_timeout(timeoutMs);
    request.__set_enableRedirectQuery(true);
    return queryDataSet(request, &Client::send_executeQueryStatementV2, "executeQueryStatementV2",
                        sql, timeoutMs);
}

std::unique_ptr<SessionDataSet> SessionConnection::executeRawDataQuery(
    const std::vector<std::string>& paths, int64_t startTime, int64_t endTime) {
    CallLock lock(*this);
    TSRawDataQueryReq request;
    request.__set_fetchSize(fetchSize_);
    request.__set_paths(paths);
    request.__set_startTime(startTime);
    request.__set_endTime(endTime);
    // A raw query has no statement text, and its time-out is the connect time-out.
    return queryDataSet(request, &Client::send_executeRawDataQueryV2, "executeRawDataQueryV2",
                        std::string(), connectTimeoutMs_);
}

std::unique_ptr<SessionDataSet> SessionConnection::executeLastDataQuery(
    const std::vector<std::string>& paths, int64_t lastTime) {
    CallLock lock(*this);
    TSLastDataQueryReq request;
    request.__set_fetchSize(fetchSize_);
    request.__set_paths(paths);
    request.__set_time(lastTime);
    return queryDataSet(request, &Client::send_executeLastDataQuery, "executeLastDataQuery",
                        std::string(), connectTimeoutMs_);
}

// Runs once with no retry loop, using the session id of the moment. Any failure is logged at debug
// level and raised as a library exception that names the node.
void SessionConnection::executeNonQueryStatement(const std::string& sql) {
    CallLock lock(*this);
    TSExecuteStatementReq request;
    request.__set_sessionId(getSessionId());
    request.__set_statementId(getStatementId());
    request.__set_statement(sql);
    request.__set_timeout(0);
    try {
        TSExecuteStatementResp reply;
        exchange([&](Client& client) { client.executeUpdateStatementV2(reply, request); });
        // The database changes before the status is judged: a failing statement may still
        // have switched it on the server.
        if (!reply.database.empty()) {
            {
                orvex::MutexLock state(stateMutex_);
                database_ = reply.database;
            }
            // owner_ is told outside stateMutex_, which the block above has already released.
            if (owner_ != nullptr) {
                owner_->setDatabase(reply.database);
            }
        }
        RpcUtils::verifySuccess(reply.status);
    } catch (const std::exception& e) {
        log_debug(e.what());
        orvex::rethrowAsLibraryException(std::current_exception(), nodeTextLocked());
    }
}
