#ifndef ORVEX_BATCH_ROW_BUFFER_H
#define ORVEX_BATCH_ROW_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DataTypes.h"
#include "Tablet.h"

namespace orvex {
namespace batch {

// One row as add() received it; the pointers are the caller's and are read only while add()
// runs.
struct RowView {
    int64_t time = 0;
    const std::vector<std::string>* names = nullptr;
    const std::vector<TSDataType::TSDataType>* types = nullptr;
    const std::vector<ColumnCategory>* categories = nullptr;  // null: every column a FIELD
    const std::vector<char*>* values = nullptr;               // a null pointer: a null value
};

// A row checked for everything that needs no buffered state, with its values copied into
// their stored form. Made before any lock of the writer is taken, so that producers do this
// work side by side.
class PreparedRow {
public:
    // Raises OrvexException, keeping nothing: a value count that differs from the names' or
    // types' (or categories', when given), a type of no value, a date out of the wire form's
    // range, and a row whose tablet alone would pass the largest request.
    void prepare(const std::string& key, const RowView& row);

    const RowView& view() const { return view_; }
    // Positions in the row of its non-null values, in row order.
    const std::vector<uint32_t>& present() const { return present_; }
    // The non-null values in that order: fixed-width cells as their bytes, a date as its
    // int form, a text as its 32-bit length and bytes.
    const std::string& cells() const { return cells_; }
    // The row's cells and time as a request holds them.
    size_t wireBytes() const { return wireBytes_; }

private:
    RowView view_;
    std::vector<uint32_t> present_;
    std::string cells_;
    size_t wireBytes_ = 0;
};

// Rows of one tablet of a send: rows [from, to) of a buffer in time order, and the buffer's
// columns they carry, in order of first appearance.
struct Piece {
    size_t buffer = 0;  // index of the buffer among those of the send
    size_t from = 0;
    size_t to = 0;
    std::vector<uint32_t> columns;
    size_t bytes = 0;  // of the tablet in a request, at most
};

// The rows of one device (or table) waiting to be sent. A row costs what it holds: its time,
// its non-null cells, and the index of its shape (the buffer's columns it has values for),
// whatever other rows of the device carry. Columns and shapes are kept once per buffer.
//
// Not thread-safe: the writer guards each buffer with the lock of its shard while it is
// open, and the sending thread owns it afterwards.
class RowBuffer {
public:
    explicit RowBuffer(std::string key);
    ~RowBuffer();
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;

    // Checks `row` against the buffered columns and returns the bytes appending it would
    // add, or raises OrvexException and changes nothing: a name given twice, a type or
    // category other than the buffered column's.
    size_t plan(const PreparedRow& row);
    // Appends the row just planned. REQUIRES: plan(row) returned and nothing else ran on
    // this buffer since.
    void commit(const PreparedRow& row);

    const std::string& key() const { return key_; }
    size_t rows() const { return times_.size(); }
    // Memory the rows and their bookkeeping take, the buffer's own included.
    size_t heldBytes() const { return heldBytes_; }
    // The rows' times and cells as requests carry them, without the padding of absent cells.
    size_t payloadBytes() const { return payloadBytes_; }

    // Cuts the rows, in time order (rows of one time in the order they were added), into
    // pieces of at most `target` request bytes (a piece of one row may pass it) whose tablets
    // hold no more than a few times the cells the rows carry. Appends them to `out` with
    // buffer index `index`. Call once, when the buffer is no longer open.
    void cut(size_t target, size_t index, std::vector<Piece>& out);
    // The piece's rows as an unaligned tablet with TAG/FIELD categories when any row gave
    // categories; absent cells are null. REQUIRES: cut() made the piece.
    Tablet makeTablet(const Piece& piece) const;

    // Bytes a new empty buffer of `key` takes.
    static size_t emptyBytes(const std::string& key);

private:
    struct Column {
        std::string name;
        TSDataType::TSDataType type;
        ColumnCategory category;
        StorageKind kind;
        uint32_t width;     // bytes of a cell in the row store and on the wire (text: its length)
        uint64_t mark = 0;  // plan() and cut() stamps
    };
    struct Shape {
        std::vector<uint32_t> columns;  // in the order of the row's cells
        bool hasText = false;
    };
    struct ShapeHash {
        size_t operator()(const std::vector<uint32_t>& columns) const;
    };

    // Where `name` is among the columns, or columns_.size().
    uint32_t findColumn(const std::string& name) const;
    bool matchesLastShape(const PreparedRow& row) const;
    // Bytes of the row's text cells, lengths excluded.
    size_t textBytesOf(size_t row) const;
    char* storeCells(const std::string& cells);
    uint32_t rowAt(size_t k) const { return order_.empty() ? static_cast<uint32_t>(k) : order_[k]; }

    std::string key_;
    bool categorised_ = false;
    size_t heldBytes_;
    size_t payloadBytes_ = 0;
    uint64_t stamp_ = 0;
    bool inOrder_ = true;  // every row's time at least its predecessor's

    std::vector<Column> columns_;
    std::unordered_map<std::string, uint32_t> columnIndex_;  // filled once columns are many
    std::vector<Shape> shapes_;
    std::unordered_map<std::vector<uint32_t>, uint32_t, ShapeHash> shapeIndex_;
    uint32_t lastShape_ = UINT32_MAX;

    std::vector<int64_t> times_;
    std::vector<uint32_t> shapeOf_;
    std::vector<const char*> cellsOf_;
    // Cells of the rows, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t blockFree_ = 0;
    size_t blockSize_ = 0;
    char* blockAt_ = nullptr;

    // plan()'s answer, for commit().
    std::vector<uint32_t> plannedColumns_;   // per present cell: its column
    std::vector<size_t> newColumns_;         // positions in the row of columns to create
    uint32_t plannedShape_ = UINT32_MAX;     // UINT32_MAX: a new shape
    size_t plannedBytes_ = 0;

    std::vector<uint32_t> order_;  // cut(): order_[k] is the added row that goes k-th
};

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_ROW_BUFFER_H
