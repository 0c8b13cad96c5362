#include "support/StubClient.h"

#include "query/TsBlock.h"
#include "rpc/ThriftFactory.h"
#include "support/ClusterValue.h"

namespace orvex {
namespace cluster {

StubClient::StubClient(int port, const SslConfig& ssl, int connectTimeoutMs)
    : transport_(newClientTransport("127.0.0.1", port, connectTimeoutMs, ssl)) {
    transport_->open();
    client_ = std::make_shared<IClientRPCServiceClient>(newProtocol(transport_));
}

// Exceptions are swallowed, because one escaping a destructor would end the process.
StubClient::~StubClient() {
    try {
        close();
    } catch (...) {
    }
}

TSOpenSessionResp StubClient::login(const std::string& user, const std::string& password,
                                    std::map<std::string, std::string> configuration) {
    TSOpenSessionReq req;
    req.__set_username(user);
    req.__set_password(password);
    req.__set_zoneId("+00:00");
    req.__set_configuration(std::move(configuration));
    TSOpenSessionResp resp;
    client_->openSession(resp, req);
    // The ids are stored only on code 200. A failed login leaves any earlier session and statement
    // ids in place.
    if (resp.status.code == 200) {
        sessionId_ = resp.sessionId;
        statementId_ = client_->requestStatementId(sessionId_);
        loggedIn_ = true;
    }
    return resp;
}

void StubClient::logout() {
    if (!loggedIn_) return;
    // Cleared before the call, so a closeSession that throws still counts as logged out and is not
    // sent again.
    loggedIn_ = false;
    TSCloseSessionReq req;
    req.__set_sessionId(sessionId_);
    TSStatus status;
    client_->closeSession(status, req);
}

namespace {

std::string cellText(const Column& column, int row, int type) {
    // Nullness is checked before the type, so a null cell reads "null" whatever its column type.
    if (column.isNull(row)) return "null";
    switch (type) {
        case kBoolean:
            return column.getBoolean(row) ? "true" : "false";
        case kInt32:
        case kDate:
            return std::to_string(column.getInt(row));
        case kInt64:
        case kTimestamp:
            return std::to_string(column.getLong(row));
        case kFloat:
            return Value::real(kFloat, column.getFloat(row)).toString();
        case kDouble:
            return Value::real(kDouble, column.getDouble(row)).toString();
        default:
            // Every type not listed above, including any unknown code, is read as binary and
            // returned as its string value.
            return column.getBinary(row)->getStringValue();
    }
}

void readBlocks(const std::vector<std::string>& blocks, const std::vector<int>& types,
                bool withTime, StubQueryResult& out) {
    for (const auto& bytes : blocks) {
        auto block = TsBlock::deserialize(bytes);
        ++out.blocks;
        if (block->isEmpty()) ++out.emptyBlocks;
        for (int r = 0; r < block->getPositionCount(); ++r) {
            std::vector<std::string> row;
            // When present, the time comes first in each row, ahead of the value columns in column
            // order.
            if (withTime) row.push_back(std::to_string(block->getTimeByIndex(r)));
            for (int c = 0; c < block->getValueColumnCount(); ++c) {
                row.push_back(cellText(*block->getColumn(c), r, types.at(static_cast<size_t>(c))));
            }
            out.rows.push_back(std::move(row));
        }
    }
}

}  // namespace

StubQueryResult StubClient::query(const std::string& sql, int fetchSize) {
    TSExecuteStatementReq req;
    req.__set_sessionId(sessionId_);
    req.__set_statementId(statementId_);
    req.__set_statement(sql);
    req.__set_timeout(-1);
    TSExecuteStatementResp resp;
    client_->executeQueryStatementV2(resp, req);
    StubQueryResult out;
    out.status = resp.status;
    // Without status 200 or a queryId, only the status is returned: no fetch is made and no close
    // is sent.
    if (resp.status.code != 200 || !resp.__isset.queryId) return out;
    out.columns = resp.columns;
    std::vector<int> types;
    for (const auto& name : resp.dataTypeList) types.push_back(typeFromName(name));
    ++out.batches;
    // The first response's rows count as batch one. The same ignoreTimeStamp flag governs every
    // later batch as well.
    readBlocks(resp.queryResult, types, !resp.ignoreTimeStamp, out);
    bool more = resp.moreData;
    while (more) {
        TSFetchResultsReq fetch;
        fetch.__set_sessionId(sessionId_);
        fetch.__set_statement(sql);
        fetch.__set_fetchSize(fetchSize);
        fetch.__set_queryId(resp.queryId);
        fetch.__set_isAlign(true);
        fetch.__set_timeout(-1);
        TSFetchResultsResp batch;
        client_->fetchResultsV2(batch, fetch);
        // A failing fetch ends the loop with that status as the result, keeping the rows read so
        // far. The close below is still sent.
        if (batch.status.code != 200) {
            out.status = batch.status;
            break;
        }
        more = batch.moreData;
        // hasResultSet false ends the loop even when moreData is still set.
        if (!batch.hasResultSet) break;
        ++out.batches;
        readBlocks(batch.queryResult, types, !resp.ignoreTimeStamp, out);
    }
    // Reached on every path past the early return, so each query that got a queryId is closed
    // exactly once.
    TSCloseOperationReq close;
    close.__set_sessionId(sessionId_);
    close.__set_queryId(resp.queryId);
    close.__set_statementId(statementId_);
    TSStatus closed;
    client_->closeOperation(closed, close);
    return out;
}

TSExecuteStatementResp StubClient::execute(const std::string& sql) {
    TSExecuteStatementReq req;
    req.__set_sessionId(sessionId_);
    req.__set_statementId(statementId_);
    req.__set_statement(sql);
    // Unlike query, which sends -1, this request carries a timeout of 0.
    req.__set_timeout(0);
    TSExecuteStatementResp resp;
    client_->executeUpdateStatementV2(resp, req);
    return resp;
}

void StubClient::close() {
    // A second call does nothing, because the transport then reports itself closed.
    if (transport_ && transport_->isOpen()) transport_->close();
}

}  // namespace cluster
}  // namespace orvex
