#include "batch/RowBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "Exceptions.h"
#include "model/ValueArray.h"

namespace orvex {
namespace batch {

namespace {

std::string typeText(TSDataType::TSDataType type) { return std::to_string(static_cast<int>(type)); }

}  // namespace

RowBuffer::RowBuffer(std::string key) : key_(std::move(key)) {}

void RowBuffer::checkRow(const RowView& row) {
    const size_t n = row.values->size();
    if (row.names->size() != n || row.types->size() != n ||
        (row.categories != nullptr && row.categories->size() != n)) {
        throw OrvexException("BatchWriter: a row needs as many names, types" +
                             std::string(row.categories != nullptr ? ", categories" : "") +
                             " as values");
    }
    // A date the wire form cannot hold would fail the whole tablet when it is sent.
    for (size_t i = 0; i < n; ++i) {
        const char* value = (*row.values)[i];
        if (value != nullptr && storageKindOf((*row.types)[i]) == StorageKind::Date) {
            parseDateExpressionToInt(*reinterpret_cast<const OrvexDate*>(value));
        }
    }
}

void RowBuffer::plan(const RowView& row) {
    const std::vector<std::string>& names = *row.names;
    const size_t n = names.size();
    const uint32_t stamp = static_cast<uint32_t>(times_.size()) + 1;
    slots_.assign(n, 0);
    size_t added = 0;
    for (size_t i = 0; i < n; ++i) {
        const TSDataType::TSDataType type = (*row.types)[i];
        const ColumnCategory category = row.categories ? (*row.categories)[i] : FIELD;
        if (storageKindOf(type) == StorageKind::None) {
            throw OrvexException("BatchWriter: " + names[i] + " of " + key_ + " has type " +
                                 typeText(type) + ", which holds no value");
        }
        // Rows of one device usually repeat the same names in the same order.
        size_t column = columns_.size();
        if (i < columns_.size() && columns_[i].name == names[i]) {
            column = i;
        } else {
            auto found = columnIndex_.find(names[i]);
            if (found != columnIndex_.end()) column = found->second;
        }
        if (column < columns_.size()) {
            const Column& c = columns_[column];
            if (touched_[column] == stamp) {
                throw OrvexException("BatchWriter: " + names[i] + " is given twice in a row of " +
                                     key_);
            }
            if (c.type != type) {
                throw OrvexException("BatchWriter: " + names[i] + " of " + key_ + " has type " +
                                     typeText(type) + " but its buffered rows have type " +
                                     typeText(c.type));
            }
            if (c.category != category) {
                throw OrvexException("BatchWriter: " + names[i] + " of " + key_ +
                                     " has another category than in its buffered rows");
            }
            touched_[column] = stamp;
            slots_[i] = column;
            continue;
        }
        for (size_t j = 0; j < i; ++j) {
            if (slots_[j] >= columns_.size() && names[j] == names[i]) {
                throw OrvexException("BatchWriter: " + names[i] + " is given twice in a row of " +
                                     key_);
            }
        }
        slots_[i] = columns_.size() + added++;
    }
}

bool RowBuffer::matchesColumns(const RowView& row) const {
    const size_t n = row.names->size();
    if (n != columns_.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        const Column& c = columns_[i];
        if ((*row.types)[i] != c.type || (*row.names)[i] != c.name) return false;
        if ((row.categories ? (*row.categories)[i] : FIELD) != c.category) return false;
    }
    return true;
}

void RowBuffer::append(const RowView& row) {
    checkRow(row);
    // Rows of one device usually name the same columns in the same order: no planning.
    if (matchesColumns(row)) {
        if (row.categories != nullptr) categorised_ = true;
        for (size_t i = 0; i < columns_.size(); ++i) appendCell(columns_[i], (*row.values)[i]);
        pushTime(row.time);
        return;
    }
    // Checked first, changed after: a refused row leaves no trace. Marks of a refused row
    // carry this row's stamp, which the next accepted row reuses; they are cleared here.
    const uint32_t stamp = static_cast<uint32_t>(times_.size()) + 1;
    try {
        plan(row);
    } catch (...) {
        for (uint32_t& mark : touched_) {
            if (mark == stamp) mark = 0;
        }
        throw;
    }
    const size_t before = rows();
    const std::vector<std::string>& names = *row.names;
    for (size_t i = 0; i < names.size(); ++i) {
        if (slots_[i] < columns_.size()) continue;
        const TSDataType::TSDataType type = (*row.types)[i];
        const StorageKind kind = storageKindOf(type);
        columns_.push_back(Column{names[i],
                                  type,
                                  row.categories ? (*row.categories)[i] : FIELD,
                                  kind,
                                  CellChunks(valueCellSize(kind)),
                                  {},
                                  {},
                                  {}});
        touched_.push_back(0);
        columnIndex_.emplace(names[i], columns_.size() - 1);
        for (size_t r = 0; r < before; ++r) appendCell(columns_.back(), nullptr);
    }
    if (row.categories != nullptr) categorised_ = true;
    for (size_t i = 0; i < names.size(); ++i) {
        appendCell(columns_[slots_[i]], (*row.values)[i]);
        touched_[slots_[i]] = stamp;
    }
    pushTime(row.time);
    // Columns this row did not name hold a null in it.
    for (size_t c = 0; c < columns_.size(); ++c) {
        Column& column = columns_[c];
        if (touched_[c] != stamp) appendCell(column, nullptr);
    }
}

size_t RowBuffer::cellCount(const Column& column) {
    switch (column.kind) {
        case StorageKind::ByteString:
            return column.texts.size();
        case StorageKind::Date:
            return column.dates.size();
        default:
            return column.cells.size();
    }
}

void RowBuffer::appendCell(Column& column, const char* value) {
    if (value == nullptr) column.nullRows.push_back(static_cast<uint32_t>(cellCount(column)));
    switch (column.kind) {
        case StorageKind::ByteString:
            column.texts.emplace_back(value != nullptr ? value : "");
            bytes_ += 4 + column.texts.back().size();  // length prefix and bytes
            break;
        case StorageKind::Date:
            column.dates.push_back(value != nullptr ? *reinterpret_cast<const OrvexDate*>(value)
                                                    : OrvexDate());
            bytes_ += 4;
            break;
        default:
            column.cells.push(value);
            bytes_ += column.cells.cellSize();
            break;
    }
}

void RowBuffer::pushTime(int64_t time) {
    if (times_.size() > 0 && time < lastTime_) inOrder_ = false;
    lastTime_ = time;
    times_.push(&time);
    bytes_ += sizeof(time);
}

namespace {

// into[k] = from[order[k]] for cells of `Size` bytes.
template <size_t Size>
void gather(char* into, const char* from, const std::vector<uint32_t>& order) {
    for (size_t k = 0; k < order.size(); ++k) {
        std::memcpy(into + k * Size, from + static_cast<size_t>(order[k]) * Size, Size);
    }
}

void gatherCells(char* into, const char* from, size_t cellSize,
                 const std::vector<uint32_t>& order) {
    switch (cellSize) {
        case 1:
            gather<1>(into, from, order);
            break;
        case 4:
            gather<4>(into, from, order);
            break;
        case 8:
            gather<8>(into, from, order);
            break;
        default:
            for (size_t k = 0; k < order.size(); ++k) {
                std::memcpy(into + k * cellSize, from + order[k] * cellSize, cellSize);
            }
    }
}

}  // namespace

Tablet RowBuffer::takeTablet() {
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    std::vector<ColumnCategory> categories;
    schemas.reserve(columns_.size());
    categories.reserve(columns_.size());
    for (const Column& c : columns_) {
        schemas.emplace_back(c.name, c.type);
        categories.push_back(c.category);
    }
    const size_t n = rows();
    Tablet tablet = categorised_ ? Tablet(key_, schemas, categories, n, false)
                                 : Tablet(key_, schemas, static_cast<int>(n));
    tablet.rowSize = n;
    if (n == 0) return tablet;
    int64_t* times = tablet.timestamps.data();
    times_.copyTo(times);

    // Rows added out of time order are put in order here, once, by (time, add order): the
    // session then finds the tablet sorted, and of two rows with one time the later added
    // stays later. order[k] is the added row that goes to row k; position[r] the reverse.
    std::vector<uint32_t> order;
    std::vector<uint32_t> position;
    if (!inOrder_) {
        std::vector<std::pair<int64_t, uint32_t>> keyed(n);
        for (size_t r = 0; r < n; ++r) keyed[r] = {times[r], static_cast<uint32_t>(r)};
        std::sort(keyed.begin(), keyed.end());
        order.resize(n);
        position.resize(n);
        for (size_t k = 0; k < n; ++k) {
            times[k] = keyed[k].first;
            order[k] = keyed[k].second;
            position[keyed[k].second] = static_cast<uint32_t>(k);
        }
    }
    auto rowAt = [&order](size_t k) { return order.empty() ? k : order[k]; };
    std::vector<char> scratch;
    for (size_t c = 0; c < columns_.size(); ++c) {
        Column& column = columns_[c];
        void* cells = tablet.getValue(c, 0, column.type);
        switch (column.kind) {
            case StorageKind::ByteString: {
                std::string* into = static_cast<std::string*>(cells);
                for (size_t k = 0; k < n; ++k) into[k] = std::move(column.texts[rowAt(k)]);
                break;
            }
            case StorageKind::Date: {
                OrvexDate* into = static_cast<OrvexDate*>(cells);
                for (size_t k = 0; k < n; ++k) into[k] = column.dates[rowAt(k)];
                break;
            }
            default:
                if (order.empty()) {
                    column.cells.copyTo(cells);
                } else {
                    const size_t cellSize = valueCellSize(column.kind);
                    scratch.resize(n * cellSize);
                    column.cells.copyTo(scratch.data());
                    gatherCells(static_cast<char*>(cells), scratch.data(), cellSize, order);
                }
                break;
        }
        for (uint32_t r : column.nullRows) {
            tablet.bitMaps[c].mark(position.empty() ? r : position[r]);
        }
    }
    return tablet;
}

}  // namespace batch
}  // namespace orvex
