/*
 * Gives callers two ways to read a query result held by an OrvexRpcDataSet cursor, which a private
 * Impl owns. hasNext and next advance the cursor, sharing its cached-record flag, and next turns
 * the current row into a RowRecord. DataIterator shares the same Impl and forwards typed reads and
 * null tests to the cursor without building rows. createSessionDataSet fills a DataSetSource from
 * its arguments, then makeSessionDataSet builds the cursor, sets its fetch budget, close limit and
 * fetch-ahead in that order, and wraps it.
 */
#include "SessionDataSet.h"

#include "Exceptions.h"
#include "query/OrvexRpcDataSet.h"
#include "query/SessionDataSetFactory.h"

class SessionDataSet::Impl {
public:
    explicit Impl(std::shared_ptr<OrvexRpcDataSet> cursor) : rpcDataSet(std::move(cursor)) {}

    // The row the cursor stands on. Each cell is read through the TsBlock column its name
    // resolves to (so a repeated name reads its first occurrence), resolved once by the
    // cursor instead of looked up per cell.
    std::shared_ptr<RowRecord> constructRowRecordFromValueArray() {
        OrvexRpcDataSet& cursor = *rpcDataSet;
        const std::vector<int32_t>& byName = cursor.getTsBlockColumnIndexesByName();
        const int32_t size = cursor.getColumnSize();
        auto row = std::make_shared<RowRecord>(cursor.getCurrentRowTime());
        row->fields.reserve(static_cast<size_t>(size));
        // Columns before getValueColumnStartIndex get no field (the row's time goes to the
        // RowRecord constructor instead), so with 4 columns and a start of 1 the row holds 3
        // fields.
        for (int32_t i = cursor.getValueColumnStartIndex(); i < size; ++i) {
            const int32_t c = byName[static_cast<size_t>(i)];
            row->fields.push_back(readField(cursor, c));
        }
        return row;
    }

    std::shared_ptr<OrvexRpcDataSet> rpcDataSet;

private:
    static Field readField(OrvexRpcDataSet& cursor, int32_t c) {
        // A null cell becomes a default Field and is checked first, so the typed getters never see
        // a null cell here.
        if (cursor.isNullByTsBlockColumnIndex(c)) {
            return Field();
        }
        // A c that maps to the time column reports TIMESTAMP, and getLongByTsBlockColumnIndex then
        // returns the row's timestamp.
        const TSDataType::TSDataType type = cursor.getDataTypeByTsBlockColumnIndex(c);
        Field field(type);
        switch (type) {
            case TSDataType::BOOLEAN:
                field.boolValue = cursor.getBooleanByTsBlockColumnIndex(c);
                break;
            case TSDataType::INT32:
                field.intValue = cursor.getIntByTsBlockColumnIndex(c);
                break;
            case TSDataType::INT64:
            case TSDataType::TIMESTAMP:
                // TIMESTAMP values are kept as the raw int64, not as formatted text.
                field.longValue = cursor.getLongByTsBlockColumnIndex(c);
                break;
            case TSDataType::FLOAT:
                field.floatValue = cursor.getFloatByTsBlockColumnIndex(c);
                break;
            case TSDataType::DOUBLE:
                field.doubleValue = cursor.getDoubleByTsBlockColumnIndex(c);
                break;
            case TSDataType::TEXT:
            case TSDataType::BLOB:
            case TSDataType::STRING:
            case TSDataType::OBJECT:
                // The cell's bytes straight into the field, without a Binary in between.
                field.stringValue = cursor.getStringByTsBlockColumnIndex(c);
                break;
            case TSDataType::DATE:
                // DATE is read as its int32 cell and converted to a date.
                field.dateValue = cursor.getDateByTsBlockColumnIndex(c);
                break;
            default:
                // Types with no branch here stop the row with an exception rather than yielding an
                // empty field.
                throw UnSupportedDataTypeException("Data type is not supported.");
        }
        return field;
    }
};

// ---- SessionDataSet ------------------------------------------------------------------

SessionDataSet::SessionDataSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as destroying unique_ptr<Impl> requires.
SessionDataSet::~SessionDataSet() = default;

bool SessionDataSet::hasNext() {
    OrvexRpcDataSet& cursor = *impl_->rpcDataSet;
    // When a record is already cached this answers true without moving; otherwise it returns what
    // the cursor's next() returns.
    return cursor.hasCachedRecord() || cursor.next();
}

std::shared_ptr<RowRecord> SessionDataSet::next() {
    OrvexRpcDataSet& cursor = *impl_->rpcDataSet;
    // Returns nullptr once the cursor has no more rows.
    if (!cursor.hasCachedRecord() && !cursor.next()) {
        return nullptr;
    }
    // Taken out of the cache first, so that a row that cannot be built is not met again.
    cursor.setHasCachedRecord(false);
    return impl_->constructRowRecordFromValueArray();
}

// The forceClose flag is passed through to the cursor's close unchanged.
void SessionDataSet::closeOperationHandle(bool forceClose) { impl_->rpcDataSet->close(forceClose); }

int32_t SessionDataSet::getFetchSize() { return impl_->rpcDataSet->getFetchSize(); }

void SessionDataSet::setFetchSize(int32_t fetchSize) { impl_->rpcDataSet->setFetchSize(fetchSize); }

const std::vector<std::string>& SessionDataSet::getColumnNames() const {
    return impl_->rpcDataSet->getColumnNameList();
}

const std::vector<std::string>& SessionDataSet::getColumnTypeList() const {
    return impl_->rpcDataSet->getColumnTypeList();
}

SessionDataSet::DataIterator SessionDataSet::getIterator() {
    // Borrowed: the iterator never frees the Impl, which the set owns.
    return DataIterator(std::shared_ptr<Impl>(impl_.get(), [](Impl*) {}));
}

// ---- DataIterator --------------------------------------------------------------------

SessionDataSet::DataIterator::DataIterator(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), view_(&impl_->rpcDataSet->rowView()) {}

// Advances the cursor directly, without consulting or clearing the cached-record flag that hasNext
// and next use.
bool SessionDataSet::DataIterator::nextBlock() { return impl_->rpcDataSet->next(); }

// Every getter forwards to the cursor, so it reads the cursor's current row, sets its
// lastReadWasNull, and throws on unknown names or indexes.
Optional<bool> SessionDataSet::DataIterator::getBoolean(const std::string& columnName) {
    return impl_->rpcDataSet->getBoolean(columnName);
}
Optional<bool> SessionDataSet::DataIterator::getBooleanByIndex(int32_t columnIndex) {
    return impl_->rpcDataSet->getBooleanByIndex(columnIndex);
}
Optional<int32_t> SessionDataSet::DataIterator::getInt(const std::string& columnName) {
    return impl_->rpcDataSet->getInt(columnName);
}
// The "General" index getters count columns from 1, like the other index getters.
Optional<int32_t> SessionDataSet::DataIterator::getIntByIndexGeneral(int32_t columnIndex) {
    return impl_->rpcDataSet->getIntByIndex(columnIndex);
}
Optional<int64_t> SessionDataSet::DataIterator::getLong(const std::string& columnName) {
    return impl_->rpcDataSet->getLong(columnName);
}
Optional<int64_t> SessionDataSet::DataIterator::getLongByIndexGeneral(int32_t columnIndex) {
    return impl_->rpcDataSet->getLongByIndex(columnIndex);
}
Optional<float> SessionDataSet::DataIterator::getFloat(const std::string& columnName) {
    return impl_->rpcDataSet->getFloat(columnName);
}
Optional<float> SessionDataSet::DataIterator::getFloatByIndexGeneral(int32_t columnIndex) {
    return impl_->rpcDataSet->getFloatByIndex(columnIndex);
}
Optional<double> SessionDataSet::DataIterator::getDouble(const std::string& columnName) {
    return impl_->rpcDataSet->getDouble(columnName);
}
Optional<double> SessionDataSet::DataIterator::getDoubleByIndexGeneral(int32_t columnIndex) {
    return impl_->rpcDataSet->getDoubleByIndex(columnIndex);
}
Optional<std::string> SessionDataSet::DataIterator::getString(const std::string& columnName) {
    return impl_->rpcDataSet->getString(columnName);
}
Optional<std::string> SessionDataSet::DataIterator::getStringByIndex(int32_t columnIndex) {
    return impl_->rpcDataSet->getStringByIndex(columnIndex);
}
Optional<OrvexDate> SessionDataSet::DataIterator::getDate(const std::string& columnName) {
    return impl_->rpcDataSet->getDate(columnName);
}
Optional<OrvexDate> SessionDataSet::DataIterator::getDateByIndex(int32_t columnIndex) {
    return impl_->rpcDataSet->getDateByIndex(columnIndex);
}
bool SessionDataSet::DataIterator::isNull(const std::string& columnName) {
    return impl_->rpcDataSet->isNullByColumnName(columnName);
}
bool SessionDataSet::DataIterator::isNullByIndex(int32_t columnIndex) {
    return impl_->rpcDataSet->isNullByIndex(columnIndex);
}
// Unlike the getters, this returns -1 for an unknown name instead of throwing.
int32_t SessionDataSet::DataIterator::findColumn(const std::string& columnName) {
    return impl_->rpcDataSet->findColumn(columnName);
}
const std::vector<std::string>& SessionDataSet::DataIterator::getColumnNames() const {
    return impl_->rpcDataSet->getColumnNameList();
}
const std::vector<std::string>& SessionDataSet::DataIterator::getColumnTypeList() const {
    return impl_->rpcDataSet->getColumnTypeList();
}

// ---- Construction --------------------------------------------------------------------

namespace orvex {

// The column lists, name map and index list are moved out of reply, leaving them empty there; sql,
// client, sessionId and the other connection fields are left unset.
DataSetSource sourceOfReply(TSExecuteStatementResp& reply, ReplyBlocks firstBatch) {
    DataSetSource source;
    source.columnNames = std::move(reply.columns);
    source.columnTypes = std::move(reply.dataTypeList);
    source.columnNameIndex = std::move(reply.columnNameIndexMap);
    source.queryId = reply.queryId;
    source.firstBatch = std::move(firstBatch);
    source.ignoreTimeStamp = reply.ignoreTimeStamp;
    source.moreData = reply.moreData;
    source.columnIndex2TsBlockColumnIndexList = std::move(reply.columnIndex2TsBlockColumnIndexList);
    return source;
}

std::unique_ptr<SessionDataSet> makeSessionDataSet(DataSetSource& source) {
    // Takes source by reference and moves client, firstBatch, the fetch budget and the reply in
    // flight out of it; the other fields are copied.
    auto cursor = std::make_shared<OrvexRpcDataSet>(
        source.sql, source.columnNames, source.columnTypes, source.columnNameIndex,
        source.ignoreTimeStamp, source.moreData, source.queryId, source.statementId,
        std::move(source.client), source.sessionId, std::move(source.firstBatch), source.fetchSize,
        source.timeout, source.zoneId, OrvexRpcDataSet::DEFAULT_TIME_FORMAT, source.timeFactor,
        source.columnIndex2TsBlockColumnIndexList);
    cursor->limitFetches(std::move(source.fetchBudget));
    cursor->boundClose(source.closeLimitMs);
    // After the budget: the fetch sent ahead counts against it.
    cursor->fetchAheadOn(std::move(source.replyInFlight));
    return std::make_unique<SessionDataSet>(
        std::make_unique<SessionDataSet::Impl>(std::move(cursor)));
}

}  // namespace orvex

std::unique_ptr<SessionDataSet> createSessionDataSet(
    const std::string& sql, const std::vector<std::string>& columnNameList,
    const std::vector<std::string>& columnTypeList,
    const std::map<std::string, int32_t>& columnNameIndex, int64_t queryId, int64_t statementId,
    std::shared_ptr<IClientRPCServiceClient> client, int64_t sessionId,
    const std::vector<std::string>& queryResult, bool ignoreTimeStamp, int64_t timeout,
    bool moreData, int32_t fetchSize, const std::string& zoneId, int32_t timeFactor,
    std::vector<int32_t>& columnIndex2TsBlockColumnIndexList) {
    // Each argument is copied into the source, and the raw result strings are turned into blocks
    // by ReplyBlocks::fromStrings.
    orvex::DataSetSource source;
    source.sql = sql;
    source.columnNames = columnNameList;
    source.columnTypes = columnTypeList;
    source.columnNameIndex = columnNameIndex;
    source.queryId = queryId;
    source.statementId = statementId;
    source.client = std::move(client);
    source.sessionId = sessionId;
    source.firstBatch = orvex::ReplyBlocks::fromStrings(queryResult);
    source.ignoreTimeStamp = ignoreTimeStamp;
    source.timeout = timeout;
    source.moreData = moreData;
    source.fetchSize = fetchSize;
    source.zoneId = zoneId;
    source.timeFactor = timeFactor;
    source.columnIndex2TsBlockColumnIndexList = std::move(columnIndex2TsBlockColumnIndexList);
    // The caller's list is completed in place whether or not the set can be built.
    struct GiveBack {
        std::vector<int32_t>& to;
        std::vector<int32_t>& from;
        // giveBack is declared after source and is therefore destroyed before it, so source's
        // vector still exists when it is moved back, on a normal return or when an exception
        // unwinds.
        ~GiveBack() { to = std::move(from); }
    } giveBack{columnIndex2TsBlockColumnIndexList, source.columnIndex2TsBlockColumnIndexList};
    return orvex::makeSessionDataSet(source);
}
