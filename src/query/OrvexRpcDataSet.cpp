// Lifecycle of the query cursor: construction, moving from row to row, fetching and closing.
// Column lookups and typed reads are in OrvexRpcDataSetAccess.cpp.

#include "query/OrvexRpcDataSet.h"

#include <algorithm>
#include <exception>

#include "Exceptions.h"
#include "IClientRPCService.h"
#include "model/Counted.h"
#include "model/Logging.h"
#include "rpc/ExchangeDeadline.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/ResettingFramedTransport.h"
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

// Closes both transports of `client` after a failure that may have left its stream out of
// step (orvex::leavesStreamUnusable): the next call on the connection then fails fast (and
// logs in again) instead of reading the rest of this reply as its own. Any other failure
// leaves them open.
void abandonTransportIfUnusable(IClientRPCServiceClient& client,
                                const std::exception_ptr& failure) {
    if (!orvex::leavesStreamUnusable(failure)) {
        return;
    }
    log_debug("closing the connection's transport after a failed exchange: " +
              failureText(failure));
    for (const auto& protocol : {client.getInputProtocol(), client.getOutputProtocol()}) {
        try {
            if (protocol && protocol->getTransport()) {
                protocol->getTransport()->close();
            }
        } catch (const std::exception&) {
        }
    }
}

// The framed transport under `client`; null when it is of another kind.
orvex::ResettingFramedTransport* framedTransportOf(IClientRPCServiceClient& client) {
    const auto protocol = client.getOutputProtocol();
    return dynamic_cast<orvex::ResettingFramedTransport*>(
        protocol ? protocol->getTransport().get() : nullptr);
}

// The deadline of the transport under `client`; null when it has none.
orvex::ExchangeDeadline* exchangeDeadlineOf(IClientRPCServiceClient& client) {
    orvex::ResettingFramedTransport* framed = framedTransportOf(client);
    return framed != nullptr ? framed->deadline() : nullptr;
}

// Whether the session that ran the query closed the transport under `client`: the failure
// of an exchange over it is the session's close, not a lost connection.
bool closedWithSession(IClientRPCServiceClient* client) {
    orvex::ResettingFramedTransport* framed =
        client != nullptr ? framedTransportOf(*client) : nullptr;
    return framed != nullptr && framed->closedWithSession();
}

// A request time-out of the fetch about to be sent ahead runs from when its reply is first
// waited for, not from its send: the caller may take any time over the rows before it.
void deferReplyDeadline(IClientRPCServiceClient& client) {
    if (orvex::ExchangeDeadline* deadline = exchangeDeadlineOf(client)) {
        deadline->deferNextExchange();
    }
}

// A fetch (and a close) is a call of its own: its operation time-out starts here.
void beginCall(IClientRPCServiceClient& client) {
    if (orvex::ExchangeDeadline* deadline = exchangeDeadlineOf(client)) {
        deadline->beginCall();
    }
}

// The deadline of the transport under `client` while that transport is open: one to hold a
// close's bound on.
orvex::ExchangeDeadline* openExchangeDeadlineOf(IClientRPCServiceClient& client) {
    const auto protocol = client.getOutputProtocol();
    const auto transport = protocol ? protocol->getTransport() : nullptr;
    return transport && transport->isOpen() ? exchangeDeadlineOf(client) : nullptr;
}

// The node `client` talks to, for failure texts; empty when unknown.
std::string nodeOf(IClientRPCServiceClient* client) {
    orvex::ExchangeDeadline* deadline = client != nullptr ? exchangeDeadlineOf(*client) : nullptr;
    return deadline != nullptr ? deadline->peerText() : std::string();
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
        throw OrvexException("OrvexRpcDataSet: " +
                             orvex::counted(types.size(), "column type", "column types") +
                             " for " + orvex::counted(n, "column", "columns"));
    }
    if (!indexList.empty() && indexList.size() != n) {
        throw OrvexException("OrvexRpcDataSet: column index list has " +
                             orvex::counted(indexList.size(), "entry", "entries") + " for " +
                             orvex::counted(n, "column", "columns"));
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
    // Every first move comes here: there is no current block before it.
    moved_ = true;
    // The row the cursor stood on is left before anything else: when no row follows, or the
    // move fails, the getters (inline ones included, through readableColumns) and next() of
    // SessionDataSet find no row, rather than the last one a second time.
    rowView_.row = -1;
    rowView_.rowCount = 0;
    rowView_.readableColumns = 0;
    rowView_.cachedRecord = false;
    ended_ = false;
    // Every row found returns, so the fetches of one call are all consecutive empty ones.
    int32_t emptyFetches = 0;
    for (;;) {
        while (hasCachedByteBuffer()) {
            constructOneTsBlock();
            if (hasCachedBlock()) {
                ++rowView_.row;
                rowView_.readableColumns = rowView_.columnCount;
                rowView_.cachedRecord = true;
                return true;
            }
        }
        if (!moreData_) {
            closeAtEnd();
            ended_ = true;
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
            closeAtEnd();
            ended_ = true;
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
        // No row to stand on: the block is passed over.
        return;
    }
    if (block->getValueColumnCount() < requiredValueColumns_) {
        throw OrvexException("OrvexRpcDataSet: block has " +
                             orvex::counted(static_cast<size_t>(block->getValueColumnCount()),
                                            "value column", "value columns") +
                             ", the result needs " + std::to_string(requiredValueColumns_));
    }
    currentTsBlock_ = std::move(block);
    rowView_.row = -1;
    rowView_.readableColumns = 0;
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
        const int32_t nullable = cells->nullBits != nullptr ? CellView::kNullable : 0;
        switch (column.getDataType()) {
            case TSDataType::INT32:
                view.kind = CellView::kInt32 | nullable;
                break;
            case TSDataType::INT64:
                view.kind = CellView::kInt64 | nullable;
                break;
            case TSDataType::FLOAT:
                view.kind = CellView::kFloat | nullable;
                break;
            case TSDataType::DOUBLE:
                view.kind = CellView::kDouble | nullable;
                break;
            default:
                view = CellView();
                break;
        }
    }
}

template <typename Call>
void OrvexRpcDataSet::callStub(Call&& call) {
    const orvex::ReplyInFlight::Turn turn(replyInFlight_.get());
    try {
        call();
    } catch (...) {
        abandonTransportIfUnusable(*client_, std::current_exception());
        throw;
    }
}

// The fetch sent ahead and, once read, what its reply brought. Every member is read and
// written only within a turn of the stream: the cursor's own, or that of the exchange that
// read the reply for it.
class OrvexRpcDataSet::FetchAhead : public orvex::AwaitedReply {
public:
    enum class State { kIdle, kInFlight, kArrived };

    explicit FetchAhead(std::shared_ptr<IClientRPCServiceClient> client)
        : client_(std::move(client)) {}

    void receive() noexcept override {
        try {
            orvex::receiveFetchReply(*client_->getInputProtocol(), "fetchResultsV2", reply, blocks);
        } catch (...) {
            failure = std::current_exception();
            try {
                abandonTransportIfUnusable(*client_, failure);
            } catch (...) {
                // Out of memory while logging: the failure itself is kept all the same.
            }
        }
        state = State::kArrived;
    }

    void clear() {
        state = State::kIdle;
        countedAgainstBudget = false;
        reply = TSFetchResultsResp();
        blocks.clear();
        failure = nullptr;
    }

    State state = State::kIdle;
    bool countedAgainstBudget = false;
    TSFetchResultsResp reply;
    orvex::ReplyBlocks blocks;
    std::exception_ptr failure;  // of the send or of the read; then `reply` is not one

private:
    std::shared_ptr<IClientRPCServiceClient> client_;
};

void OrvexRpcDataSet::fetchAheadOn(std::shared_ptr<orvex::ReplyInFlight> replyInFlight) {
    if (!replyInFlight || !client_ || closed_) {
        return;
    }
    replyInFlight_ = std::move(replyInFlight);
    ahead_ = std::make_shared<FetchAhead>(client_);
    sendFetchAhead();
}

TSFetchResultsReq OrvexRpcDataSet::fetchRequest() const {
    TSFetchResultsReq req;
    req.__set_sessionId(sessionId_);
    req.__set_statement(sql_);
    req.__set_fetchSize(fetchSize_);
    req.__set_queryId(queryId_);
    req.__set_isAlign(true);
    req.__set_timeout(timeout_);
    return req;
}

void OrvexRpcDataSet::sendFetchAhead() {
    if (!ahead_ || closed_ || !client_ || !moreData_ || (fetchBudget_ && fetchBudget_->left == 0)) {
        // A spent budget is met when the batch is needed, as without fetching ahead.
        return;
    }
    const orvex::ReplyInFlight::Turn turn(*replyInFlight_);
    if (ahead_->state != FetchAhead::State::kIdle) {
        return;
    }
    if (fetchBudget_ && fetchBudget_->left > 0) {
        --fetchBudget_->left;
        ahead_->countedAgainstBudget = true;
    }
    try {
        deferReplyDeadline(*client_);
        client_->send_fetchResultsV2(fetchRequest());
        ahead_->state = FetchAhead::State::kInFlight;
        replyInFlight_->await(ahead_);
    } catch (...) {
        // Raised when the batch is needed, after the rows before it.
        ahead_->failure = std::current_exception();
        ahead_->state = FetchAhead::State::kArrived;
        abandonTransportIfUnusable(*client_, ahead_->failure);
    }
}

void OrvexRpcDataSet::dropFetchAhead() {
    if (!ahead_) {
        return;
    }
    const orvex::ReplyInFlight::Turn turn(*replyInFlight_);
    if (ahead_->state != FetchAhead::State::kIdle && ahead_->countedAgainstBudget && fetchBudget_) {
        ++fetchBudget_->left;
    }
    ahead_->clear();
}

void OrvexRpcDataSet::closeAtEnd() {
    try {
        close(false);
    } catch (const std::exception& e) {
        log_warn(std::string("Closing the query after its last row failed: ") + e.what());
    }
}

bool OrvexRpcDataSet::fetchResults() {
    if (closed_) {
        throw OrvexException("This data set is already closed");
    }
    if (!client_) {
        throw OrvexException("OrvexRpcDataSet: no client to fetch further results with");
    }
    // Every block of the batch is decoded by now: the batch lets go of its frame, which
    // stays only while a block decoded from it is held (the current one, at least).
    queryResult_.clear();
    beginCall(*client_);
    TSFetchResultsResp resp;
    orvex::ReplyBlocks blocks;
    std::exception_ptr failure;
    bool fetchedAhead = false;
    if (ahead_) {
        const orvex::ReplyInFlight::Turn turn(*replyInFlight_);  // reads it if in flight
        if (ahead_->state == FetchAhead::State::kArrived) {
            fetchedAhead = true;
            failure = ahead_->failure;
            resp = std::move(ahead_->reply);
            blocks = std::move(ahead_->blocks);
            ahead_->clear();
        }
    }
    if (!fetchedAhead) {
        if (fetchBudget_ && fetchBudget_->left >= 0) {
            if (fetchBudget_->left == 0) {
                fetchBudget_->reached = true;
                moreData_ = false;
                closeAtEnd();
                return false;
            }
            --fetchBudget_->left;
        }
        const TSFetchResultsReq req = fetchRequest();
        try {
            callStub([&] {
                client_->send_fetchResultsV2(req);
                orvex::receiveFetchReply(*client_->getInputProtocol(), "fetchResultsV2", resp,
                                         blocks);
            });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        if (closedWithSession(client_.get())) {
            throw OrvexConnectionException(
                "Cannot fetch more rows of this data set: the session was closed (Session::"
                "close()) before the data set was read to its end, and its query ended with "
                "it. Read a data set through, or close it, before closing its session.");
        }
        orvex::rethrowAsLibraryException(failure, nodeOf(client_.get()));
    }
    RpcUtils::verifySuccess(resp.status);

    moreData_ = resp.moreData;
    if (resp.hasResultSet) {
        queryResult_ = std::move(blocks);
        queryResultIndex_ = 0;
        queryResultSize_ = static_cast<int32_t>(queryResult_.size());
        rowView_.row = -1;
        rowView_.readableColumns = 0;
        rowView_.rowCount = 0;
        sendFetchAhead();
    } else {
        closeAtEnd();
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
    beginCall(*client_);
    // Held from before the turn, which may first wait for a fetch in flight.
    const orvex::HeldDeadline bounded(
        openExchangeDeadlineOf(*client_),
        orvex::CallDeadline::after(closeLimitMs_, orvex::CallDeadline::Kind::Close));
    try {
        // The turn reads a fetch in flight first. What it brought is kept until the close
        // succeeds: a set left open by a failed close goes on with it.
        TSStatus status;
        callStub([&] { client_->closeOperation(status, req); });
        RpcUtils::verifySuccess(status);
    } catch (const std::exception& e) {
        log_debug(e.what());
        if (closedWithSession(client_.get())) {
            throw OrvexConnectionException(
                "Cannot close this data set's query: the session was closed (Session::close()) "
                "first, and the query ended with it.");
        }
        orvex::rethrowAsLibraryException(std::current_exception(), nodeOf(client_.get()));
    }
    closed_ = true;
    client_.reset();
    dropFetchAhead();
}
