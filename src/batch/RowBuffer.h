#ifndef ORVEX_BATCH_ROW_BUFFER_H
#define ORVEX_BATCH_ROW_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataTypes.h"
#include "OrvexDate.h"
#include "Tablet.h"
#include "batch/CellChunks.h"

namespace orvex {
namespace batch {

// One row as add() received it; the pointers are the caller's and are read only by append.
struct RowView {
    int64_t time = 0;
    const std::vector<std::string>* names = nullptr;
    const std::vector<TSDataType::TSDataType>* types = nullptr;
    const std::vector<ColumnCategory>* categories = nullptr;  // null: every column a FIELD
    const std::vector<char*>* values = nullptr;               // a null pointer: a null value
};

// The rows of one device (or table) waiting to be sent, column by column, growing as rows
// come. Columns are the union of the names of its rows, in order of first appearance; a row
// without a value for a column holds a null there.
//
// Not thread-safe: the writer guards each buffer with its buffer lock.
class RowBuffer {
public:
    explicit RowBuffer(std::string key);

    // Appends the row, or raises OrvexException and leaves the buffer as it was: a value
    // count that differs from the names' or types' (or categories', when given), a name
    // given twice, a type of no value, a date out of the wire form's range, and a type or
    // category other than the buffered column's.
    void append(const RowView& row);

    const std::string& key() const { return key_; }
    size_t rows() const { return times_.size(); }
    // Bytes the rows take in a request's value and time fields, about.
    size_t payloadBytes() const { return bytes_; }

    // The rows as a tablet of exactly rows() rows in time order (rows of one time in the order
    // they were added), unaligned, with TAG/FIELD categories when any row gave categories.
    // Moves the cells out: the buffer is left for destruction.
    Tablet takeTablet();

private:
    struct Column {
        std::string name;
        TSDataType::TSDataType type;
        ColumnCategory category;
        StorageKind kind;
        CellChunks cells;                // fixed-size kinds
        std::vector<std::string> texts;  // ByteString
        std::vector<OrvexDate> dates;    // Date
        std::vector<uint32_t> nullRows;  // rows without a value, ascending
    };

    // Whether `row` names exactly the buffered columns, in their order, types and categories.
    bool matchesColumns(const RowView& row) const;
    // Where each value of `row` goes: an existing column, or a new one at columns_.size() on.
    // Raises without changing anything.
    void plan(const RowView& row);
    // A null `value` appends a null cell.
    void appendCell(Column& column, const char* value);
    static size_t cellCount(const Column& column);
    // The checks that need no buffered column: list lengths, dates.
    static void checkRow(const RowView& row);
    void pushTime(int64_t time);

    std::string key_;
    bool categorised_ = false;
    CellChunks times_{sizeof(int64_t)};
    size_t bytes_ = 0;
    int64_t lastTime_ = 0;
    bool inOrder_ = true;  // every row's time at least its predecessor's
    std::vector<Column> columns_;
    std::unordered_map<std::string, size_t> columnIndex_;
    std::vector<size_t> slots_;      // plan's answer, reused between rows
    std::vector<uint32_t> touched_;  // per column: the row that last gave it a value, plus one
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_ROW_BUFFER_H
