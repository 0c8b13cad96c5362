#ifndef ORVEX_SESSION_DATA_SET_H
#define ORVEX_SESSION_DATA_SET_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Optional.h"
#include "OrvexDate.h"
#include "OrvexExport.h"
#include "RowRecord.h"
#include "WireCells.h"

class IClientRPCServiceClient;

// The result of a query, row by row: as RowRecords through hasNext()/next(), or cell by cell
// through a DataIterator. Owned by the caller; destroying it closes the server-side query if
// that is still open.
//
// Columns are named and ordered as the server answers. A tree-model query names each
// column by its full path: `SELECT * FROM root.sg.d1` gives "Time", then
// "root.sg.d1.s1", "root.sg.d1.s2", ... (read a cell with getInt("root.sg.d1.s1"), not
// getInt("s1")); a table-model query gives the table's own column names, its "time"
// column among them, and no separate "Time". getColumnNames() lists them in order. The
// three ways to reach a column count differently (in a table-model result "time" is a
// column like the others and counts in all three):
//   - getColumnNames()[i] and the C ts_dataset_get_column_name: 0-based, "Time" at 0;
//   - DataIterator getters by index: 1-based, "Time" at 1, the first value column at 2;
//   - RowRecord::fields (and the C ts_row_record_get_*): 0-based over the value columns
//     only, without "Time" (its value is RowRecord::timestamp); in a table-model result
//     fields[i] is getColumnNames()[i].
//
// A data set shares its session's connection: it fetches further rows and closes the query
// through it. Use it from one thread, the one that uses its session, and not after that
// session is closed or destroyed. Once the connection has reconnected (to the same or
// another node), fetching from the set fails: the server-side query belonged to the old
// connection. Rows already received can still be read.
//
// The C++ ABI of this header (CellView, RowView and the inline moves and getters of
// DataIterator, which read cells where the received block has them, for speed) changes with
// each minor version; the C interface (orvex_c.h) is the stable ABI.
class ORVEX_EXPORT SessionDataSet {
public:
    class ORVEX_NO_EXPORT Impl;

    // Internal: the position of the set's cursor and the cells of its current block, as the
    // DataIterator moves and reads them inline: one CellView per column. Owned by the
    // cursor, which refreshes the cells whenever another block becomes current; callers
    // never change or keep them.
    struct CellView {
        // A column read inline has a plain kind, plus kNullable when its cells carry null
        // flags: one comparison tells a getter both the type and that every row has a value.
        enum Kind : int32_t { kGeneral = 0, kInt32, kInt64, kFloat, kDouble, kNullable = 8 };
        orvex::WireCells cells;   // the column's cells, in the bytes of the received block
        int32_t kind = kGeneral;  // kGeneral: only the out-of-line getters read it
    };
    struct RowView {
        const CellView* cells = nullptr;
        int32_t columnCount = 0;  // entries of `cells`, one per 1-based column index
        int32_t row = -1;         // the current row of the current block
        int32_t rowCount = 0;     // rows of the current block; 0 without one
        // columnCount while a row is current (row >= 0), else 0: the one bound an inline
        // getter checks.
        int32_t readableColumns = 0;
        bool cachedRecord = false;  // moved to a row that next() has not handed out
        bool lastReadWasNull = false;
    };

    // Reads the cells of the set's current row as typed values. Borrows the set: copying
    // or destroying an iterator leaves the set alone, and an iterator must not be used after
    // its set is destroyed. Getters by name take the column's name as getColumnNames()
    // lists it (a full path in the tree model); getters by index take a 1-based column index
    // (the time column, when present, is 1, so the first value column is 2). A null cell
    // gives an empty Optional. Before the first next(), and once next() has returned false
    // (for this iterator or any other of the set), no row is current and every getter raises
    // OrvexException. The numeric getters by index read a plain decoded cell inline and leave
    // every other case (conversions, refusals, out-of-range indexes, no current row) to the
    // general path.
    class ORVEX_EXPORT DataIterator {
    public:
        explicit DataIterator(std::shared_ptr<Impl> impl);

        // Moves to the next row; false at the end of the result. A move within the current
        // block is inline; reaching its end decodes, fetches or closes out of line.
        ORVEX_ALWAYS_INLINE bool next() {
            RowView& view = *view_;
            if (view.row < view.rowCount - 1) {
                ++view.row;
                view.cachedRecord = true;
                view.lastReadWasNull = false;
                return true;
            }
            return nextBlock();
        }

        Optional<bool> getBoolean(const std::string& columnName);
        Optional<bool> getBooleanByIndex(int32_t columnIndex);
        Optional<int32_t> getInt(const std::string& columnName);
        ORVEX_ALWAYS_INLINE Optional<int32_t> getIntByIndex(int32_t columnIndex) {
            if (const CellView* cell = plainCell(columnIndex)) {
                if (cell->kind == CellView::kInt32) return denseCell<int32_t, int32_t>(*cell);
                if (cell->kind == (CellView::kInt32 | CellView::kNullable)) {
                    return nullableCell<int32_t, int32_t>(*cell);
                }
            }
            return getIntByIndexGeneral(columnIndex);
        }
        Optional<int64_t> getLong(const std::string& columnName);
        ORVEX_ALWAYS_INLINE Optional<int64_t> getLongByIndex(int32_t columnIndex) {
            if (const CellView* cell = plainCell(columnIndex)) {
                if (cell->kind == CellView::kInt64) return denseCell<int64_t, int64_t>(*cell);
                switch (cell->kind) {
                    case CellView::kInt64 | CellView::kNullable:
                        return nullableCell<int64_t, int64_t>(*cell);
                    case CellView::kInt32:
                        return denseCell<int64_t, int32_t>(*cell);
                    case CellView::kInt32 | CellView::kNullable:
                        return nullableCell<int64_t, int32_t>(*cell);
                    default:
                        break;
                }
            }
            return getLongByIndexGeneral(columnIndex);
        }
        Optional<int64_t> getTimestamp(const std::string& columnName) {
            return getLong(columnName);
        }
        ORVEX_ALWAYS_INLINE Optional<int64_t> getTimestampByIndex(int32_t columnIndex) {
            return getLongByIndex(columnIndex);
        }
        Optional<float> getFloat(const std::string& columnName);
        ORVEX_ALWAYS_INLINE Optional<float> getFloatByIndex(int32_t columnIndex) {
            if (const CellView* cell = plainCell(columnIndex)) {
                if (cell->kind == CellView::kFloat) return denseCell<float, float>(*cell);
                if (cell->kind == (CellView::kFloat | CellView::kNullable)) {
                    return nullableCell<float, float>(*cell);
                }
            }
            return getFloatByIndexGeneral(columnIndex);
        }
        Optional<double> getDouble(const std::string& columnName);
        ORVEX_ALWAYS_INLINE Optional<double> getDoubleByIndex(int32_t columnIndex) {
            if (const CellView* cell = plainCell(columnIndex)) {
                if (cell->kind == CellView::kDouble) return denseCell<double, double>(*cell);
                if (cell->kind == (CellView::kDouble | CellView::kNullable)) {
                    return nullableCell<double, double>(*cell);
                }
            }
            return getDoubleByIndexGeneral(columnIndex);
        }
        Optional<std::string> getString(const std::string& columnName);
        Optional<std::string> getStringByIndex(int32_t columnIndex);
        Optional<OrvexDate> getDate(const std::string& columnName);
        Optional<OrvexDate> getDateByIndex(int32_t columnIndex);

        bool isNull(const std::string& columnName);
        bool isNullByIndex(int32_t columnIndex);
        // 1-based column index, -1 when the set has no such column.
        int32_t findColumn(const std::string& columnName);
        const std::vector<std::string>& getColumnNames() const;
        const std::vector<std::string>& getColumnTypeList() const;

    private:
        // The view of column `columnIndex` when a row is current and the index is in range.
        ORVEX_ALWAYS_INLINE const CellView* plainCell(int32_t columnIndex) const {
            const uint32_t i = static_cast<uint32_t>(columnIndex) - 1u;
            if (i >= static_cast<uint32_t>(view_->readableColumns)) {
                return nullptr;
            }
            return &view_->cells[i];
        }
        // A cell of a column without null flags: row r is in slot r.
        template <typename Result, typename Stored>
        ORVEX_ALWAYS_INLINE Optional<Result> denseCell(const CellView& cell) {
            view_->lastReadWasNull = false;
            return static_cast<Result>(
                cell.cells.load<Stored>(static_cast<uint32_t>(view_->row)));
        }
        // REQUIRES: the column has null flags (kNullable).
        template <typename Result, typename Stored>
        ORVEX_ALWAYS_INLINE Optional<Result> nullableCell(const CellView& cell) {
            const int32_t row = view_->row;
            if (cell.cells.flagged(row)) {
                view_->lastReadWasNull = true;
                return Optional<Result>();
            }
            view_->lastReadWasNull = false;
            return static_cast<Result>(cell.cells.load<Stored>(cell.cells.slot(row)));
        }
        bool nextBlock();
        Optional<int32_t> getIntByIndexGeneral(int32_t columnIndex);
        Optional<int64_t> getLongByIndexGeneral(int32_t columnIndex);
        Optional<float> getFloatByIndexGeneral(int32_t columnIndex);
        Optional<double> getDoubleByIndexGeneral(int32_t columnIndex);

        std::shared_ptr<Impl> impl_;
        RowView* view_;  // the set's; lives as long as the set
    };

    explicit SessionDataSet(std::unique_ptr<Impl> impl);
    ~SessionDataSet();
    SessionDataSet(const SessionDataSet&) = delete;
    SessionDataSet& operator=(const SessionDataSet&) = delete;

    // True when a row is ready, moving to the next one only when none is cached.
    bool hasNext();
    // The cached row, or the next one; an empty pointer at the end of the result.
    std::shared_ptr<RowRecord> next();
    // Closes the server-side query; rows left in the current batch can still be read.
    void closeOperationHandle(bool forceClose = false);

    int32_t getFetchSize();
    void setFetchSize(int32_t fetchSize);
    // "Time" first unless the result has no time column.
    const std::vector<std::string>& getColumnNames() const;
    // "INT64" for the time column.
    const std::vector<std::string>& getColumnTypeList() const;
    DataIterator getIterator();

private:
    std::unique_ptr<Impl> impl_;
};

// Internal, and not exported from the shared library: builds the set for a query response
// from its fields and the RPC client of the connection that ran the query, a type that no
// installed header declares, so no application can call it. The library's own tests and
// benchmarks, linked with its objects, do. `columnIndex2TsBlockColumnIndexList` is completed
// in place (see OrvexRpcDataSet). Raises OrvexException when the response describes its
// columns inconsistently.
ORVEX_NO_EXPORT std::unique_ptr<SessionDataSet> createSessionDataSet(
    const std::string& sql, const std::vector<std::string>& columnNameList,
    const std::vector<std::string>& columnTypeList,
    const std::map<std::string, int32_t>& columnNameIndex, int64_t queryId, int64_t statementId,
    std::shared_ptr<IClientRPCServiceClient> client, int64_t sessionId,
    const std::vector<std::string>& queryResult, bool ignoreTimeStamp, int64_t timeout,
    bool moreData, int32_t fetchSize, const std::string& zoneId, int32_t timeFactor,
    std::vector<int32_t>& columnIndex2TsBlockColumnIndexList);

#endif  // ORVEX_SESSION_DATA_SET_H
