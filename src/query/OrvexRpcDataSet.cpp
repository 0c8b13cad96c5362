// Lifecycle of the query cursor: construction, moving from row to row, fetching and closing.
// Column lookups and typed reads are in OrvexRpcDataSetAccess.cpp.

#include "query/OrvexRpcDataSet.h"

#include <algorithm>
#include <new>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"
#include "IClientRPCService.h"
#include "model/Logging.h"
#include "rpc/RpcUtils.h"
#include "rpc/ThriftFailure.h"

const std::string OrvexRpcDataSet::TimestampColumnName = "Time";
const std::string OrvexRpcDataSet::DEFAULT_TIME_FORMAT = "default";
const std::string OrvexRpcDataSet::TIME_PRECISION = "timestamp_precision";
const std::string OrvexRpcDataSet::MILLISECOND = "ms";
const std::string OrvexRpcDataSet::MICROSECOND = "us";
const std::string OrvexRpcDataSet::NANOSECOND = "ns";

namespace {

// The largest value column index an index list may name. Blocks are checked against the
// entries as they are decoded; this bound only keeps a hostile list from sizing the type
// table beyond any real result.
constexpr int32_t kMaxValueColumnIndex = 65535;

// Checks the server's description of the columns before anything is indexed by it.
void validateDescription(const std::vector<std::string>& names,
                         const std::vector<std::string>& types,
                         const std::vector<int32_t>& indexList) {
    const size_t n = names.size();
    if (types.size() != n) {
        throw OrvexException("OrvexRpcDataSet: " + std::to_string(types.size()) +
                             " column types for " + std::to_string(n) + " columns");
    }
    if (!indexList.empty() && indexList.size() != n) {
        throw OrvexException("OrvexRpcDataSet: column index list has " +
                             std::to_string(indexList.size()) + " entries for " +
                             std::to_string(n) + " columns");
    }
    for (size_t i = 0; i < indexList.size(); ++i) {
        const int32_t entry = indexList[i];
        // An entry may name any value column the blocks hold, also one at or beyond the
        // number of column names; each block is checked to hold it when decoded.
        if (entry < -1 || entry > kMaxValueColumnIndex) {
            throw OrvexException("OrvexRpcDataSet: column index list entry " +
                                 std::to_string(entry) + " at " + std::to_string(i) +
                                 " is outside [-1, " + std::to_string(kMaxValueColumnIndex) + "]");
        }
    }
}

}  // namespace

OrvexRpcDataSet::OrvexRpcDataSet(const std::string& sqlText,
                                 const std::vector<std::string>& columnNames,
                                 const std::vector<std::string>& columnTypes,
                                 const std::map<std::string, int32_t>& /*columnNameIndex*/,
                                 bool ignoreTime, bool serverHasMoreData, int64_t query,
                                 int64_t statement, std::shared_ptr<IClientRPCServiceClient> stub,
                                 int64_t session, const std::vector<std::string>& firstBatch,
                                 int32_t rowsPerFetch, int64_t fetchTimeout,
                                 const std::string& zone, const std::string& format, int32_t factor,
                                 std::vector<int32_t>& indexList)
    : sql(sqlText),
      client(std::move(stub)),
      fetchSize(rowsPerFetch),
      timeout(fetchTimeout),
      sessionId(session),
      queryId(query),
      statementId(statement),
      ignoreTimeStamp(ignoreTime),
      moreData(serverHasMoreData),
      queryResult(firstBatch),
      queryResultSize(static_cast<int32_t>(firstBatch.size())),
      zoneId(zone),
      timeFormat(format),
      timeFactor(factor),
      timePrecision(getTimePrecision(factor)) {
    try {
        validateDescription(columnNames, columnTypes, indexList);
    } catch (const OrvexException&) {
        // The query is open on the server but will never be read: close it before failing.
        try {
            close(false);
        } catch (const std::exception&) {
        }
        throw;
    }

    const size_t n = columnNames.size();
    int32_t ordinalBase = 1;
    size_t listOffset = 0;
    if (!ignoreTimeStamp) {
        columnNameList.push_back(TimestampColumnName);
        columnTypeList.push_back("INT64");
        tsBlockColumnByName[TimestampColumnName] = -1;
        columnOrdinalByName[TimestampColumnName] = 1;
        if (!indexList.empty()) {
            indexList.insert(indexList.begin(), -1);
        }
        ordinalBase = 2;
        listOffset = 1;
    }
    if (indexList.empty()) {
        if (!ignoreTimeStamp) {
            indexList.push_back(-1);
        }
        for (size_t i = 0; i < n; ++i) {
            indexList.push_back(static_cast<int32_t>(i));
        }
    }
    columnNameList.insert(columnNameList.end(), columnNames.begin(), columnNames.end());
    columnTypeList.insert(columnTypeList.end(), columnTypes.begin(), columnTypes.end());

    int32_t largest = 0;
    for (int32_t entry : indexList) {
        largest = std::max(largest, entry);
    }
    tsBlockColumnTypes.assign(static_cast<size_t>(largest) + 1, TSDataType::BOOLEAN);
    for (size_t w = 0; w < n; ++w) {
        const int32_t c = indexList[w + listOffset];
        if (c != -1) {
            tsBlockColumnTypes[static_cast<size_t>(c)] = getDataTypeByStr(columnTypes[w]);
            requiredValueColumns = std::max(requiredValueColumns, c + 1);
        }
        if (tsBlockColumnByName.count(columnNames[w]) != 0) {
            continue;
        }
        columnOrdinalByName[columnNames[w]] = static_cast<int32_t>(w) + ordinalBase;
        tsBlockColumnByName[columnNames[w]] = c;
    }
    columnIndex2TsBlockColumnIndexList = indexList;

    tsBlockColumnIndexByPosition.reserve(columnNameList.size());
    for (const std::string& name : columnNameList) {
        tsBlockColumnIndexByPosition.push_back(tsBlockColumnByName.at(name));
    }
}

OrvexRpcDataSet::~OrvexRpcDataSet() {
    if (!closed) {
        try {
            close(false);
        } catch (const std::exception&) {
            // close() has logged it; a destructor raises nothing.
        }
    }
}

bool OrvexRpcDataSet::hasCachedBlock() const {
    return currentTsBlock != nullptr && tsBlockIndex < tsBlockSize - 1;
}

bool OrvexRpcDataSet::hasCachedByteBuffer() const {
    return !queryResult.empty() && queryResultIndex < queryResultSize;
}

bool OrvexRpcDataSet::next() {
    if (hasCachedBlock()) {
        lastReadWasNull = false;
        constructOneRow();
        return true;
    }
    for (;;) {
        while (hasCachedByteBuffer()) {
            constructOneTsBlock();
            if (tsBlockIndex < tsBlockSize - 1) {
                constructOneRow();
                return true;
            }
        }
        if (!moreData) {
            close(false);
            return false;
        }
        // A batch whose blocks were all empty is passed over like its blocks; an empty
        // batch ends the result.
        if (!fetchResults() || !hasCachedByteBuffer()) {
            close(false);
            return false;
        }
    }
}

void OrvexRpcDataSet::constructOneTsBlock() {
    lastReadWasNull = false;
    // The entry is never decoded twice (a failing one is skipped by later calls), so its
    // bytes are handed to the decoder instead of copied.
    std::string bytes = std::move(queryResult[static_cast<size_t>(queryResultIndex)]);
    ++queryResultIndex;
    std::shared_ptr<TsBlock> block = TsBlock::deserialize(std::move(bytes));
    if (block->isEmpty()) {
        // No row to stand on: the block is passed over and the current one stays.
        return;
    }
    if (block->getValueColumnCount() < requiredValueColumns) {
        throw OrvexException(
            "OrvexRpcDataSet: block has " + std::to_string(block->getValueColumnCount()) +
            " value columns, the result needs " + std::to_string(requiredValueColumns));
    }
    currentTsBlock = std::move(block);
    tsBlockIndex = -1;
    tsBlockSize = currentTsBlock->getPositionCount();
    currentColumns.clear();
    currentColumnTypes.clear();
    for (const auto& column : currentTsBlock->getValueColumns()) {
        currentColumns.push_back(column.get());
        currentColumnTypes.push_back(column->getDataType());
    }
}

void OrvexRpcDataSet::constructOneRow() {
    ++tsBlockIndex;
    cachedRecord = true;
    currentRowTime = currentTsBlock->getTimeByIndex(tsBlockIndex);
}

template <typename Call>
void OrvexRpcDataSet::callStub(Call&& call) {
    auto abandonTransport = [this](const char* what) {
        log_debug(std::string("closing the connection's transport after a failed exchange: ") +
                  what);
        for (const auto& protocol : {client->getInputProtocol(), client->getOutputProtocol()}) {
            try {
                if (protocol && protocol->getTransport()) {
                    protocol->getTransport()->close();
                }
            } catch (const std::exception&) {
            }
        }
    };
    try {
        call();
    } catch (const apache::thrift::transport::TTransportException& e) {
        abandonTransport(e.what());
        throw;
    } catch (const apache::thrift::protocol::TProtocolException& e) {
        abandonTransport(e.what());
        throw;
    } catch (const std::bad_alloc& e) {
        // Running out of memory while a reply is read (a large batch) leaves the rest of the
        // frame unread just the same.
        abandonTransport(e.what());
        throw;
    }
}

bool OrvexRpcDataSet::fetchResults() {
    if (closed) {
        throw OrvexException("This data set is already closed");
    }
    if (!client) {
        throw OrvexException("OrvexRpcDataSet: no client to fetch further results with");
    }
    TSFetchResultsReq req;
    req.__set_sessionId(sessionId);
    req.__set_statement(sql);
    req.__set_fetchSize(fetchSize);
    req.__set_queryId(queryId);
    req.__set_isAlign(true);
    req.__set_timeout(timeout);
    TSFetchResultsResp resp;
    callStub([&] { client->fetchResultsV2(resp, req); });
    RpcUtils::verifySuccess(resp.status);

    moreData = resp.moreData;
    if (resp.hasResultSet) {
        queryResult = std::move(resp.queryResult);
        queryResultIndex = 0;
        queryResultSize = static_cast<int32_t>(queryResult.size());
        tsBlockIndex = -1;
        tsBlockSize = 0;
    } else {
        close(false);
    }
    return resp.hasResultSet;
}

void OrvexRpcDataSet::close(bool /*forceClose*/) {
    if (closed) {
        return;
    }
    if (!client) {
        // Without a stub there is no server-side query this set could close.
        closed = true;
        return;
    }
    TSCloseOperationReq req;
    req.__set_sessionId(sessionId);
    req.__set_statementId(statementId);
    req.__set_queryId(queryId);
    try {
        TSStatus status;
        callStub([&] { client->closeOperation(status, req); });
        RpcUtils::verifySuccess(status);
    } catch (const std::exception& e) {
        log_debug(e.what());
        orvex::rethrowAsLibraryException(std::current_exception());
    }
    closed = true;
    client.reset();
}
