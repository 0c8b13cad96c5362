#include "batch/RowBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Exceptions.h"
#include "OrvexDate.h"
#include "batch/HeldBytes.h"
#include "batch/RequestSize.h"
#include "model/TypeNames.h"
#include "model/ValueArray.h"

namespace orvex {
namespace batch {

namespace {

// Bookkeeping beyond the cells, as counted against the writer's byte bound: a column's
// record and index entry; a shape's record; a buffer's slots in its shard's table of open
// buffers.
constexpr size_t kColumnBookkeeping = 96;
constexpr size_t kShapeBookkeeping = 48;
constexpr size_t kEntryBookkeeping = RowBuffer::kSlotBytes;
// Past this many columns a list finds names through a hash index instead of a scan.
constexpr size_t kIndexedColumns = 16;

std::string typeText(TSDataType::TSDataType type) {
    return orvex::typeText(static_cast<int32_t>(type));
}

// "measurement <name> of device <key>", or "column <name> of table <key>" for a table's row.
std::string cellText(const std::string& name, const std::string& key, const RowView& row) {
    return row.categories != nullptr ? "column " + name + " of table " + key
                                     : "measurement " + name + " of device " + key;
}

// Bytes of a cell in the row store and on the wire; a text's length field for a text.
uint32_t cellWidth(StorageKind kind) {
    switch (kind) {
        case StorageKind::Boolean:
            return 1;
        case StorageKind::Int32:
        case StorageKind::Float:
        case StorageKind::Date:
        case StorageKind::ByteString:
            return 4;
        case StorageKind::Int64:
        case StorageKind::Double:
            return 8;
        default:
            return 0;
    }
}

ColumnCategory categoryAt(const RowView& row, size_t i) {
    return row.categories != nullptr ? (*row.categories)[i] : FIELD;
}

// Copies the stored cell at `p` into row `row` of a tablet column of `kind` starting at
// `base`; returns where the next stored cell starts.
inline const char* copyCell(StorageKind kind, const char* p, char* base, size_t row) {
    switch (kind) {
        case StorageKind::Boolean:
            reinterpret_cast<bool*>(base)[row] = *p != 0;
            return p + 1;
        case StorageKind::Int32:
        case StorageKind::Float:
            std::memcpy(base + row * 4, p, 4);
            return p + 4;
        case StorageKind::Int64:
        case StorageKind::Double:
            std::memcpy(base + row * 8, p, 8);
            return p + 8;
        case StorageKind::Date: {
            int32_t day;
            std::memcpy(&day, p, sizeof(day));
            reinterpret_cast<OrvexDate*>(base)[row] = parseIntToDate(day);
            return p + 4;
        }
        case StorageKind::ByteString: {
            uint32_t length;
            std::memcpy(&length, p, sizeof(length));
            reinterpret_cast<std::string*>(base)[row].assign(p + 4, length);
            return p + 4 + length;
        }
        default:
            return p;
    }
}

}  // namespace

// ---- Columns ----

uint32_t Columns::find(const std::string& name) const {
    if (!index_.empty()) {
        auto found = index_.find(name);
        return found == index_.end() ? static_cast<uint32_t>(list_.size()) : found->second;
    }
    for (size_t c = 0; c < list_.size(); ++c) {
        if (list_[c].name == name) return static_cast<uint32_t>(c);
    }
    return static_cast<uint32_t>(list_.size());
}

void Columns::truncate(size_t n) noexcept {
    if (n >= list_.size()) return;
    for (size_t c = n; c < list_.size(); ++c) {
        bytes_ -= kColumnBookkeeping + list_[c].name.size();
        if (!index_.empty()) index_.erase(list_[c].name);
    }
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(n), list_.end());
    widths_.erase(widths_.begin() + static_cast<std::ptrdiff_t>(n + 1), widths_.end());
    if (firstText_ != SIZE_MAX - 1 && firstText_ >= n) firstText_ = SIZE_MAX - 1;
    // An index built by an append that then failed may be partial; few columns need none.
    if (list_.size() <= kIndexedColumns) index_.clear();
}

void Columns::append(Column column) {
    // The lists grow first, so that a failed append changes nothing; but for the index,
    // which truncate() mends.
    if (widths_.capacity() < list_.size() + 2) widths_.reserve(2 * list_.size() + 2);
    list_.push_back(std::move(column));
    widths_.push_back(widths_.back() + list_.back().width);
    bytes_ += kColumnBookkeeping + list_.back().name.size();
    if (list_.back().kind == StorageKind::ByteString && firstText_ == SIZE_MAX - 1) {
        firstText_ = list_.size() - 1;
    }
    if (!index_.empty()) {
        index_.emplace(list_.back().name, static_cast<uint32_t>(list_.size() - 1));
    } else if (list_.size() > kIndexedColumns) {
        for (size_t c = 0; c < list_.size(); ++c) {
            index_.emplace(list_[c].name, static_cast<uint32_t>(c));
        }
    }
}

// ---- PreparedRow ----

namespace {

// Why a row too large is refused: the limit it passes, of the frame a node accepts.
std::string beyondFrame() {
    return "more than one request carries (" + std::to_string(kRequestLimit) +
           " bytes within the frame limit of " + std::to_string(MAX_FRAME_SIZE) + ")";
}

}  // namespace

namespace {

// Whether two names are equal: a short name, the common case, by two comparisons of a fixed
// size (which may overlap), each a load and a compare rather than a call.
inline bool sameName(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        if (n > 16) return std::memcmp(p, q, n) == 0;
        return std::memcmp(p, q, 8) == 0 && std::memcmp(p + n - 8, q + n - 8, 8) == 0;
    }
    if (n >= 4) return std::memcmp(p, q, 4) == 0 && std::memcmp(p + n - 4, q + n - 4, 4) == 0;
    return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// Numbers of schemas kept by any thread: never reused, so that a buffer never takes one
// schema for another.
std::atomic<uint64_t> schemasKept{0};

}  // namespace

bool PreparedRow::ofSchema(const RowView& row) const {
    const Schema& s = schema_;
    const size_t n = s.names.size();
    if (s.id == 0 || row.names->size() != n || row.types->size() != n ||
        row.values->size() != n) {
        return false;
    }
    if (row.categories != nullptr ? !s.categorised || *row.categories != s.categories
                                  : s.categorised) {
        return false;
    }
    if (std::memcmp(row.types->data(), s.types.data(), n * sizeof(TSDataType::TSDataType)) != 0) {
        return false;
    }
    const std::string* names = row.names->data();
    char* const* values = row.values->data();
    for (size_t i = 0; i < n; ++i) {
        if (values[i] == nullptr || !sameName(names[i], s.names[i])) return false;
    }
    return true;
}

void PreparedRow::copyKnown(char* out) const {
    const Schema& s = schema_;
    const size_t n = s.names.size();
    char* const* values = view_.values->data();
    // Cells of one width (the usual case) without a branch on it.
    switch (s.width) {
        case 8:
            for (size_t i = 0; i < n; ++i) std::memcpy(out + 8 * i, values[i], 8);
            return;
        case 4:
            for (size_t i = 0; i < n; ++i) std::memcpy(out + 4 * i, values[i], 4);
            return;
        default:
            break;
    }
    for (size_t i = 0; i < n; ++i) {
        switch (s.widths[i]) {
            case 8:
                std::memcpy(out, values[i], 8);
                out += 8;
                break;
            case 4:
                std::memcpy(out, values[i], 4);
                out += 4;
                break;
            default:
                *out++ = *reinterpret_cast<const bool*>(values[i]) ? 1 : 0;
                break;
        }
    }
}

void PreparedRow::copyCells(char* out) const {
    if (gather_) {
        copyKnown(out);
    } else if (cellBytes_ != 0) {
        std::memcpy(out, cells(), cellBytes_);
    }
}

bool PreparedRow::prepareKnown(const std::string& key, const RowView& row) {
    const Schema& s = schema_;
    if (!s.plain) return false;
    const size_t n = s.names.size();
    // A row too large for a request is refused, with its reason, by the slow path; a large
    // row (none within kSchemaBytes of names) takes it too, for its block.
    if (tabletBytes(key.size(), n, s.nameBytes, 1, s.rowWidth, 0) > kRequestLimit ||
        s.rowWidth > kInPlaceBytes || !ofSchema(row)) {
        return false;
    }
    key_ = &key;
    view_ = row;
    // The cells go from the caller's values straight into the buffer's store (copyCells).
    gather_ = true;
    // present_ is ascending: n positions below n, the last n - 1, are every position.
    if (present_.size() != n || present_.back() != n - 1) {
        present_.resize(n);
        for (size_t i = 0; i < n; ++i) present_[i] = static_cast<uint32_t>(i);
    }
    textLengths_.clear();
    cellBytes_ = s.rowWidth;
    wireBytes_ = 8 + s.rowWidth;
    schemaId_ = s.id;
    return true;
}

void PreparedRow::keepSchema(const RowView& row, size_t nameBytes, size_t rowWidth) noexcept {
    Schema& s = schema_;
    s.id = 0;
    s.plain = false;
    const size_t n = row.names->size();
    if (n * (sizeof(std::string) + sizeof(TSDataType::TSDataType) + sizeof(ColumnCategory) + 1) +
            nameBytes >
        kSchemaBytes) {
        return;
    }
    try {
        s.names = *row.names;  // in the strings already there where they have room
        s.types = *row.types;
        s.categorised = row.categories != nullptr;
        if (s.categorised) {
            s.categories = *row.categories;
        } else {
            s.categories.clear();
        }
        s.widths.resize(n);
    } catch (...) {
        return;  // out of memory: rows are prepared the slow way until a schema is kept
    }
    bool plain = true;
    for (size_t i = 0; i < n; ++i) {
        const StorageKind kind = storageKindOf(s.types[i]);
        s.widths[i] = static_cast<uint8_t>(cellWidth(kind));
        plain = plain && kind != StorageKind::ByteString && kind != StorageKind::Date;
    }
    s.plain = plain;
    // One width of 4 or 8 bytes for every cell; a boolean's is stored as 0 or 1, not copied.
    s.width = s.widths[0] == 4 || s.widths[0] == 8 ? s.widths[0] : 0;
    for (size_t i = 1; i < n && s.width != 0; ++i) {
        if (s.widths[i] != s.width) s.width = 0;
    }
    s.nameBytes = nameBytes;
    s.rowWidth = rowWidth;
    s.id = schemasKept.fetch_add(1, std::memory_order_relaxed) + 1;
    schemaId_ = s.id;
}

void PreparedRow::prepare(const std::string& key, const RowView& row, bool copyLarge) {
    block_.reset();
    if (prepareKnown(key, row)) return;
    key_ = &key;
    view_ = row;
    schemaId_ = 0;
    gather_ = false;
    present_.clear();
    textLengths_.clear();
    cells_.clear();
    cellBytes_ = 0;
    const size_t n = row.values->size();
    if (row.names->size() != n || row.types->size() != n ||
        (row.categories != nullptr && row.categories->size() != n)) {
        throw OrvexException("BatchWriter: a row needs as many names, types" +
                             std::string(row.categories != nullptr ? ", categories" : "") +
                             " as values");
    }
    // First the checks and sizes, then the cells, written where they will stay.
    size_t nameBytes = 0;
    size_t rowWidth = 0;
    size_t textBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const TSDataType::TSDataType type = (*row.types)[i];
        const StorageKind kind = storageKindOf(type);
        if (kind == StorageKind::None) {
            throw OrvexException("BatchWriter: " + cellText((*row.names)[i], key, row) +
                                 " has type " + typeText(type) + ", which holds no value");
        }
        const char* value = (*row.values)[i];
        if (value == nullptr) continue;
        present_.push_back(static_cast<uint32_t>(i));
        nameBytes += (*row.names)[i].size();
        rowWidth += cellWidth(kind);
        if (kind != StorageKind::ByteString) continue;
        const size_t length = std::strlen(value);
        if (length > kRequestLimit) {
            throw OrvexException("BatchWriter: " + cellText((*row.names)[i], key, row) + " holds " +
                                 std::to_string(length) + " bytes, " + beyondFrame() +
                                 ": store the text in parts, or raise the server's frame size");
        }
        textLengths_.push_back(length);
        textBytes += length;
    }
    const size_t alone =
        tabletBytes(key.size(), present_.size(), nameBytes, 1, rowWidth, textBytes);
    if (alone > kRequestLimit) {
        throw OrvexException("BatchWriter: a row of " + key + " takes " + std::to_string(alone) +
                             " bytes in a request, " + beyondFrame() +
                             ": split it into rows of fewer columns, or raise the server's "
                             "frame size");
    }
    wireBytes_ = 8 + rowWidth + textBytes;
    // The cells as stored: the row's width, a text's length field counted in it.
    cellBytes_ = rowWidth + textBytes;
    if (!copyLarge && large()) return;
    char* out;
    if (large()) {
        block_ = ownedBlock(kInPlaceOffset + cellBytes_);
        out = block_.get() + kInPlaceOffset;
    } else {
        cells_.resize(cellBytes_);
        out = &cells_[0];
    }
    size_t text = 0;
    for (uint32_t i : present_) {
        const StorageKind kind = storageKindOf((*row.types)[i]);
        const char* value = (*row.values)[i];
        switch (kind) {
            case StorageKind::Boolean:
                *out++ = *reinterpret_cast<const bool*>(value) ? 1 : 0;
                break;
            case StorageKind::Date: {
                // A date the wire form cannot hold would fail the whole tablet when sent.
                const int32_t day =
                    parseDateExpressionToInt(*reinterpret_cast<const OrvexDate*>(value));
                std::memcpy(out, &day, sizeof(day));
                out += sizeof(day);
                break;
            }
            case StorageKind::ByteString: {
                const size_t length = textLengths_[text++];
                const uint32_t field = static_cast<uint32_t>(length);
                std::memcpy(out, &field, sizeof(field));
                std::memcpy(out + sizeof(field), value, length);
                out += sizeof(field) + length;
                break;
            }
            default:
                std::memcpy(out, value, cellWidth(kind));
                out += cellWidth(kind);
                break;
        }
    }
    // A row with a value in every column: of the kept schema (one of texts or dates, which
    // take this path), or kept as the schema now.
    if (present_.size() != n || n == 0) return;
    if (!schema_.plain && ofSchema(row)) {
        schemaId_ = schema_.id;
    } else {
        keepSchema(row, nameBytes, rowWidth);
    }
}

void PreparedRow::trim() {
    // Most rows fit: their capacity is reused by the next add.
    constexpr size_t kKeptBytes = 64 * 1024;
    block_.reset();
    if (cells_.capacity() > kKeptBytes) std::string().swap(cells_);
    if (present_.capacity() * sizeof(uint32_t) > kKeptBytes) {
        std::vector<uint32_t>().swap(present_);
        std::vector<size_t>().swap(textLengths_);
        std::vector<uint32_t>().swap(slots_);
        std::vector<uint32_t>().swap(newColumns_);
        std::vector<uint32_t>().swap(shapeColumns_);
    }
}

// ---- RowBuffer ----

RowBuffer::RowBuffer(std::shared_ptr<Columns> recent, size_t largestBlock, BlockCache* blocks)
    : columns_(std::move(recent)),
      largestBlock_(static_cast<uint32_t>(std::min<size_t>(largestBlock, UINT32_MAX))),
      blocks_(blocks) {}

RowBuffer::~RowBuffer() {
    for (char* block = first_; block != nullptr;) {
        char* next = header(block).next;
        const size_t bytes = sizeof(Block) + header(block).size;
        if (block != inline_) {
            if (blocks_ != nullptr && bytes == blocks_->blockBytes()) {
                blocks_->give(block);
            } else {
                freeBlock(block, bytes);
            }
        }
        block = next;
    }
}

void RowBuffer::setSendOrder(SendOrder order) {
    order_ = std::make_unique<SendOrder>(std::move(order));
}

size_t RowBuffer::emptyBytes(const std::string& key) {
    // The buffer with its key (a long key lives on the heap), and its slots in its shard.
    return sizeof(RowBuffer) + kEntryBookkeeping + (key.size() > 15 ? key.size() + 1 : 0);
}

bool RowBuffer::matchesPrefix(const PreparedRow& row, const Columns& columns) const {
    const RowView& v = row.view();
    const size_t n = v.names->size();
    // A row with a null takes the full check: its names are checked for repeats too.
    if (row.present().size() != n || n > columns.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        const Columns::Column& c = columns[i];
        if (c.type != (*v.types)[i] || c.category != categoryAt(v, i) || c.name != (*v.names)[i]) {
            return false;
        }
    }
    return true;
}

size_t RowBuffer::newBlockBytes(size_t need) const {
    // The inline block first, or room for a second row when the first row is larger; then
    // twice the last block up to largestBlock_: few allocations for a buffer of few rows,
    // none copied, little waste for a large one.
    if (last_ != nullptr && header(last_).size - header(last_).used >= need) return 0;
    if (last_ == nullptr && need <= kInlineBytes) return 0;  // the inline block
    const size_t grown = last_ == nullptr ? std::min<size_t>(largestBlock_, 2 * need)
                                          : std::min<size_t>(largestBlock_, 2 * header(last_).size);
    return sizeof(Block) + std::max(need, grown);
}

size_t RowBuffer::plan(PreparedRow& row) {
    const RowView& v = row.view();
    size_t bytes = blockFootprint(newBlockBytes(kRowHeader + row.cellBytes()));
    if (rows_ == 0) bytes += emptyBytes(row.key());
    row.newColumns_.clear();
    row.newShape_ = false;
    row.copyColumns_ = false;

    // A row of a schema known to be the first columns, or found to be now, is of them all.
    // A fresh buffer's columns are another buffer's, kept only for a first row that names
    // every one of them: a buffer holds only columns its own rows named, and its rows are
    // checked against no other.
    if ((row.schemaId_ != 0 && row.schemaId_ == knownSchema_) ||
        (columns_ && (rows_ != 0 || v.names->size() == columns_->size()) &&
         matchesPrefix(row, *columns_))) {
        if (row.schemaId_ != 0) knownSchema_ = row.schemaId_;
        row.shape_ = kPrefix | static_cast<uint32_t>(v.names->size());
        row.bytes_ = bytes;
        return bytes;
    }
    // Any other first row: the shared columns go, and the buffer makes its own.
    if (rows_ == 0 && columns_) {
        columns_.reset();
        knownSchema_ = 0;
    }
    planSlots(row);
    bytes += planColumns(row);
    bytes += planShape(row);
    row.bytes_ = bytes;
    return bytes;
}

void RowBuffer::planSlots(PreparedRow& row) const {
    const RowView& v = row.view();
    const std::vector<std::string>& names = *v.names;
    const size_t n = names.size();
    const size_t known = columns_ ? columns_->size() : 0;
    row.slots_.assign(n, UINT32_MAX);
    // Repeats are found through a set once the row is long; a scan otherwise.
    std::unordered_set<uint32_t> seenColumns;
    std::unordered_set<std::string> seenNew;
    for (size_t i = 0; i < n; ++i) {
        const TSDataType::TSDataType type = (*v.types)[i];
        const uint32_t c = columns_ ? columns_->find(names[i]) : 0;
        bool repeated = false;
        if (c < known) {
            const Columns::Column& column = (*columns_)[c];
            if (column.type != type) {
                throw OrvexException("BatchWriter: " + cellText(names[i], row.key(), v) +
                                     " has type " + typeText(type) +
                                     ", but its buffered rows have type " +
                                     typeText(column.type));
            }
            if (column.category != categoryAt(v, i)) {
                throw OrvexException("BatchWriter: " + cellText(names[i], row.key(), v) +
                                     " has another category than in its buffered rows");
            }
            if (n <= kIndexedColumns) {
                for (size_t j = 0; j < i; ++j) repeated = repeated || row.slots_[j] == c;
            } else {
                repeated = !seenColumns.insert(c).second;
            }
            row.slots_[i] = c;
        } else {
            if (n <= kIndexedColumns) {
                for (size_t j = 0; j < i; ++j) {
                    repeated = repeated || (row.slots_[j] == UINT32_MAX && names[j] == names[i]);
                }
            } else {
                repeated = !seenNew.insert(names[i]).second;
            }
        }
        if (repeated) {
            throw OrvexException("BatchWriter: " + names[i] + " is given twice in a row of " +
                                 row.key());
        }
    }
}

size_t RowBuffer::planColumns(PreparedRow& row) const {
    const std::vector<std::string>& names = *row.view().names;
    const size_t known = columns_ ? columns_->size() : 0;
    size_t bytes = 0;
    // Only a new name with a value becomes a column: a null needs none.
    for (uint32_t i : row.present()) {
        if (row.slots_[i] != UINT32_MAX) continue;
        row.slots_[i] = static_cast<uint32_t>(known + row.newColumns_.size());
        row.newColumns_.push_back(i);
        bytes += kColumnBookkeeping + names[i].size();
    }
    if (row.newColumns_.empty()) return bytes;
    // A list another buffer holds is widened in a copy, which this buffer then pays for.
    row.copyColumns_ = columns_ && columns_.use_count() > 1;
    // A sending thread that let go of the list last read it before it did: order those
    // reads before this buffer's writes.
    if (columns_ && !row.copyColumns_) std::atomic_thread_fence(std::memory_order_acquire);
    if (!columns_) {
        bytes += sizeof(Columns);
    } else if (row.copyColumns_) {
        bytes += columns_->bytes();
    }
    return bytes;
}

size_t RowBuffer::planShape(PreparedRow& row) const {
    row.shapeColumns_.clear();
    for (uint32_t i : row.present()) row.shapeColumns_.push_back(row.slots_[i]);
    bool prefix = true;
    for (size_t j = 0; j < row.shapeColumns_.size() && prefix; ++j) {
        prefix = row.shapeColumns_[j] == j;
    }
    if (prefix) {
        row.shape_ = kPrefix | static_cast<uint32_t>(row.shapeColumns_.size());
        return 0;
    }
    row.shape_ = UINT32_MAX;
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint32_t c : row.shapeColumns_) hash = (hash ^ c) * 0x100000001b3ULL;
    row.shapeHash_ = hash;
    if (shapes_) {
        for (size_t s = 0; s < shapes_->hashes.size() && row.shape_ == UINT32_MAX; ++s) {
            if (shapes_->hashes[s] == hash && shapes_->lists[s] == row.shapeColumns_) {
                row.shape_ = static_cast<uint32_t>(s);
            }
        }
    }
    if (row.shape_ != UINT32_MAX) return 0;
    row.newShape_ = true;
    return kShapeBookkeeping + row.shapeColumns_.size() * sizeof(uint32_t);
}

char* RowBuffer::reserveStore(size_t bytes) {
    if (last_ == nullptr && bytes <= kInlineBytes) {
        first_ = last_ = inline_;
        header(last_) = Block{nullptr, kInlineBytes, 0};
    }
    const size_t blockBytes = newBlockBytes(bytes);
    if (blockBytes != 0) {
        char* block = blocks_ != nullptr && blockBytes == blocks_->blockBytes() ? blocks_->take()
                                                                                 : nullptr;
        if (block == nullptr) block = allocateBlock(blockBytes);
        header(block) = Block{nullptr, blockBytes - sizeof(Block), 0};
        if (last_ != nullptr) {
            header(last_).next = block;
        } else {
            first_ = block;
        }
        last_ = block;
    }
    return last_ + sizeof(Block) + header(last_).used;
}

void RowBuffer::commit(PreparedRow& row) {
    static_assert(PreparedRow::kInPlaceOffset == sizeof(Block) + kRowHeader,
                  "a large row is written where a row of a block of its own starts");
    const RowView& v = row.view();
    const size_t bytes = kRowHeader + row.cellBytes();
    // A large row's block is taken as it is when plan() counted a block of its own for it.
    const bool adopt = row.block_ && newBlockBytes(bytes) != 0;
    // Everything that can fail to allocate comes first, each step undone when a later one
    // fails: a row not stored leaves the buffer as it was (an empty block or shape list made
    // for it stays, unused).
    std::vector<uint32_t> shapeColumns;
    if (row.newShape_) {
        if (!shapes_) shapes_ = std::make_unique<Shapes>();
        // By doubling: sparse rows make many shapes.
        const size_t n = shapes_->lists.size();
        if (shapes_->lists.capacity() == n) shapes_->lists.reserve(std::max<size_t>(8, 2 * n));
        if (shapes_->hashes.capacity() == n) shapes_->hashes.reserve(std::max<size_t>(8, 2 * n));
        shapeColumns = row.shapeColumns_;
    }
    std::shared_ptr<Columns> widened;
    size_t known = 0;
    if (!row.newColumns_.empty()) {
        widened = !columns_          ? std::make_shared<Columns>()
                  : row.copyColumns_ ? std::make_shared<Columns>(*columns_)
                                     : columns_;
        known = widened->size();
    }
    char* at = nullptr;
    try {
        for (uint32_t i : row.newColumns_) {
            const TSDataType::TSDataType type = (*v.types)[i];
            const StorageKind kind = storageKindOf(type);
            widened->append(
                Columns::Column{(*v.names)[i], type, categoryAt(v, i), kind, cellWidth(kind)});
        }
        if (!adopt) at = reserveStore(bytes);
    } catch (...) {
        // Widened in place: the columns this row added go.
        if (widened) widened->truncate(known);
        throw;
    }
    // Nothing below allocates.
    uint32_t shape = row.shape_;
    if (widened) columns_ = std::move(widened);
    if (row.newShape_) {
        shapes_->lists.push_back(std::move(shapeColumns));
        shapes_->hashes.push_back(row.shapeHash_);
        shape = static_cast<uint32_t>(shapes_->lists.size() - 1);
    }
    if (adopt) {
        char* block = row.block_.release();
        header(block) = Block{nullptr, bytes, 0};
        if (last_ != nullptr) {
            header(last_).next = block;
        } else {
            first_ = block;
        }
        last_ = block;
        at = block + sizeof(Block);
    } else {
        row.copyCells(at + kRowHeader);
    }
    std::memcpy(at, &v.time, sizeof(v.time));
    std::memcpy(at + sizeof(v.time), &shape, sizeof(shape));
    header(last_).used += bytes;
    if (rows_ > 0 && v.time < lastTime_) inOrder_ = false;
    lastTime_ = v.time;
    lastShape_ = shape;
    ++rows_;
    if (v.categories != nullptr) categorised_ = true;
    heldBytes_ += row.bytes_;
    payloadBytes_ += row.wireBytes();
}

size_t RowBuffer::shapeSize(uint32_t shape) const {
    return (shape & kPrefix) != 0 ? shape & ~kPrefix : (*shapes_)[shape].size();
}

size_t RowBuffer::rowBytes(const char* at, size_t* text) const {
    uint32_t shape;
    std::memcpy(&shape, at + sizeof(int64_t), sizeof(shape));
    if ((shape & kPrefix) != 0) {
        const size_t width = columns_ ? columns_->prefixWidth(shape & ~kPrefix) : 0;
        if (width != SIZE_MAX) {
            if (text != nullptr) *text = 0;
            return kRowHeader + width;
        }
    }
    const char* p = at + kRowHeader;
    size_t textBytes = 0;
    forEachColumn(shape, [&](uint32_t c) {
        const Columns::Column& column = (*columns_)[c];
        if (column.kind == StorageKind::ByteString) {
            uint32_t length;
            std::memcpy(&length, p, sizeof(length));
            textBytes += length;
            p += sizeof(length) + length;
        } else {
            p += column.width;
        }
    });
    if (text != nullptr) *text = textBytes;
    return static_cast<size_t>(p - at);
}

size_t RowBuffer::tabletMemory(const Piece& piece) const {
    const size_t n = piece.to - piece.from;
    const Columns& columns = *columns_;
    // The piece's request bytes bound its text bytes; a text cell may have a block of its own.
    size_t bytes = sizeof(Tablet) + kTabletOverhead + key_.size() + kAllocationOverhead +
                   n * sizeof(int64_t) + piece.bytes;
    for (uint32_t c : piece.columns) {
        bytes += kColumnOverhead + 2 * (columns[c].name.size() + 1 + kAllocationOverhead) + n / 8 +
                 1 + valueCellSize(columns[c].kind) * n;
        if (columns[c].kind == StorageKind::ByteString) bytes += n * (1 + kAllocationOverhead);
    }
    return bytes;
}

Tablet RowBuffer::makeTablet(const Piece& piece) const {
    const size_t n = piece.to - piece.from;
    const Columns& columns = *columns_;
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    schemas.reserve(piece.columns.size());
    for (uint32_t c : piece.columns) schemas.emplace_back(columns[c].name, columns[c].type);
    Tablet tablet = [&]() -> Tablet {
        if (!categorised_) return Tablet(key_, schemas, static_cast<int>(n));
        std::vector<ColumnCategory> categories;
        categories.reserve(piece.columns.size());
        for (uint32_t c : piece.columns) categories.push_back(columns[c].category);
        return Tablet(key_, schemas, categories, n, false);
    }();
    fillTablet(piece, tablet);
    return tablet;
}

void RowBuffer::fillTablet(const Piece& piece, Tablet& tablet) const {
    const size_t n = piece.to - piece.from;
    const Columns& columns = *columns_;
    tablet.rowSize = n;
    const size_t width = piece.columns.size();
    // Small on the stack: most tablets have few columns.
    char* local[16];
    std::vector<char*> many;
    char** bases = local;
    if (width > 16) {
        many.resize(width);
        bases = many.data();
    }
    for (size_t j = 0; j < width; ++j) {
        bases[j] = static_cast<char*>(tablet.getValue(j, 0, tablet.schemas[j].second));
    }
    if (piece.full) {
        // Every row has the piece's one shape: cell j of a row is column j, and no cell is
        // null.
        for (size_t k = piece.from; k < piece.to; ++k) {
            const size_t row = k - piece.from;
            const char* at = order_->row(k);
            std::memcpy(&tablet.timestamps[row], at, sizeof(int64_t));
            const char* p = at + kRowHeader;
            for (size_t j = 0; j < width; ++j) {
                p = copyCell(columns[piece.columns[j]].kind, p, bases[j], row);
            }
        }
        return;
    }
    std::vector<int32_t> slot(columns.size(), -1);
    for (size_t j = 0; j < width; ++j) slot[piece.columns[j]] = static_cast<int32_t>(j);
    std::vector<size_t> filled(width, 0);
    // Every row null until its cell is copied; the spare bits past the last row stay clear,
    // as in a caller's tablet.
    for (size_t j = 0; j < width; ++j) {
        for (size_t row = 0; row < n; ++row) tablet.bitMaps[j].mark(row);
    }
    for (size_t row = 0; row < n; ++row) {
        const size_t k = piece.picks.empty() ? piece.from + row : piece.picks[row];
        const char* at = order_->row(k);
        uint32_t shape;
        std::memcpy(&tablet.timestamps[row], at, sizeof(int64_t));
        std::memcpy(&shape, at + sizeof(int64_t), sizeof(shape));
        const char* p = at + kRowHeader;
        forEachColumn(shape, [&](uint32_t c) {
            if (slot[c] < 0) {
                // A cell of a column another piece carries.
                p += columns[c].width;
                if (columns[c].kind == StorageKind::ByteString) {
                    uint32_t length;
                    std::memcpy(&length, p - sizeof(length), sizeof(length));
                    p += length;
                }
                return;
            }
            const size_t j = static_cast<size_t>(slot[c]);
            p = copyCell(columns[c].kind, p, bases[j], row);
            tablet.bitMaps[j].unmark(row);
            ++filled[j];
        });
    }
    // A column with a value in every row sends no bitmap: clear the spare bits too.
    for (size_t j = 0; j < filled.size(); ++j) {
        if (filled[j] == n) tablet.bitMaps[j].reset();
    }
}

}  // namespace batch
}  // namespace orvex
