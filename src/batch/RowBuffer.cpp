#include "batch/RowBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "Exceptions.h"
#include "OrvexDate.h"
#include "batch/RequestSize.h"

namespace orvex {
namespace batch {

namespace {

// Bookkeeping beyond the cells, as counted against the writer's byte bound: a row's time,
// shape index and cell pointer; a column's record and index entry; a shape's record.
constexpr size_t kRowBookkeeping = sizeof(int64_t) + sizeof(uint32_t) + sizeof(const char*);
constexpr size_t kColumnBookkeeping = 96;
constexpr size_t kShapeBookkeeping = 96;
// Cell blocks double from the first to the largest; a larger row gets a block of its own.
constexpr size_t kFirstBlock = 256;
constexpr size_t kLargestBlock = 64 * 1024;
// Past this many columns a buffer finds names through a hash index instead of a scan.
constexpr size_t kIndexedColumns = 16;
constexpr size_t kIndexedShapes = 8;
// A piece is cut when its tablet would hold more than this many times the cells its rows
// carry (plus a little): a device whose column set grows far beyond a row's starts a new
// tablet instead of sending a wall of nulls.
constexpr size_t kPaddingFactor = 8;
constexpr size_t kPaddingAllowance = 4096;

std::string typeText(TSDataType::TSDataType type) { return std::to_string(static_cast<int>(type)); }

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

size_t newBlockSize(size_t need, size_t last) {
    const size_t grown = std::min(kLargestBlock, std::max(kFirstBlock, last * 2));
    return std::max(need, grown);
}

ColumnCategory categoryAt(const RowView& row, size_t i) {
    return row.categories != nullptr ? (*row.categories)[i] : FIELD;
}

}  // namespace

// ---- PreparedRow ----

void PreparedRow::prepare(const std::string& key, const RowView& row) {
    view_ = row;
    present_.clear();
    cells_.clear();
    const size_t n = row.values->size();
    if (row.names->size() != n || row.types->size() != n ||
        (row.categories != nullptr && row.categories->size() != n)) {
        throw OrvexException("BatchWriter: a row needs as many names, types" +
                             std::string(row.categories != nullptr ? ", categories" : "") +
                             " as values");
    }
    size_t nameBytes = 0;
    size_t rowWidth = 0;
    size_t textBytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const TSDataType::TSDataType type = (*row.types)[i];
        const StorageKind kind = storageKindOf(type);
        if (kind == StorageKind::None) {
            throw OrvexException("BatchWriter: " + (*row.names)[i] + " of " + key + " has type " +
                                 typeText(type) + ", which holds no value");
        }
        const char* value = (*row.values)[i];
        if (value == nullptr) continue;
        present_.push_back(static_cast<uint32_t>(i));
        nameBytes += (*row.names)[i].size();
        rowWidth += cellWidth(kind);
        switch (kind) {
            case StorageKind::Boolean:
                cells_.push_back(*reinterpret_cast<const bool*>(value) ? 1 : 0);
                break;
            case StorageKind::Date: {
                // A date the wire form cannot hold would fail the whole tablet when sent.
                const int32_t day = parseDateExpressionToInt(*reinterpret_cast<const OrvexDate*>(value));
                cells_.append(reinterpret_cast<const char*>(&day), sizeof(day));
                break;
            }
            case StorageKind::ByteString: {
                const size_t length = std::strlen(value);
                if (length > kRequestLimit) {
                    throw OrvexException("BatchWriter: " + (*row.names)[i] + " of " + key +
                                         " holds " + std::to_string(length) +
                                         " bytes, more than one request carries");
                }
                const uint32_t field = static_cast<uint32_t>(length);
                cells_.append(reinterpret_cast<const char*>(&field), sizeof(field));
                cells_.append(value, length);
                textBytes += length;
                break;
            }
            default:
                cells_.append(value, cellWidth(kind));
                break;
        }
    }
    const size_t alone = tabletBytes(key.size(), present_.size(), nameBytes, 1, rowWidth, textBytes);
    if (alone > kRequestLimit) {
        throw OrvexException("BatchWriter: a row of " + key + " takes " + std::to_string(alone) +
                             " bytes in a request, more than the " +
                             std::to_string(kRequestLimit) + " one request may carry");
    }
    wireBytes_ = 8 + rowWidth + textBytes;
}

// ---- RowBuffer ----

RowBuffer::RowBuffer(std::string key) : key_(std::move(key)), heldBytes_(emptyBytes(key_)) {}

RowBuffer::~RowBuffer() = default;

size_t RowBuffer::emptyBytes(const std::string& key) {
    // The buffer, its entry in its shard and its deadline, each with a copy of the key.
    return sizeof(RowBuffer) + 3 * key.size() + 128;
}

size_t RowBuffer::ShapeHash::operator()(const std::vector<uint32_t>& columns) const {
    size_t h = columns.size();
    for (uint32_t c : columns) h = h * 1000003u ^ c;
    return h;
}

uint32_t RowBuffer::findColumn(const std::string& name) const {
    if (!columnIndex_.empty()) {
        auto found = columnIndex_.find(name);
        return found == columnIndex_.end() ? static_cast<uint32_t>(columns_.size())
                                           : found->second;
    }
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].name == name) return static_cast<uint32_t>(c);
    }
    return static_cast<uint32_t>(columns_.size());
}

bool RowBuffer::matchesLastShape(const PreparedRow& row) const {
    if (lastShape_ == UINT32_MAX) return false;
    const RowView& v = row.view();
    const size_t n = v.names->size();
    const std::vector<uint32_t>& columns = shapes_[lastShape_].columns;
    // A row with a null takes the full check: its names are checked for repeats too.
    if (row.present().size() != n || columns.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        const Column& c = columns_[columns[i]];
        if (c.type != (*v.types)[i] || c.category != categoryAt(v, i) || c.name != (*v.names)[i]) {
            return false;
        }
    }
    return true;
}

size_t RowBuffer::plan(const PreparedRow& row) {
    const RowView& v = row.view();
    const size_t cellBytes = row.cells().size();
    plannedBytes_ = kRowBookkeeping;
    if (cellBytes > blockFree_) plannedBytes_ += newBlockSize(cellBytes, blockSize_);
    newColumns_.clear();
    if (matchesLastShape(row)) {
        plannedShape_ = lastShape_;
        return plannedBytes_;
    }

    const std::vector<std::string>& names = *v.names;
    const size_t n = names.size();
    ++stamp_;
    std::vector<uint32_t> slots(n, UINT32_MAX);
    std::vector<size_t> newNames;  // positions of names no column has yet
    std::unordered_set<std::string> newNameSet;
    for (size_t i = 0; i < n; ++i) {
        const TSDataType::TSDataType type = (*v.types)[i];
        const uint32_t c = findColumn(names[i]);
        if (c < columns_.size()) {
            Column& column = columns_[c];
            if (column.mark == stamp_) {
                throw OrvexException("BatchWriter: " + names[i] + " is given twice in a row of " +
                                     key_);
            }
            if (column.type != type) {
                throw OrvexException("BatchWriter: " + names[i] + " of " + key_ + " has type " +
                                     typeText(type) + " but its buffered rows have type " +
                                     typeText(column.type));
            }
            if (column.category != categoryAt(v, i)) {
                throw OrvexException("BatchWriter: " + names[i] + " of " + key_ +
                                     " has another category than in its buffered rows");
            }
            column.mark = stamp_;
            slots[i] = c;
            continue;
        }
        bool repeated = false;
        if (newNames.size() < kIndexedColumns) {
            for (size_t j : newNames) repeated = repeated || names[j] == names[i];
            if (newNames.size() + 1 == kIndexedColumns) {
                for (size_t j : newNames) newNameSet.insert(names[j]);
                newNameSet.insert(names[i]);
            }
        } else {
            repeated = !newNameSet.insert(names[i]).second;
        }
        if (repeated) {
            throw OrvexException("BatchWriter: " + names[i] + " is given twice in a row of " + key_);
        }
        newNames.push_back(i);
    }
    // Only a new name with a value becomes a column: a null needs none.
    for (uint32_t i : row.present()) {
        if (slots[i] != UINT32_MAX) continue;
        slots[i] = static_cast<uint32_t>(columns_.size() + newColumns_.size());
        newColumns_.push_back(i);
        plannedBytes_ += kColumnBookkeeping + names[i].size();
    }
    plannedColumns_.clear();
    for (uint32_t i : row.present()) plannedColumns_.push_back(slots[i]);

    plannedShape_ = UINT32_MAX;
    if (newColumns_.empty()) {
        if (!shapeIndex_.empty()) {
            auto found = shapeIndex_.find(plannedColumns_);
            if (found != shapeIndex_.end()) plannedShape_ = found->second;
        } else {
            for (size_t s = 0; s < shapes_.size(); ++s) {
                if (shapes_[s].columns == plannedColumns_) plannedShape_ = static_cast<uint32_t>(s);
            }
        }
    }
    if (plannedShape_ == UINT32_MAX) {
        plannedBytes_ += kShapeBookkeeping + plannedColumns_.size() * sizeof(uint32_t);
    }
    return plannedBytes_;
}

char* RowBuffer::storeCells(const std::string& cells) {
    if (cells.empty()) return nullptr;
    if (cells.size() > blockFree_) {
        const size_t size = newBlockSize(cells.size(), blockSize_);
        blocks_.emplace_back(new char[size]);
        blockAt_ = blocks_.back().get();
        blockFree_ = size;
        blockSize_ = size;
    }
    char* at = blockAt_;
    std::memcpy(at, cells.data(), cells.size());
    blockAt_ += cells.size();
    blockFree_ -= cells.size();
    return at;
}

namespace {

template <class T>
void roomForOne(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : v.size() * 2);
}

}  // namespace

void RowBuffer::commit(const PreparedRow& row) {
    const RowView& v = row.view();
    // Everything that can fail to allocate comes first, so that a failure leaves no half row.
    roomForOne(times_);
    roomForOne(shapeOf_);
    roomForOne(cellsOf_);
    for (size_t i : newColumns_) {
        const TSDataType::TSDataType type = (*v.types)[i];
        const StorageKind kind = storageKindOf(type);
        columns_.push_back(
            Column{(*v.names)[i], type, categoryAt(v, i), kind, cellWidth(kind), stamp_});
        if (!columnIndex_.empty()) {
            columnIndex_.emplace(columns_.back().name, static_cast<uint32_t>(columns_.size() - 1));
        } else if (columns_.size() > kIndexedColumns) {
            for (size_t c = 0; c < columns_.size(); ++c) {
                columnIndex_.emplace(columns_[c].name, static_cast<uint32_t>(c));
            }
        }
    }
    if (plannedShape_ == UINT32_MAX) {
        Shape shape;
        shape.columns = plannedColumns_;
        for (uint32_t c : shape.columns) {
            shape.hasText = shape.hasText || columns_[c].kind == StorageKind::ByteString;
        }
        shapes_.push_back(std::move(shape));
        plannedShape_ = static_cast<uint32_t>(shapes_.size() - 1);
        if (!shapeIndex_.empty()) {
            shapeIndex_.emplace(shapes_.back().columns, plannedShape_);
        } else if (shapes_.size() > kIndexedShapes) {
            for (size_t s = 0; s < shapes_.size(); ++s) {
                shapeIndex_.emplace(shapes_[s].columns, static_cast<uint32_t>(s));
            }
        }
    }
    const char* cells = storeCells(row.cells());
    if (v.categories != nullptr) categorised_ = true;
    if (!times_.empty() && v.time < times_.back()) inOrder_ = false;
    times_.push_back(v.time);
    shapeOf_.push_back(plannedShape_);
    cellsOf_.push_back(cells);
    lastShape_ = plannedShape_;
    heldBytes_ += plannedBytes_;
    payloadBytes_ += row.wireBytes();
}

size_t RowBuffer::textBytesOf(size_t row) const {
    size_t total = 0;
    const char* p = cellsOf_[row];
    for (uint32_t c : shapes_[shapeOf_[row]].columns) {
        const Column& column = columns_[c];
        if (column.kind == StorageKind::ByteString) {
            uint32_t length;
            std::memcpy(&length, p, sizeof(length));
            total += length;
            p += sizeof(length) + length;
        } else {
            p += column.width;
        }
    }
    return total;
}

void RowBuffer::cut(size_t target, size_t index, std::vector<Piece>& out) {
    const size_t n = rows();
    if (n == 0) return;
    if (!inOrder_) {
        // Sorted once by (time, add order): of two rows with one time the later added stays
        // later, so it is the one the node keeps.
        order_.resize(n);
        for (size_t r = 0; r < n; ++r) order_[r] = static_cast<uint32_t>(r);
        std::stable_sort(order_.begin(), order_.end(),
                         [this](uint32_t a, uint32_t b) { return times_[a] < times_[b]; });
    }

    Piece piece;
    size_t columns = 0, nameBytes = 0, rowWidth = 0, textBytes = 0, cells = 0;
    auto start = [&](size_t k) {
        piece = Piece();
        piece.buffer = index;
        piece.from = k;
        columns = nameBytes = rowWidth = textBytes = cells = 0;
        ++stamp_;
    };
    auto finish = [&](size_t k) {
        piece.to = k;
        piece.bytes = tabletBytes(key_.size(), columns, nameBytes, k - piece.from, rowWidth,
                                  textBytes);
        // Rows without a single value carry nothing to store.
        if (!piece.columns.empty()) out.push_back(std::move(piece));
    };
    start(0);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rowAt(k);
        const Shape& shape = shapes_[shapeOf_[r]];
        const size_t rowText = shape.hasText ? textBytesOf(r) : 0;
        size_t addColumns = 0, addNames = 0, addWidth = 0;
        for (uint32_t c : shape.columns) {
            if (columns_[c].mark == stamp_) continue;
            ++addColumns;
            addNames += columns_[c].name.size();
            addWidth += columns_[c].width;
        }
        const size_t rowsAfter = k - piece.from + 1;
        if (rowsAfter > 1) {
            const size_t bytes = tabletBytes(key_.size(), columns + addColumns,
                                             nameBytes + addNames, rowsAfter,
                                             rowWidth + addWidth, textBytes + rowText);
            const size_t tabletCells = rowsAfter * (columns + addColumns);
            const size_t carried = cells + shape.columns.size();
            if (bytes > target || tabletCells > kPaddingFactor * carried + kPaddingAllowance) {
                finish(k);
                start(k);
                addColumns = addNames = addWidth = 0;
                for (uint32_t c : shape.columns) {
                    ++addColumns;
                    addNames += columns_[c].name.size();
                    addWidth += columns_[c].width;
                }
            }
        }
        for (uint32_t c : shape.columns) {
            if (columns_[c].mark == stamp_) continue;
            columns_[c].mark = stamp_;
            piece.columns.push_back(c);
        }
        columns += addColumns;
        nameBytes += addNames;
        rowWidth += addWidth;
        textBytes += rowText;
        cells += shape.columns.size();
    }
    finish(n);
}

Tablet RowBuffer::makeTablet(const Piece& piece) const {
    const size_t n = piece.to - piece.from;
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    std::vector<ColumnCategory> categories;
    schemas.reserve(piece.columns.size());
    categories.reserve(piece.columns.size());
    std::vector<int32_t> slot(columns_.size(), -1);
    for (size_t j = 0; j < piece.columns.size(); ++j) {
        const Column& c = columns_[piece.columns[j]];
        schemas.emplace_back(c.name, c.type);
        categories.push_back(c.category);
        slot[piece.columns[j]] = static_cast<int32_t>(j);
    }
    Tablet tablet = categorised_ ? Tablet(key_, schemas, categories, n, false)
                                 : Tablet(key_, schemas, static_cast<int>(n));
    tablet.rowSize = n;
    std::vector<char*> bases(piece.columns.size());
    std::vector<size_t> filled(piece.columns.size(), 0);
    for (size_t j = 0; j < piece.columns.size(); ++j) {
        bases[j] = static_cast<char*>(tablet.getValue(j, 0, schemas[j].second));
        tablet.bitMaps[j].markAll();
    }
    for (size_t k = piece.from; k < piece.to; ++k) {
        const size_t row = k - piece.from;
        const uint32_t r = rowAt(k);
        tablet.timestamps[row] = times_[r];
        const char* p = cellsOf_[r];
        for (uint32_t c : shapes_[shapeOf_[r]].columns) {
            const size_t j = static_cast<size_t>(slot[c]);
            char* base = bases[j];
            switch (columns_[c].kind) {
                case StorageKind::Boolean:
                    reinterpret_cast<bool*>(base)[row] = *p != 0;
                    p += 1;
                    break;
                case StorageKind::Int32:
                case StorageKind::Float:
                    std::memcpy(base + row * 4, p, 4);
                    p += 4;
                    break;
                case StorageKind::Int64:
                case StorageKind::Double:
                    std::memcpy(base + row * 8, p, 8);
                    p += 8;
                    break;
                case StorageKind::Date: {
                    int32_t day;
                    std::memcpy(&day, p, sizeof(day));
                    reinterpret_cast<OrvexDate*>(base)[row] = parseIntToDate(day);
                    p += 4;
                    break;
                }
                case StorageKind::ByteString: {
                    uint32_t length;
                    std::memcpy(&length, p, sizeof(length));
                    reinterpret_cast<std::string*>(base)[row].assign(p + 4, length);
                    p += 4 + length;
                    break;
                }
                default:
                    break;
            }
            tablet.bitMaps[j].unmark(row);
            ++filled[j];
        }
    }
    // A column with a value in every row sends no bitmap: clear the spare bits too.
    for (size_t j = 0; j < filled.size(); ++j) {
        if (filled[j] == n) tablet.bitMaps[j].reset();
    }
    return tablet;
}

}  // namespace batch
}  // namespace orvex
