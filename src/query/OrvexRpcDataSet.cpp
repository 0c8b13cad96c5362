// Lifecycle of the query cursor: construction, moving from row to row, fetching and closing.
// Column lookups and typed reads are in OrvexRpcDataSetAccess.cpp.

#include "query/OrvexRpcDataSet.h"

#include <algorithm>
#include <exception>

#include "Exceptions.h"
#include "IClientRPCService.h"
#include "model/Logging.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/RpcUtils.h"
#include "rpc/ThriftFailure.h"

const std::string OrvexRpcDataSet::TimestampColumnName = "Time";
const std::string OrvexRpcDataSet::DEFAULT_TIME_FORMAT = "default";
const std::string OrvexRpcDataSet::TIME_PRECISION = "timestamp_precision";
const std::string OrvexRpcDataSet::MILLISECOND = "ms";
const std::string OrvexRpcDataSet::MICROSECOND = "us";
const std::string OrvexRpcDataSet::NANOSECOND = "ns";

namespace {

std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "a failure that is no standard exception";
    }
}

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
                                 int64_t session, orvex::ReplyBlocks firstBatch,
                                 int32_t rowsPerFetch, int64_t fetchTimeout,
                                 const std::string& zone, const std::string& format, int32_t factor,
                                 std::vector<int32_t>& indexList)
    : sql_(sqlText),
      client_(std::move(stub)),
      fetchSize_(rowsPerFetch),
      timeout_(fetchTimeout),
      sessionId_(session),
      queryId_(query),
      statementId_(statement),
      ignoreTimeStamp_(ignoreTime),
      moreData_(serverHasMoreData),
      queryResult_(std::move(firstBatch)),
      queryResultSize_(static_cast<int32_t>(queryResult_.size())),
      zoneId_(zone),
      timeFormat_(format),
      timeFactor_(factor),
      timePrecision_(getTimePrecision(factor)) {
    try {
        validateDescription(columnNames, columnTypes, indexList);
    } catch (const OrvexException&) {
        // The query is open on the server but will never be read: close it before failing.
        abandonQuery();
        throw;
    }

    const size_t n = columnNames.size();
    int32_t ordinalBase = 1;
    size_t listOffset = 0;
    if (!ignoreTimeStamp_) {
        columnNameList_.push_back(TimestampColumnName);
        columnTypeList_.push_back("INT64");
        tsBlockColumnByName_[TimestampColumnName] = -1;
        columnOrdinalByName_[TimestampColumnName] = 1;
        if (!indexList.empty()) {
            indexList.insert(indexList.begin(), -1);
        }
        ordinalBase = 2;
        listOffset = 1;
    }
    if (indexList.empty()) {
        if (!ignoreTimeStamp_) {
            indexList.push_back(-1);
        }
        for (size_t i = 0; i < n; ++i) {
            indexList.push_back(static_cast<int32_t>(i));
        }
    }
    columnNameList_.insert(columnNameList_.end(), columnNames.begin(), columnNames.end());
    columnTypeList_.insert(columnTypeList_.end(), columnTypes.begin(), columnTypes.end());

    int32_t largest = 0;
    for (int32_t entry : indexList) {
        largest = std::max(largest, entry);
    }
    tsBlockColumnTypes_.assign(static_cast<size_t>(largest) + 1, TSDataType::BOOLEAN);
    for (size_t w = 0; w < n; ++w) {
        const int32_t c = indexList[w + listOffset];
        if (c != -1) {
            tsBlockColumnTypes_[static_cast<size_t>(c)] = getDataTypeByStr(columnTypes[w]);
            requiredValueColumns_ = std::max(requiredValueColumns_, c + 1);
        }
        if (tsBlockColumnByName_.count(columnNames[w]) != 0) {
            continue;
        }
        columnOrdinalByName_[columnNames[w]] = static_cast<int32_t>(w) + ordinalBase;
        tsBlockColumnByName_[columnNames[w]] = c;
    }
    columnIndex2TsBlockColumnIndexList_ = indexList;

    tsBlockColumnIndexByPosition_.reserve(columnNameList_.size());
    for (const std::string& name : columnNameList_) {
        tsBlockColumnIndexByPosition_.push_back(tsBlockColumnByName_.at(name));
    }
    cellViews_.resize(columnIndex2TsBlockColumnIndexList_.size());
    rowView_.cells = cellViews_.data();
    rowView_.columnCount = static_cast<int32_t>(cellViews_.size());
}

OrvexRpcDataSet::~OrvexRpcDataSet() {
    if (!closed_) {
        try {
            close(false);
        } catch (const std::exception&) {
            // close() has logged it; a destructor raises nothing.
        }
    }
}

void OrvexRpcDataSet::abandonQuery() {
    try {
        close(false);
    } catch (const std::exception&) {
        // close() has logged it; the caller's failure is the one to raise.
    }
}

bool OrvexRpcDataSet::hasCachedByteBuffer() const {
    return !queryResult_.empty() && queryResultIndex_ < queryResultSize_;
}

bool OrvexRpcDataSet::nextFromBatch() {
    // Every row found returns, so the fetches of one call are all consecutive empty ones.
    int32_t emptyFetches = 0;
    for (;;) {
        while (hasCachedByteBuffer()) {
            constructOneTsBlock();
            if (hasCachedBlock()) {
                ++rowView_.row;
                rowView_.cachedRecord = true;
                return true;
            }
        }
        if (!moreData_) {
            close(false);
            return false;
        }
        // A batch whose blocks were all empty is passed over like its blocks, but only so
        // many times in a row: a server that keeps answering "more data" without rows would
        // hold this call forever. An empty batch ends the result.
        if (emptyFetches == kMaxConsecutiveEmptyFetches) {
            abandonQuery();
            throw OrvexException("OrvexRpcDataSet: " + std::to_string(kMaxConsecutiveEmptyFetches) +
                                 " fetches in a row brought no rows although the server "
                                 "reported more data");
        }
        ++emptyFetches;
        if (!fetchResults() || !hasCachedByteBuffer()) {
            close(false);
            return false;
        }
    }
}

void OrvexRpcDataSet::constructOneTsBlock() {
    rowView_.lastReadWasNull = false;
    // A failing entry is skipped by later calls: the index moves before the decode.
    const orvex::ReplyBlocks::Span bytes =
        queryResult_.spans[static_cast<size_t>(queryResultIndex_)];
    ++queryResultIndex_;
    std::shared_ptr<TsBlock> block =
        TsBlock::deserialize(bytes.data, bytes.size, queryResult_.owner);
    if (block->isEmpty()) {
        // No row to stand on: the block is passed over and the current one stays.
        return;
    }
    if (block->getValueColumnCount() < requiredValueColumns_) {
        throw OrvexException(
            "OrvexRpcDataSet: block has " + std::to_string(block->getValueColumnCount()) +
            " value columns, the result needs " + std::to_string(requiredValueColumns_));
    }
    currentTsBlock_ = std::move(block);
    rowView_.row = -1;
    rowView_.rowCount = currentTsBlock_->getPositionCount();
    timeCells_ = currentTsBlock_->getTimeColumn()->fixedWidthCells();
    currentColumns_.clear();
    currentColumnTypes_.clear();
    for (const auto& column : currentTsBlock_->getValueColumns()) {
        currentColumns_.push_back(column.get());
        currentColumnTypes_.push_back(column->getDataType());
    }
    buildCellViews();
}

void OrvexRpcDataSet::buildCellViews() {
    using CellView = SessionDataSet::CellView;
    for (size_t i = 0; i < cellViews_.size(); ++i) {
        CellView& view = cellViews_[i];
        view = CellView();
        const int32_t c = columnIndex2TsBlockColumnIndexList_[i];
        if (c < 0) {
            // The time column is never null: read inline only where it has no null flags.
            if (timeCells_ != nullptr && timeCells_->nullBits == nullptr) {
                view.cells = *timeCells_;
                view.kind = CellView::kInt64;
            }
            continue;
        }
        // Every entry of the list is below requiredValueColumns_, which the block reaches.
        const Column& column = *currentColumns_[static_cast<size_t>(c)];
        const orvex::WireCells* cells = column.fixedWidthCells();
        if (cells == nullptr) {
            continue;
        }
        view.cells = *cells;
        switch (column.getDataType()) {
            case TSDataType::INT32:
                view.kind = CellView::kInt32;
                break;
            case TSDataType::INT64:
                view.kind = CellView::kInt64;
                break;
            case TSDataType::FLOAT:
                view.kind = CellView::kFloat;
                break;
            case TSDataType::DOUBLE:
                view.kind = CellView::kDouble;
                break;
            default:
                view = CellView();
                break;
        }
    }
}

template <typename Call>
void OrvexRpcDataSet::callStub(Call&& call) {
    auto abandonTransport = [this](const char* what) {
        log_debug(std::string("closing the connection's transport after a failed exchange: ") +
                  what);
        for (const auto& protocol : {client_->getInputProtocol(), client_->getOutputProtocol()}) {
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
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (orvex::leavesStreamUnusable(failure)) {
            abandonTransport(failureText(failure).c_str());
        }
        throw;
    }
}

bool OrvexRpcDataSet::fetchResults() {
    if (closed_) {
        throw OrvexException("This data set is already closed");
    }
    if (!client_) {
        throw OrvexException("OrvexRpcDataSet: no client to fetch further results with");
    }
    if (fetchBudget_ && fetchBudget_->left >= 0) {
        if (fetchBudget_->left == 0) {
            fetchBudget_->reached = true;
            moreData_ = false;
            close(false);
            return false;
        }
        --fetchBudget_->left;
    }
    TSFetchResultsReq req;
    req.__set_sessionId(sessionId_);
    req.__set_statement(sql_);
    req.__set_fetchSize(fetchSize_);
    req.__set_queryId(queryId_);
    req.__set_isAlign(true);
    req.__set_timeout(timeout_);
    // Every block of the batch is decoded by now: the batch lets go of its frame, which
    // stays only while a block decoded from it is held (the current one, at least).
    queryResult_.clear();
    TSFetchResultsResp resp;
    orvex::ReplyBlocks blocks;
    callStub([&] {
        client_->send_fetchResultsV2(req);
        orvex::receiveFetchReply(*client_->getInputProtocol(), "fetchResultsV2", resp, blocks);
    });
    RpcUtils::verifySuccess(resp.status);

    moreData_ = resp.moreData;
    if (resp.hasResultSet) {
        queryResult_ = std::move(blocks);
        queryResultIndex_ = 0;
        queryResultSize_ = static_cast<int32_t>(queryResult_.size());
        rowView_.row = -1;
        rowView_.rowCount = 0;
    } else {
        close(false);
    }
    return resp.hasResultSet;
}

void OrvexRpcDataSet::close(bool /*forceClose*/) {
    if (closed_) {
        return;
    }
    if (!client_) {
        // Without a stub there is no server-side query this set could close.
        closed_ = true;
        return;
    }
    TSCloseOperationReq req;
    req.__set_sessionId(sessionId_);
    req.__set_statementId(statementId_);
    req.__set_queryId(queryId_);
    try {
        TSStatus status;
        callStub([&] { client_->closeOperation(status, req); });
        RpcUtils::verifySuccess(status);
    } catch (const std::exception& e) {
        log_debug(e.what());
        orvex::rethrowAsLibraryException(std::current_exception());
    }
    closed_ = true;
    client_.reset();
}
