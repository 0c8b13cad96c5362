#ifndef ORVEX_RPC_ORVEX_RPC_DATA_SET_H
#define ORVEX_RPC_ORVEX_RPC_DATA_SET_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DataTypes.h"
#include "Optional.h"
#include "OrvexDate.h"
#include "SessionDataSet.h"
#include "query/Column.h"
#include "query/TsBlock.h"
#include "rpc/ReplyBlocks.h"
#include "rpc/ReplyInFlight.h"

class IClientRPCServiceClient;
class TSFetchResultsReq;

// Cursor over the result of one server query. Holds the current batch of serialized blocks,
// decodes one block at a time, fetches further batches while the server reports more data
// and closes the server-side query once (last batch read, a fetch without result set, the
// caller's close, or destruction). Used by one thread at a time; its calls go through the
// stub it shares with the connection that ran the query.
//
// Fetching ahead (fetchAheadOn): as soon as a batch arrives with more data to come, the
// request for the next one is sent, and its reply is read when the current batch is used up
// (or earlier, by any other exchange on the stream, which hands it over). At most one fetch
// is in flight, so the cursor holds at most two batches. Whatever that reply brings (rows,
// no result set, a failing status, a transport failure) takes effect when the cursor reaches
// it, after every row before it, as when the request is sent only then.
//
// Column naming: by name (first occurrence wins), by 1-based column index (the time column
// "Time" is index 1 unless the result has none), or by TsBlock column index (0-based value
// column; any negative number is the block's time column).
namespace orvex {
// A cap on the further batches one data set fetches, shared with whoever set it: once
// `left` reaches 0 the next fetch is not sent, the result ends as if the server had no more
// data (its query is closed), and `reached` turns true. A negative `left` sets no cap.
struct FetchBudget {
    int32_t left = -1;
    bool reached = false;
};
}  // namespace orvex

class OrvexRpcDataSet {
public:
    static const std::string TimestampColumnName;
    static const std::string DEFAULT_TIME_FORMAT;
    static const std::string TIME_PRECISION;
    static const std::string MILLISECOND;
    static const std::string MICROSECOND;
    static const std::string NANOSECOND;
    // Fetches in a row that may bring no row while the server reports more data; the next
    // one raises OrvexException instead (after closing the server-side query).
    static constexpr int32_t kMaxConsecutiveEmptyFetches = 1000;

    void limitFetches(std::shared_ptr<orvex::FetchBudget> budget) {
        fetchBudget_ = std::move(budget);
    }
    // Every close of the query (the caller's, the one after the last batch, the destructor's)
    // ends within `limitMs` (not positive: no bound of its own), or within the operation
    // time-out when that ends first, reading a fetch in flight included. A close cut short
    // leaves its connection broken, as any exchange that ran out of time: the session's next
    // call logs in again, and the node drops the query with the session it belonged to.
    void boundClose(int64_t limitMs) { closeLimitMs_ = limitMs; }
    // Fetches ahead over the stream whose turns `replyInFlight` keeps (the stub's); sends the
    // first fetch at once when the server has more data. Without it (the default), each fetch
    // is sent when the batch before is used up. A fetch sent ahead counts against the budget
    // when it is sent, and is given back when the cursor closes without having used it.
    // REQUIRES: called once, before the first move; every other user of the stub takes its
    // turns from the same `replyInFlight`.
    void fetchAheadOn(std::shared_ptr<orvex::ReplyInFlight> replyInFlight);

    // Completes `indexList` (the server's column index list) in place (-1 in front for the time
    // column; 0, 1, ... when the server sent none) and keeps a copy. Raises OrvexException,
    // after closing the server-side query, when the server's description is inconsistent:
    // a type name count or a non-empty index list that does not match the column count, or
    // an index entry below -1 or above 65535. An entry may name any value column the blocks
    // hold, also one at or beyond the column count: each block is checked to hold every
    // entry's column when it is decoded.
    OrvexRpcDataSet(const std::string& sqlText, const std::vector<std::string>& columnNames,
                    const std::vector<std::string>& columnTypes,
                    const std::map<std::string, int32_t>& columnNameIndex, bool ignoreTime,
                    bool serverHasMoreData, int64_t query, int64_t statement,
                    std::shared_ptr<IClientRPCServiceClient> stub, int64_t session,
                    orvex::ReplyBlocks firstBatch, int32_t rowsPerFetch, int64_t fetchTimeout,
                    const std::string& zone, const std::string& format, int32_t factor,
                    std::vector<int32_t>& indexList);
    // The same with the first batch's blocks as strings (copied once).
    OrvexRpcDataSet(const std::string& sqlText, const std::vector<std::string>& columnNames,
                    const std::vector<std::string>& columnTypes,
                    const std::map<std::string, int32_t>& columnNameIndex, bool ignoreTime,
                    bool serverHasMoreData, int64_t query, int64_t statement,
                    std::shared_ptr<IClientRPCServiceClient> stub, int64_t session,
                    const std::vector<std::string>& firstBatch, int32_t rowsPerFetch,
                    int64_t fetchTimeout, const std::string& zone, const std::string& format,
                    int32_t factor, std::vector<int32_t>& indexList)
        : OrvexRpcDataSet(sqlText, columnNames, columnTypes, columnNameIndex, ignoreTime,
                          serverHasMoreData, query, statement, std::move(stub), session,
                          orvex::ReplyBlocks::fromStrings(firstBatch), rowsPerFetch, fetchTimeout,
                          zone, format, factor, indexList) {}
    // Closes the server-side query when still open; a failure is logged and dropped.
    ~OrvexRpcDataSet();

    OrvexRpcDataSet(const OrvexRpcDataSet&) = delete;
    OrvexRpcDataSet& operator=(const OrvexRpcDataSet&) = delete;

    // Moves to the next row, decoding, fetching or closing as needed; false when the result
    // is exhausted (the server-side query is closed by then). Once it has returned false, or
    // raised, no row is current: the reads raise as before the first move, and
    // hasCachedRecord() is false. Blocks without rows are passed over. A block with fewer
    // value columns than the result needs is refused, and so is a run of more than
    // kMaxConsecutiveEmptyFetches fetches without rows (the set is closed).
    // The move within the current block is inline: no call, no copy, a few stores per row
    // (SessionDataSet::DataIterator::next makes the same move on rowView()).
    bool next() {
        if (hasCachedBlock()) {
            ++rowView_.row;
            rowView_.cachedRecord = true;
            rowView_.lastReadWasNull = false;
            return true;
        }
        return nextFromBatch();
    }
    // Closes the server-side query unless already closed; a fetch in flight is read and
    // dropped first. On failure the set stays open and the failure is raised:
    // OrvexConnectionException for a transport failure, any OrvexException unchanged,
    // OrvexException for any other failure.
    void close(bool forceClose = false);
    bool isClosed() const { return closed_; }

    bool hasCachedRecord() const { return rowView_.cachedRecord; }
    void setHasCachedRecord(bool value) { rowView_.cachedRecord = value; }
    // Without a current block, rowCount is 0.
    bool hasCachedBlock() const { return rowView_.row < rowView_.rowCount - 1; }
    bool hasCachedByteBuffer() const;

    const std::vector<std::string>& getColumnNameList() const { return columnNameList_; }
    const std::vector<std::string>& getColumnTypeList() const { return columnTypeList_; }
    int32_t getColumnSize() const { return static_cast<int32_t>(columnNameList_.size()); }
    int32_t getValueColumnStartIndex() const { return ignoreTimeStamp_ ? 0 : 1; }
    // The time of the current row; 0 when the cursor stands on none.
    int64_t getCurrentRowTime() const {
        if (!checkRecord()) {
            return 0;
        }
        return timeCells_ != nullptr ? timeCells_->valueOf<int64_t>(rowView_.row)
                                     : currentTsBlock_->getTimeByIndex(rowView_.row);
    }
    int32_t getFetchSize() const { return fetchSize_; }
    // Applies to the fetches sent from now on; one already sent ahead keeps its size.
    void setFetchSize(int32_t size) { fetchSize_ = size; }
    bool isIgnoreTimestamp() const { return ignoreTimeStamp_; }
    bool isLastReadWasNull() const { return rowView_.lastReadWasNull; }
    // The cursor's position and the cells of the current block, which
    // SessionDataSet::DataIterator reads and moves inline. The address is stable for the
    // cursor's lifetime.
    SessionDataSet::RowView& rowView() { return rowView_; }

    // Column lookups.
    int32_t findColumn(const std::string& columnName) const;
    std::string findColumnNameByIndex(int32_t columnIndex) const;
    TSDataType::TSDataType getDataType(const std::string& columnName) const;
    TSDataType::TSDataType getDataTypeByIndex(int32_t columnIndex) const;
    bool isNullByColumnName(const std::string& columnName) const;
    bool isNullByIndex(int32_t columnIndex) const;
    // False for the time column; otherwise needs a current row and a row index inside the
    // current block.
    bool isNull(int32_t tsBlockColumnIndex, int32_t rowIndex) const;
    // isNull of the current row.
    bool isNullByTsBlockColumnIndex(int32_t tsBlockColumnIndex) const {
        return isNull(tsBlockColumnIndex, rowView_.row);
    }

    // Typed reads of the current row: by name, by 1-based column index, and by TsBlock
    // column index. A null cell gives an empty result and sets isLastReadWasNull().
    Optional<bool> getBoolean(const std::string& columnName);
    Optional<bool> getBooleanByIndex(int32_t columnIndex);
    Optional<int32_t> getInt(const std::string& columnName);
    Optional<int32_t> getIntByIndex(int32_t columnIndex);
    Optional<int64_t> getLong(const std::string& columnName);
    Optional<int64_t> getLongByIndex(int32_t columnIndex);
    Optional<int64_t> getTimestamp(const std::string& columnName) { return getLong(columnName); }
    Optional<int64_t> getTimestampByIndex(int32_t columnIndex) {
        return getLongByIndex(columnIndex);
    }
    Optional<float> getFloat(const std::string& columnName);
    Optional<float> getFloatByIndex(int32_t columnIndex);
    Optional<double> getDouble(const std::string& columnName);
    Optional<double> getDoubleByIndex(int32_t columnIndex);
    std::shared_ptr<Binary> getBinary(const std::string& columnName);
    std::shared_ptr<Binary> getBinaryByIndex(int32_t columnIndex);
    Optional<std::string> getString(const std::string& columnName);
    Optional<std::string> getStringByIndex(int32_t columnIndex);
    Optional<OrvexDate> getDate(const std::string& columnName);
    Optional<OrvexDate> getDateByIndex(int32_t columnIndex);

    Optional<bool> getBooleanByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    Optional<int32_t> getIntByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    Optional<int64_t> getLongByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    Optional<int64_t> getTimestampByTsBlockColumnIndex(int32_t tsBlockColumnIndex) {
        return getLongByTsBlockColumnIndex(tsBlockColumnIndex);
    }
    Optional<float> getFloatByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    Optional<double> getDoubleByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    std::shared_ptr<Binary> getBinaryByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    Optional<std::string> getStringByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    Optional<OrvexDate> getDateByTsBlockColumnIndex(int32_t tsBlockColumnIndex);
    TSDataType::TSDataType getDataTypeByTsBlockColumnIndex(int32_t tsBlockColumnIndex) const;

    // For each position of getColumnNameList(), the TsBlock column index its name resolves
    // to (first occurrence of the name). Lets row building skip the per-cell name lookup.
    const std::vector<int32_t>& getTsBlockColumnIndexesByName() const {
        return tsBlockColumnIndexByPosition_;
    }

private:
    int32_t getTsBlockColumnIndexForColumnName(const std::string& columnName) const;
    int32_t getTsBlockColumnIndexForColumnIndex(int32_t columnIndex) const;
    std::string getStringByTsBlockColumnIndexAndDataType(int32_t tsBlockColumnIndex,
                                                         TSDataType::TSDataType dataType) const;
    // The current row's cell of `column` as text, read by the declared type.
    std::string textOf(const Column& column, TSDataType::TSDataType dataType) const;
    std::string timestampText(int64_t value) const;

    // Closes the server-side query of a set that is failing; a failure to close is dropped.
    void abandonQuery();
    // A current block and a row inside it (rowCount is 0 without a block).
    bool checkRecord() const { return rowView_.row >= 0 && rowView_.row < rowView_.rowCount; }
    void requireRecord() const;
    // Value column c of the current block; c must be non-negative.
    const Column& valueColumn(int32_t tsBlockColumnIndex) const;
    bool valueIsNull(int32_t tsBlockColumnIndex) const;
    // The read shared by the typed getters of value cells: a current row is required, the
    // time column is refused with `timeColumnRefusal`, a null cell gives Result() and sets
    // lastReadWasNull, any other cell is read(column) and clears it. A read the column does
    // not offer fails with the column's message, naming the column and its type.
    template <typename Result, typename Read>
    Result readValueCell(int32_t tsBlockColumnIndex, const char* timeColumnRefusal, Read read);
    // Runs read(column) on value column c; a getter the column does not answer raises its
    // "Unsupported operation: " message followed by the column's name and declared type.
    template <typename Read>
    auto readColumn(int32_t tsBlockColumnIndex, Read read) const
        -> decltype(read(std::declval<const Column&>()));
    [[noreturn]] void throwUnsupported(const UnsupportedColumnRead& refusal,
                                       int32_t tsBlockColumnIndex) const;
    void constructOneTsBlock();
    // Rebuilds the cell views for the current block; runs when a block becomes current.
    void buildCellViews();
    // next() once the current block has no row left: decodes, fetches or closes.
    bool nextFromBatch();
    // Makes the next batch current (the one fetched ahead, or one fetched now). Failures are
    // raised as the library reports them (orvex::rethrowAsLibraryException).
    bool fetchResults();
    TSFetchResultsReq fetchRequest() const;
    // Closes after the last row: rows were delivered, so a failure is logged, not raised.
    void closeAtEnd();
    // Sends the request for the next batch when fetching ahead, the server has more and the
    // budget allows; a failure to send is kept for the batch, not raised.
    void sendFetchAhead();
    // Reads the fetch in flight, if any, and drops what it brought: the cursor closes
    // without using it. The budget gets the fetch back.
    void dropFetchAhead();
    // Runs one stub exchange within a turn (none when not fetching ahead: the cursor is then
    // the stream's only reader). A failure that may have stopped part-way through
    // a message (orvex::leavesStreamUnusable: transport, protocol, out of memory, ...) may
    // leave part of the reply unread in the framed transport, where the next call would take
    // it for a new message: the transport is closed then so that later calls on the
    // connection fail fast. The failure is raised again unchanged.
    template <typename Call>
    void callStub(Call&& call);

    class FetchAhead;

    std::string sql_;
    bool closed_ = false;
    // next() has been called: a read without a current row before then is told to call it.
    bool moved_ = false;
    // The last next() returned false: the cursor stands after the last row, on none.
    bool ended_ = false;
    std::shared_ptr<IClientRPCServiceClient> client_;
    std::vector<std::string> columnNameList_;
    std::vector<std::string> columnTypeList_;
    std::map<std::string, int32_t> columnOrdinalByName_;
    std::map<std::string, int32_t> tsBlockColumnByName_;
    std::vector<int32_t> columnIndex2TsBlockColumnIndexList_;
    std::vector<TSDataType::TSDataType> tsBlockColumnTypes_;
    int32_t fetchSize_;
    int64_t timeout_;
    int64_t closeLimitMs_ = 0;
    int64_t sessionId_;
    int64_t queryId_;
    int64_t statementId_;
    bool ignoreTimeStamp_;
    bool moreData_;
    std::shared_ptr<orvex::FetchBudget> fetchBudget_;  // none: fetch while the server has more
    // Set when fetching ahead: the stream's turns, and the fetch sent ahead (its reply is
    // written by whichever turn reads it, under that turn).
    std::shared_ptr<orvex::ReplyInFlight> replyInFlight_;
    std::shared_ptr<FetchAhead> ahead_;
    // The current batch's undecoded blocks, left in the reply frame that carried them; the
    // frame is held until the batch is replaced, and after that by every block decoded from
    // it (and every column copied out of one), which read their cells in it.
    orvex::ReplyBlocks queryResult_;
    std::shared_ptr<TsBlock> currentTsBlock_;
    int32_t queryResultSize_ = 0;
    int32_t queryResultIndex_ = 0;
    std::string zoneId_;
    std::string timeFormat_;
    int32_t timeFactor_;
    std::string timePrecision_;

    // Derived once: the TsBlock column index each column position's name resolves to, and
    // the value column count every block must reach (largest index entry + 1).
    std::vector<int32_t> tsBlockColumnIndexByPosition_;
    int32_t requiredValueColumns_ = 0;
    // The current block's value columns and their own types, so that a read needs no
    // shared-pointer copy and no virtual type query.
    std::vector<const Column*> currentColumns_;
    std::vector<TSDataType::TSDataType> currentColumnTypes_;
    // The current block's row times where its time column has fixed-width cells, else null.
    const orvex::WireCells* timeCells_ = nullptr;
    // Per 1-based column index - 1, the current block's view of that column; the views
    // point into the current block's bytes. rowView_.cells points at cellViews_.
    std::vector<SessionDataSet::CellView> cellViews_;
    // The position: row (tsBlockIndex) and rowCount (the current block's row count, 0
    // without one), whether the row is cached, and lastReadWasNull.
    SessionDataSet::RowView rowView_;
};

#endif  // ORVEX_RPC_ORVEX_RPC_DATA_SET_H
