// The connection's queries and the non-query statement.

#include <thrift/transport/TTransportException.h>

#include "RedirectException.h"
#include "connection/SessionConnectionRetry.h"
#include "model/Logging.h"
#include "query/SessionDataSetFactory.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/ThriftFailure.h"

using Client = IClientRPCServiceClient;

std::unique_ptr<SessionDataSet> SessionConnection::queryDataSet(
    const std::function<TSExecuteStatementResp()>& rpc, orvex::ReplyBlocks& blocks,
    const std::string& sql, int64_t timeout) {
    RetryResult<TSExecuteStatementResp> outcome =
        callWithRetryAndReconnect<TSExecuteStatementResp>(rpc);
    if (outcome.getException()) {
        throw OrvexConnectionException(extractExceptionMessage(outcome.getException()));
    }
    TSExecuteStatementResp reply = outcome.getResult();
    if (outcome.getRetryAttempts() == 0) {
        try {
            RpcUtils::verifySuccessWithRedirection(reply.status);
        } catch (const RedirectException&) {
            // The server opened the query before recommending another node, and no data set
            // will own it: close it here, so that no path leaves it open on the server.
            if (reply.__isset.queryId) {
                TSCloseOperationReq close;
                close.__set_sessionId(sessionId_);
                close.__set_statementId(statementId_);
                close.__set_queryId(reply.queryId);
                try {
                    TSStatus status;
                    exchange([&](Client& client) { client.closeOperation(status, close); });
                    RpcUtils::verifySuccess(status);
                } catch (const std::exception& e) {
                    log_warn("Closing a redirected query failed: " + extractExceptionMessage(e));
                }
            }
            throw;
        }
    } else {
        RpcUtils::verifySuccess(reply.status);
    }
    return createSessionDataSet(sql, reply.columns, reply.dataTypeList, reply.columnNameIndexMap,
                                reply.queryId, statementId_, client_, sessionId_, std::move(blocks),
                                reply.ignoreTimeStamp, timeout, reply.moreData, fetchSize_, zoneId_,
                                kTimeFactor, reply.columnIndex2TsBlockColumnIndexList);
}

std::unique_ptr<SessionDataSet> SessionConnection::executeQueryStatement(const std::string& sql,
                                                                         int64_t timeoutMs) {
    CallLock lock(*this);
    TSExecuteStatementReq request;
    request.__set_statement(sql);
    request.__set_timeout(timeoutMs);
    request.__set_enableRedirectQuery(true);
    orvex::ReplyBlocks blocks;
    return queryDataSet(
        [&]() REQUIRES(callMutex_) {
            request.__set_sessionId(sessionId_);
            request.__set_statementId(statementId_);
            TSExecuteStatementResp reply;
            exchange([&](Client& client) {
                client.send_executeQueryStatementV2(request);
                orvex::receiveQueryReply(*client.getInputProtocol(), "executeQueryStatementV2",
                                         reply, blocks);
            });
            return reply;
        },
        blocks, sql, timeoutMs);
}

std::unique_ptr<SessionDataSet> SessionConnection::executeRawDataQuery(
    const std::vector<std::string>& paths, int64_t startTime, int64_t endTime) {
    CallLock lock(*this);
    TSRawDataQueryReq request;
    request.__set_fetchSize(fetchSize_);
    request.__set_paths(paths);
    request.__set_startTime(startTime);
    request.__set_endTime(endTime);
    orvex::ReplyBlocks blocks;
    return queryDataSet(
        [&]() REQUIRES(callMutex_) {
            request.__set_sessionId(sessionId_);
            request.__set_statementId(statementId_);
            TSExecuteStatementResp reply;
            exchange([&](Client& client) {
                client.send_executeRawDataQueryV2(request);
                orvex::receiveQueryReply(*client.getInputProtocol(), "executeRawDataQueryV2", reply,
                                         blocks);
            });
            return reply;
        },
        blocks, std::string(), connectTimeoutMs_);
}

std::unique_ptr<SessionDataSet> SessionConnection::executeLastDataQuery(
    const std::vector<std::string>& paths, int64_t lastTime) {
    CallLock lock(*this);
    TSLastDataQueryReq request;
    request.__set_fetchSize(fetchSize_);
    request.__set_paths(paths);
    request.__set_time(lastTime);
    orvex::ReplyBlocks blocks;
    return queryDataSet(
        [&]() REQUIRES(callMutex_) {
            request.__set_sessionId(sessionId_);
            request.__set_statementId(statementId_);
            TSExecuteStatementResp reply;
            exchange([&](Client& client) {
                client.send_executeLastDataQuery(request);
                orvex::receiveQueryReply(*client.getInputProtocol(), "executeLastDataQuery", reply,
                                         blocks);
            });
            return reply;
        },
        blocks, std::string(), connectTimeoutMs_);
}

void SessionConnection::executeNonQueryStatement(const std::string& sql) {
    CallLock lock(*this);
    TSExecuteStatementReq request;
    request.__set_sessionId(sessionId_);
    request.__set_statementId(statementId_);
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
            if (owner_ != nullptr) {
                owner_->setDatabase(reply.database);
            }
        }
        RpcUtils::verifySuccess(reply.status);
    } catch (const apache::thrift::transport::TTransportException& e) {
        log_debug(e.what());
        orvex::rethrowAsLibraryException(std::current_exception());
    } catch (const OrvexException& e) {
        log_debug(e.what());
        throw;
    } catch (...) {
        orvex::rethrowAsLibraryException(std::current_exception());
    }
}
