#ifndef ORVEX_BATCH_ROW_BUFFER_H
#define ORVEX_BATCH_ROW_BUFFER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DataTypes.h"
#include "Tablet.h"
#include "batch/BlockMemory.h"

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

// The columns of a buffer: names, types and categories in order of first appearance. A new
// buffer of a shard whose first row names exactly the columns of a buffer made before it
// shares that one's list; a buffer widens its own in place while no other buffer holds it,
// and otherwise widens a copy, so that a list holds only columns every buffer holding it has
// named. Read by the sending thread without a lock: a list another buffer holds is never
// changed.
class Columns {
public:
    struct Column {
        std::string name;
        TSDataType::TSDataType type;
        ColumnCategory category;
        StorageKind kind;
        uint32_t width;  // bytes of a cell in the row store and on the wire (text: its length)
    };

    size_t size() const { return list_.size(); }
    const Column& operator[](size_t i) const { return list_[i]; }
    // Bytes of the cells of columns 0..n-1, when none of them is a text (else SIZE_MAX).
    size_t prefixWidth(size_t n) const { return n < firstText_ + 1 ? widths_[n] : SIZE_MAX; }
    // Where `name` is, or size().
    uint32_t find(const std::string& name) const;
    void append(Column column);
    // Drops the columns from `n` on: undoes appends whose row was then not stored.
    void truncate(size_t n) noexcept;
    // Memory the list takes, as the writer counts it.
    size_t bytes() const { return bytes_; }

private:
    std::vector<Column> list_;
    std::vector<size_t> widths_{0};    // widths_[n]: bytes of the cells of columns 0..n-1
    size_t firstText_ = SIZE_MAX - 1;  // the first text column
    std::unordered_map<std::string, uint32_t> index_;  // filled once the columns are many
    size_t bytes_ = sizeof(Columns);
};

// A row checked for everything that needs no buffered state, with its values copied into
// their stored form. Made before any lock of the writer is taken, so that producers do this
// work side by side; also carries the buffer's plan for it.
class PreparedRow {
public:
    // Raises OrvexException, keeping nothing: a value count that differs from the names' or
    // types' (or categories', when given), a type of no value, a date out of the wire form's
    // range, and a row whose tablet alone would pass the largest request. Without
    // `copyLarge`, a large() row is only checked and sized (a date is checked when copied).
    void prepare(const std::string& key, const RowView& row, bool copyLarge = true);
    // Whether the row's cells take a block of their own (more than kInPlaceBytes).
    bool large() const { return cellBytes_ > kInPlaceBytes; }

    const std::string& key() const { return *key_; }
    const RowView& view() const { return view_; }
    // Positions in the row of its non-null values, in row order.
    const std::vector<uint32_t>& present() const { return present_; }
    // Writes the non-null values in that order to `out` (cellBytes() of room): fixed-width
    // cells as their bytes, a date as its int form, a text as its 32-bit length and bytes.
    // Those of a row of the kept schema are read from the caller's values only now, so that
    // they are copied once.
    void copyCells(char* out) const;
    size_t cellBytes() const { return cellBytes_; }
    // The row's cells and time as a request holds them.
    size_t wireBytes() const { return wireBytes_; }
    // Lets go of the memory of a large row, so that a thread keeps no more than a small
    // row's between adds.
    void trim();

private:
    friend class RowBuffer;

    // The names, types and categories of a row with a value in every column that this object
    // prepared last, under a number no other schema of any thread ever has. A row of the
    // same schema is then recognised in one pass, its cells (numbers only) copied once, when
    // appended, straight from the caller's values; and a buffer that found the schema's
    // columns to be its first ones knows it by the number alone: the first columns of a
    // buffer never change. Not kept when larger than kSchemaBytes, so that a thread holds
    // little between adds.
    struct Schema {
        uint64_t id = 0;  // 0: none kept
        std::vector<std::string> names;
        std::vector<TSDataType::TSDataType> types;
        std::vector<ColumnCategory> categories;  // empty when the rows gave none
        std::vector<uint8_t> widths;             // of each cell as stored
        uint8_t width = 0;  // of every cell, when all are 4 or all 8 bytes wide; else 0
        bool categorised = false;
        bool plain = false;  // every cell fixed-width and stored as given: no text, no date
        size_t nameBytes = 0;
        size_t rowWidth = 0;  // of a row's cells, when plain
    };
    static constexpr size_t kSchemaBytes = 64 * 1024;

    // The fast path of prepare(): true, with the row prepared, when it is of schema_, plain,
    // and not large; false, having changed nothing the slow path relies on, otherwise.
    bool prepareKnown(const std::string& key, const RowView& row);
    // Whether the row is of schema_ with a value in every column.
    bool ofSchema(const RowView& row) const;
    // Copies the cells of the row in view_, of the plain schema_, to `out`.
    void copyKnown(char* out) const;
    // The cells prepare() copied: a large row's in block_, a small one's in cells_.
    const char* cells() const { return block_ ? block_.get() + kInPlaceOffset : cells_.data(); }
    // Keeps the row, just prepared with a value in every column, as schema_ under a new
    // number. Out of memory, keeps none: the schema only saves work.
    void keepSchema(const RowView& row, size_t nameBytes, size_t rowWidth) noexcept;

    // A row whose cells pass this many bytes is written into a block of a buffer's store
    // (block_), which the buffer then takes as it is: a large row is copied once, not twice.
    static constexpr size_t kInPlaceBytes = 64 * 1024;
    // Where the cells start in such a block: after the block's and the row's headers
    // (RowBuffer's layout, checked there).
    static constexpr size_t kInPlaceOffset =
        3 * sizeof(size_t) + sizeof(int64_t) + sizeof(uint32_t);

    const std::string* key_ = nullptr;
    RowView view_;
    std::vector<uint32_t> present_;
    Schema schema_;
    uint64_t schemaId_ = 0;  // schema_.id when the row is of it with no null value, else 0
    bool gather_ = false;    // a small row of the plain schema_: its cells are not in cells_
    std::vector<size_t> textLengths_;  // of the non-null texts, in row order
    std::string cells_;                // a small row's cells, unless gather_
    OwnedBlock block_;                 // a large row's block (mapped), cells in place
    size_t cellBytes_ = 0;
    size_t wireBytes_ = 0;

    // RowBuffer::plan's answer, for commit.
    std::vector<uint32_t> slots_;       // per position in the row: its column
    std::vector<uint32_t> newColumns_;  // positions in the row of columns to create
    std::vector<uint32_t> shapeColumns_;
    uint32_t shape_ = 0;
    uint64_t shapeHash_ = 0;
    bool newShape_ = false;
    bool copyColumns_ = false;  // widen a copy: another buffer holds the list
    size_t bytes_ = 0;
};

// Rows of one tablet of a send, as the cut (batch/RowCut.h) makes them: rows [from, to) of a
// buffer in time order, or, when `picks` is not empty, the rows at those positions of that
// order (to - from of them, ascending); and the buffer's columns the tablet carries.
struct Piece {
    size_t buffer = 0;  // index of the buffer among those of the send
    size_t from = 0;
    size_t to = 0;
    std::vector<uint32_t> picks;  // a piece of some of the columns: the rows holding them
    std::vector<uint32_t> columns;
    size_t bytes = 0;   // of the tablet in a request, at most
    bool full = false;  // every row has a value in every column of the piece
};

// A buffer's rows in the order they are sent: made by the cut (batch/RowCut.h), read when the
// tablets of its pieces are filled. The row pointers are into the buffer's store.
struct SendOrder {
    std::vector<const char*> rows;  // where each added row is stored, in the order added
    std::vector<uint32_t> order;    // order[k]: the added row that goes k-th; empty: as added

    // The added row that goes k-th.
    uint32_t at(size_t k) const { return order.empty() ? static_cast<uint32_t>(k) : order[k]; }
    const char* row(size_t k) const { return rows[at(k)]; }
};

class StoredRows;

// The rows of one device (or table) waiting to be sent. A row costs what it holds: its time,
// the index of its shape (which of the buffer's columns it has values for) and its non-null
// cells, stored one after another in one block of memory; whatever columns other rows carry.
//
// Not thread-safe: the writer guards each buffer with the lock of its shard while it is
// open, and the sending thread owns it afterwards.
class RowBuffer {
public:
    // A buffer whose first row may share `recent` (the columns of a buffer made before it in
    // its shard) when that row names exactly those, in their order, with their types and
    // categories and a value in each. Its store grows in blocks of at most `largestBlock`
    // bytes (or one row): a buffer sent at a small size wastes little. Blocks of the largest
    // size come from `blocks` when it has one, and go back to it when the buffer is freed
    // (null: to and from the heap).
    explicit RowBuffer(std::shared_ptr<Columns> recent, size_t largestBlock = 64 * 1024,
                       BlockCache* blocks = nullptr);
    ~RowBuffer();
    RowBuffer(RowBuffer&&) = delete;
    RowBuffer& operator=(RowBuffer&&) = delete;

    // Checks `row` against the buffered columns, keeps the plan in `row` and returns the
    // bytes appending it would add (for the first row, the buffer's own included), or raises
    // OrvexException and changes nothing: a name given twice, a type or category other than the
    // buffered column's.
    size_t plan(PreparedRow& row);
    // Appends the row just planned, taking the block of a large row. REQUIRES: plan(row)
    // returned and nothing else ran on this buffer since.
    void commit(PreparedRow& row);

    // The columns, to share with buffers made after this one.
    const std::shared_ptr<Columns>& columns() const { return columns_; }
    // The device or table, set when the buffer is made; its shard finds the buffer by it.
    const std::string& key() const { return key_; }
    void setKey(std::string key) { key_ = std::move(key); }
    // The key, moved out (left empty): of a buffer given up, whose key goes to its failure.
    std::string takeKey() { return std::move(key_); }
    size_t rows() const { return rows_; }
    // Memory the rows and their bookkeeping take, the buffer's own and its entry's included.
    size_t heldBytes() const { return heldBytes_; }
    // The rows' times and cells as requests carry them, without the padding of absent cells.
    size_t payloadBytes() const { return payloadBytes_; }

    // The stored rows, read-only, for the cut.
    StoredRows stored() const;
    // Keeps the order the cut gave the rows: the pieces of that cut are filled from it.
    void setSendOrder(SendOrder order);
    // That order. REQUIRES: setSendOrder ran.
    const SendOrder& sendOrder() const { return *order_; }

    // The piece's rows as an unaligned tablet with TAG/FIELD categories when any row gave
    // categories; absent cells are null. REQUIRES: the piece is of the cut whose order was
    // last given to setSendOrder.
    Tablet makeTablet(const Piece& piece) const;
    // At least the memory makeTablet(piece) takes (as batch/HeldBytes.h counts it), known
    // before the tablet is made.
    size_t tabletMemory(const Piece& piece) const;

    // Bytes of a block of the largest size a buffer made with `largestBlock` grows by, its
    // header included: the blocks a BlockCache for such buffers keeps.
    static size_t fullBlockBytes(size_t largestBlock) { return sizeof(Block) + largestBlock; }
    // Bytes an empty buffer and its entry in a shard take, `key` included.
    static size_t emptyBytes(const std::string& key);
    // Bytes a buffer's slots take in its shard's table of open buffers at the table's
    // emptiest (a quarter full, just grown): four slots of a hash, a pointer and a due time.
    // The table (batch/OpenBuffers.h) checks its slots against this.
    static constexpr size_t kSlotBytes =
        4 * (sizeof(uint64_t) + sizeof(void*) + sizeof(std::chrono::steady_clock::time_point));

private:
    friend class StoredRows;

    // A shape is the list of columns a row has values for, in the order of its cells. Shape
    // kPrefix | n is columns 0..n-1 in order; the others are kept in shapes_.
    static constexpr uint32_t kPrefix = 0x80000000u;
    // Bytes of a row's header in the store: its time and its shape.
    static constexpr size_t kRowHeader = sizeof(int64_t) + sizeof(uint32_t);

    // The rows are stored one after another in blocks that never move, each starting with
    // this header; a row never spans two blocks.
    struct Block {
        char* next;
        size_t size;  // bytes after the header
        size_t used;
    };

    // Calls f(column) for each column of `shape`, in cell order.
    template <class F>
    void forEachColumn(uint32_t shape, F&& f) const;
    size_t shapeSize(uint32_t shape) const;
    // Bytes of the row at `at` in the store, header included; its text bytes to `text`.
    size_t rowBytes(const char* at, size_t* text) const;
    bool matchesPrefix(const PreparedRow& row, const Columns& columns) const;
    // plan()'s steps: the slots of a row's names, the bytes of its new columns, its shape.
    void planSlots(PreparedRow& row) const;
    size_t planColumns(PreparedRow& row) const;
    size_t planShape(PreparedRow& row) const;
    // Writes the piece's rows into a new tablet of its shape.
    void fillTablet(const Piece& piece, Tablet& tablet) const;
    char* reserveStore(size_t bytes);
    // Bytes of the block a row of `need` bytes would take when the last one has no room, or
    // 0 when it has.
    size_t newBlockBytes(size_t need) const;
    static Block& header(char* block) { return *reinterpret_cast<Block*>(block); }
    static const Block& header(const char* block) { return *reinterpret_cast<const Block*>(block); }

    std::shared_ptr<Columns> columns_;
    std::string key_;
    // The shapes other than prefixes, and a hash of each: rows of scattered columns make many.
    struct Shapes {
        std::vector<std::vector<uint32_t>> lists;
        std::vector<uint64_t> hashes;
        const std::vector<uint32_t>& operator[](size_t s) const { return lists[s]; }
    };
    std::unique_ptr<Shapes> shapes_;  // made on first need
    char* first_ = nullptr;           // inline_ or owned, with every block after it
    char* last_ = nullptr;
    uint32_t rows_ = 0;
    uint32_t largestBlock_;
    BlockCache* blocks_;
    uint32_t lastShape_ = 0;
    // A schema (PreparedRow::Schema) whose columns are this buffer's first ones, in order:
    // its rows need no look at the columns. 0: none.
    uint64_t knownSchema_ = 0;
    int64_t lastTime_ = 0;
    size_t heldBytes_ = 0;
    size_t payloadBytes_ = 0;
    bool inOrder_ = true;  // every row's time at least its predecessor's
    bool categorised_ = false;
    std::unique_ptr<SendOrder> order_;  // given by the cut
    // The first block, when the first row fits: a device of a few rows is stored without an
    // allocation of its own.
    static constexpr size_t kInlineBytes = 256;
    alignas(Block) char inline_[sizeof(Block) + kInlineBytes];
};

// The rows of a buffer as stored, read-only: what the cut reads. Valid while the buffer lives
// and takes no more rows.
class StoredRows {
public:
    explicit StoredRows(const RowBuffer& buffer) : buffer_(buffer) {}

    size_t rows() const { return buffer_.rows_; }
    // Null while no row has held a value.
    const Columns* columns() const { return buffer_.columns_.get(); }
    const std::string& key() const { return buffer_.key_; }
    // Every row's time at least its predecessor's.
    bool inOrder() const { return buffer_.inOrder_; }

    // Calls f(at, text) for each row in the order added, `at` being where the row is stored
    // and `text` the bytes of its texts.
    template <class F>
    void forEachRow(F&& f) const;
    static int64_t timeOf(const char* at);
    static uint32_t shapeOf(const char* at);
    // The row's cells: one after another in the order of its shape's columns, fixed-width
    // cells as their bytes, a text as its 32-bit length and bytes.
    static const char* cellsOf(const char* at) { return at + RowBuffer::kRowHeader; }

    // Calls f(column) for each column of `shape`, in cell order.
    template <class F>
    void forEachColumn(uint32_t shape, F&& f) const {
        buffer_.forEachColumn(shape, std::forward<F>(f));
    }
    size_t shapeSize(uint32_t shape) const { return buffer_.shapeSize(shape); }
    // Bytes of the row at `at` in the store, header included; its text bytes to `text`.
    size_t rowBytes(const char* at, size_t* text) const { return buffer_.rowBytes(at, text); }

private:
    const RowBuffer& buffer_;
};

inline StoredRows RowBuffer::stored() const { return StoredRows(*this); }

template <class F>
void RowBuffer::forEachColumn(uint32_t shape, F&& f) const {
    if ((shape & kPrefix) != 0) {
        const uint32_t n = shape & ~kPrefix;
        for (uint32_t c = 0; c < n; ++c) f(c);
    } else {
        for (uint32_t c : (*shapes_)[shape]) f(c);
    }
}

template <class F>
void StoredRows::forEachRow(F&& f) const {
    for (const char* block = buffer_.first_; block != nullptr;
         block = RowBuffer::header(block).next) {
        const char* at = block + sizeof(RowBuffer::Block);
        const char* end = at + RowBuffer::header(block).used;
        while (at < end) {
            size_t text = 0;
            const size_t bytes = rowBytes(at, &text);
            f(at, text);
            at += bytes;
        }
    }
}

inline int64_t StoredRows::timeOf(const char* at) {
    int64_t time;
    std::memcpy(&time, at, sizeof(time));
    return time;
}

inline uint32_t StoredRows::shapeOf(const char* at) {
    uint32_t shape;
    std::memcpy(&shape, at + sizeof(int64_t), sizeof(shape));
    return shape;
}

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_ROW_BUFFER_H
