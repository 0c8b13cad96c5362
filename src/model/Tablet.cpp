/*
 * Holds a column-oriented batch of rows: one timestamp per row, and per column a typed value array
 * plus a null bitmap, with a FillRecord tracking which times and cells have been written. Rows are
 * opened by addTimestamp, which raises rowSize, and values may only be written below rowSize.
 * checkConsistency then verifies the structure and that every in-use cell was written or marked
 * null. Arrays the tablet allocates or copies are recorded in owned_ with the kind they were made
 * with, so they are released by that kind even if the schema changes; arrays a caller stores are
 * released by the column's current type. Copying deep-copies every array, while assignment, move
 * and destruction go through swap and the ownership records.
 */
#include "Tablet.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "Exceptions.h"
#include "ValueCast.h"
#include "model/FillRecord.h"
#include "model/KindTraits.h"
#include "model/Logging.h"
#include "model/TabletCallNames.h"
#include "model/TypeNames.h"
#include "model/ValueArray.h"

namespace {

using orvex::StorageKind;

// For example, code 99 gives "Data type 99 is not supported."
std::string unsupportedTypeText(int32_t code) {
    return "Data type " + std::to_string(code) + " is not supported.";
}

// Index messages are formatted into 100 bytes; a longer text is cut to 99 characters.
[[noreturn]] void throwAddValueRange(const char* format, size_t a, size_t b) {
    char buffer[100];
    std::snprintf(buffer, sizeof(buffer), format, static_cast<long>(a), static_cast<long>(b));
    throw std::out_of_range(buffer);
}

// copyColumnFrom calls this before allocating, so nothing is made for a rejected column.
void checkCopyableCells(size_t cells) {
    if (cells > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("Tablet copy: capacity of " + std::to_string(cells) +
                                " cells exceeds 2147483647");
    }
}

// Stores `value` into cell `row` of an array of `kind`; false, storing nothing, when the
// kind's cells do not take a T.
template <typename T>
inline bool storeInto(void* array, StorageKind kind, size_t row, const T& value) {
    // The first lambda gets the traits of a known kind; the second runs for any other kind, so an
    // unknown kind stores nothing and yields false.
    return orvex::visitKind(
        kind,
        [&](auto traits) -> bool {
            using Cell = orvex::CellOf<decltype(traits)>;
            // Decided at compile time per cell type: the exact type or an allowed widening is
            // stored, and every other pairing returns false without attempting a conversion.
            if constexpr (std::is_same_v<T, Cell> || orvex::kWideningAllowed<T, Cell>) {
                safe_cast(value, static_cast<Cell*>(array)[row]);
                return true;
            } else {
                return false;
            }
        },
        [] { return false; });
}

// The conversion's own words first, then which cell and what it takes.
template <typename T>
[[noreturn]] __attribute__((noinline, cold)) void throwRefused(
    StorageKind kind, size_t row, const std::pair<std::string, TSDataType::TSDataType>& column,
    const orvex::TabletCallNames& calls) {
    orvex::visitKind(
        kind,
        [&](auto traits) {
            using Cell = orvex::CellOf<decltype(traits)>;
            // The message names the value's type, the cell type, the column, its declared type,
            // the row and the call to use instead.
            throw UnSupportedDataTypeException(
                std::string("Error: Parameter type ") + orvex::valueTypeName<T>() +
                " cannot be converted to DataType" + orvex::valueTypeName<Cell>() + ": column " +
                column.first + " is declared " + orvex::typeTextOf(column.second) + " (row " +
                std::to_string(row) + "); " + calls.valueHint(kind) + " (a text is never parsed).");
        },
        [&] { throw UnSupportedDataTypeException(unsupportedTypeText(column.second)); });
    // Reached only if visitKind returns without running either lambda; it keeps this [[noreturn]]
    // function from returning.
    throw UnSupportedDataTypeException(unsupportedTypeText(column.second));
}

// Whether v has an element i, comparing addresses rather than dividing by the element size.
// REQUIRES: i * sizeof(T) does not overflow.
template <typename T>
inline bool holds(const std::vector<T>& v, size_t i) {
    // For a vector of 3 int32 at address 1000, i = 2 gives 1008 < 1012, true, and i = 3 gives
    // 1012, false.
    return reinterpret_cast<uintptr_t>(v.data()) + i * sizeof(T) <
           reinterpret_cast<uintptr_t>(v.data() + v.size());
}

// A refusal names the tablet by its device (tree model) or table (table model).
std::string tabletName(const std::string& deviceId) {
    // An empty device id gives plain "Tablet".
    return deviceId.empty() ? std::string("Tablet") : "Tablet " + deviceId;
}

// At most this many column names are listed in a message.
constexpr size_t kListedColumns = 10;

// For 12 columns this gives "12 columns: " with the first 10 names and " and 2 more"; a single
// column reads "1 column: " and its name.
std::string columnList(const std::vector<std::pair<std::string, TSDataType::TSDataType>>& columns) {
    if (columns.empty()) return "no columns";
    std::string text =
        std::to_string(columns.size()) + (columns.size() == 1 ? " column: " : " columns: ");
    const size_t listed = std::min(columns.size(), kListedColumns);
    for (size_t i = 0; i < listed; ++i) {
        if (i > 0) text += ", ";
        text += columns[i].first;
    }
    if (listed < columns.size()) {
        text += " and " + std::to_string(columns.size() - listed) + " more";
    }
    return text;
}

// With no call names set, messages use the C++ ones.
const orvex::TabletCallNames& namesOr(const orvex::TabletCallNames* calls) {
    return calls != nullptr ? *calls : orvex::cppTabletCalls();
}

}  // namespace

// An empty tablet with no fill_; record() creates one when an array is first recorded.
Tablet::Tablet() : rowSize(0), maxRowNumber(0), isAligned(false) {}

// Every column becomes a FIELD and the tablet is not aligned; the int capacity is widened through
// int64_t to size_t.
Tablet::Tablet(const std::string& device,
               const std::vector<std::pair<std::string, TSDataType::TSDataType>>& columns,
               int capacity)
    : Tablet(device, columns, std::vector<ColumnCategory>(columns.size(), FIELD),
             static_cast<size_t>(static_cast<int64_t>(capacity)), false) {}

// The arrays are made only after the delegated constructor has set up schemas, bitmaps and fill_,
// so createColumns sees a null array for every column.
Tablet::Tablet(const std::string& device,
               const std::vector<std::pair<std::string, TSDataType::TSDataType>>& columns,
               const std::vector<ColumnCategory>& categories, size_t capacity, bool aligned)
    : Tablet(device, columns, categories, capacity, aligned, WithoutValueColumnsTag{}) {
    createColumns();
}

// Leaves every value array null; the timestamps, bitmaps and fill_ are sized for capacity rows.
Tablet::Tablet(const std::string& device,
               const std::vector<std::pair<std::string, TSDataType::TSDataType>>& columns,
               const std::vector<ColumnCategory>& categories, size_t capacity, bool aligned,
               WithoutValueColumnsTag)
    : deviceId(device),
      schemas(columns),
      columnTypes(categories),
      timestamps(capacity, 0),
      values(columns.size(), nullptr),
      bitMaps(columns.size(), BitMap(capacity)),
      rowSize(0),
      maxRowNumber(capacity),
      isAligned(aligned),
      fill_(new orvex::FillRecord(columns.size(), capacity)) {
    // TAG positions are kept in column order, the order getDeviceID reads them.
    for (size_t i = 0; i < columnTypes.size(); ++i) {
        if (columnTypes[i] == TAG) {
            tagColumnIndexes.push_back(static_cast<int>(i));
        }
    }
    for (size_t i = 0; i < schemas.size(); ++i) {
        // With a repeated column name the later column wins, so schemaIndexOf returns the higher
        // index.
        schemaNameIndex[schemas[i].first] = i;
    }
}

// The columns stay without arrays; an array a caller stores later is not recorded and is released
// by its column's type.
std::shared_ptr<Tablet> Tablet::createWithoutValueColumns(
    const std::string& deviceId,
    const std::vector<std::pair<std::string, TSDataType::TSDataType>>& schemas,
    const std::vector<ColumnCategory>& columnTypes, size_t maxRowNumber, bool isAligned) {
    return std::make_shared<Tablet>(deviceId, schemas, columnTypes, maxRowNumber, isAligned,
                                    WithoutValueColumnsTag{});
}

// values start null and owned_ holds one empty record per column, so copyColumnFrom can record
// each fresh array at its own index.
Tablet::Tablet(const Tablet& other)
    : deviceId(other.deviceId),
      schemas(other.schemas),
      schemaNameIndex(other.schemaNameIndex),
      columnTypes(other.columnTypes),
      timestamps(other.timestamps),
      values(other.values.size(), nullptr),
      bitMaps(other.bitMaps),
      rowSize(other.rowSize),
      maxRowNumber(other.maxRowNumber),
      isAligned(other.isAligned),
      tagColumnIndexes(other.tagColumnIndexes),
      owned_(other.values.size()),
      calls_(other.calls_),
      fill_(other.fill_ ? new orvex::FillRecord(*other.fill_) : nullptr) {
    // If a copy throws, the destructor does not run for this object: release by hand.
    try {
        // Source columns without an array, or of an unknown kind, stay null in the copy.
        for (size_t i = 0; i < other.values.size(); ++i) {
            copyColumnFrom(i, other, i);
        }
    } catch (...) {
        // Releases only the arrays recorded so far in this copy.
        releaseRecorded();
        throw;
    }
}

Tablet& Tablet::operator=(const Tablet& other) {
    // Copy-and-swap: if the copy throws, this tablet is unchanged; on success its old contents are
    // released by the temporary's destructor.
    if (this != &other) {
        Tablet copy(other);
        swap(copy);
    }
    return *this;
}

// The source is left as a default-constructed tablet, with no arrays and no fill_.
Tablet::Tablet(Tablet&& other) noexcept : Tablet() { swap(other); }

Tablet& Tablet::operator=(Tablet&& other) noexcept {
    if (this != &other) {
        // This tablet's old arrays end up in the temporary and are released when it goes out of
        // scope, not handed to other.
        Tablet taken(std::move(other));
        swap(taken);
    }
    return *this;
}

Tablet::~Tablet() {
    // The usual case, every column holding the array made for it: no lookups, no set.
    bool ownArrays = owned_.size() >= values.size();
    // Stops at the first column whose array is not the one recorded at its index; one
    // caller-stored, moved or shared array sends every column through releaseColumn.
    for (size_t i = 0; ownArrays && i < values.size(); ++i) {
        ownArrays = values[i] == owned_[i].data;
    }
    if (ownArrays) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] != nullptr) orvex::releaseValueArray(owned_[i].kind, values[i]);
        }
        return;
    }
    try {
        // The set keeps an array stored in two columns from being released twice.
        std::unordered_set<const void*> released;
        released.reserve(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            try {
                releaseColumn(i, released);
            } catch (const std::exception& e) {
                // Failures are only logged, so nothing is thrown out of the destructor and one
                // column's failure does not stop the others.
                log_debug(std::string("Tablet::~Tablet(), ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        log_debug(std::string("Tablet::~Tablet(), ") + e.what());
    }
}

void Tablet::swap(Tablet& other) noexcept {
    using std::swap;
    // Every member is swapped, owned_ and fill_ included, so ownership records and fill state
    // travel with their arrays.
    swap(deviceId, other.deviceId);
    swap(schemas, other.schemas);
    swap(schemaNameIndex, other.schemaNameIndex);
    swap(columnTypes, other.columnTypes);
    swap(timestamps, other.timestamps);
    swap(values, other.values);
    swap(bitMaps, other.bitMaps);
    swap(rowSize, other.rowSize);
    swap(maxRowNumber, other.maxRowNumber);
    swap(isAligned, other.isAligned);
    swap(tagColumnIndexes, other.tagColumnIndexes);
    swap(owned_, other.owned_);
    swap(calls_, other.calls_);
    swap(fill_, other.fill_);
}

Tablet::ArrayInfo Tablet::currentArray(size_t i) const {
    ArrayInfo info;
    if (i >= values.size() || values[i] == nullptr) {
        return info;
    }
    // A recorded array reports its own kind and cell count.
    if (const ArrayInfo* recorded = findOwned(values[i], i)) {
        return *recorded;
    }
    // An unrecorded array is taken to hold maxRowNumber cells of the column's current kind.
    info.data = values[i];
    info.kind = i < schemas.size() ? orvex::storageKindOf(schemas[i].second) : StorageKind::None;
    info.cells = maxRowNumber;
    return info;
}

void Tablet::releaseColumn(size_t i, std::unordered_set<const void*>& released) {
    void* array = values[i];
    if (array == nullptr) {
        return;
    }
    // An array already released for an earlier column is only unlinked here.
    if (released.count(array) == 0) {
        if (const ArrayInfo* recorded = findOwned(array, i)) {
            // Ours: released by the kind it was made with, whatever the column's type says now.
            orvex::releaseValueArray(recorded->kind, array);
            *const_cast<ArrayInfo*>(recorded) = ArrayInfo{};
        } else {
            // An array a caller stored here: its column's type is all we know of it.
            const int32_t code = i < schemas.size() ? schemas[i].second : TSDataType::UNKNOWN;
            const StorageKind kind = orvex::storageKindOf(code);
            if (kind == StorageKind::None) {
                // An unknown type throws before anything is released, leaving values[i] set.
                throw UnSupportedDataTypeException(unsupportedTypeText(code));
            }
            orvex::releaseValueArray(kind, array);
        }
        released.insert(array);
    }
    values[i] = nullptr;
}

const Tablet::ArrayInfo* Tablet::findOwned(const void* data, size_t hint) const {
    if (data == nullptr) return nullptr;
    // The hint index is the usual place; otherwise every record is scanned, which also finds
    // displaced records at the end.
    if (hint < owned_.size() && owned_[hint].data == data) return &owned_[hint];
    for (const ArrayInfo& info : owned_) {
        if (info.data == data) return &info;
    }
    return nullptr;
}

void Tablet::record(size_t i, const ArrayInfo& info) {
    // owned_ grows to one record per column, so index i is valid from here on.
    if (owned_.size() < values.size()) owned_.resize(values.size());
    // A caller moved the array recorded here elsewhere: it is still ours, recorded at the end.
    const bool displaced = owned_[i].data != nullptr;
    // For example, with 3 records and column 1 displaced, fill_ must cover 4 columns.
    const size_t records = owned_.size() + (displaced ? 1 : 0);
    // addValue's fast path writes the fill record of any column with an array recorded here.
    if (!fill_) fill_.reset(new orvex::FillRecord(records, maxRowNumber));
    fill_->ensureColumns(records);
    if (displaced) owned_.push_back(owned_[i]);
    owned_[i] = info;
}

void Tablet::releaseRecorded() noexcept {
    for (size_t i = 0; i < values.size(); ++i) {
        // Unrecorded arrays stay in values and are not released here.
        if (findOwned(values[i], i) != nullptr) values[i] = nullptr;
    }
    for (const ArrayInfo& entry : owned_) {
        if (entry.data != nullptr) orvex::releaseValueArray(entry.kind, entry.data);
    }
    owned_.clear();
}

void Tablet::createColumns() {
    // Only the arrays made in this call are undone on failure; arrays already present are kept.
    std::vector<size_t> made;
    made.reserve(values.size());
    try {
        for (size_t i = 0; i < schemas.size() && i < values.size(); ++i) {
            // A column that already has an array keeps it.
            if (values[i] != nullptr) {
                continue;
            }
            const StorageKind kind = orvex::storageKindOf(schemas[i].second);
            if (kind == StorageKind::None) {
                throw UnSupportedDataTypeException(unsupportedTypeText(schemas[i].second));
            }
            void* array = orvex::allocateValueArray(kind, maxRowNumber);
            try {
                // Recorded before being stored, so if recording throws the new array is released
                // and values[i] stays null.
                record(i, ArrayInfo{array, kind, maxRowNumber, schemas[i].second});
            } catch (...) {
                orvex::releaseValueArray(kind, array);
                throw;
            }
            values[i] = array;
            made.push_back(i);
        }
    } catch (...) {
        for (size_t i : made) {
            orvex::releaseValueArray(owned_[i].kind, values[i]);
            owned_[i] = ArrayInfo{};
            values[i] = nullptr;
        }
        throw;
    }
}

// Releases every column's array by its recorded kind, or by its schema type when unrecorded.
void Tablet::deleteColumns() {
    std::unordered_set<const void*> released;
    released.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        releaseColumn(i, released);
    }
    // What is left on record was taken out of `values` by the caller, who now owns it.
    owned_.clear();
}

void Tablet::copyColumnFrom(size_t to, const Tablet& src, size_t from) {
    const ArrayInfo source = src.currentArray(from);
    // Nothing is copied for an empty column or an unknown kind, and the destination keeps whatever
    // it held.
    if (source.data == nullptr || source.kind == StorageKind::None) {
        return;
    }
    checkCopyableCells(source.cells);
    // The copy has the source's cell count, which may differ from this tablet's maxRowNumber.
    void* array = orvex::copyValueArray(source.kind, source.data, source.cells);
    // The fast path trusts the recorded code: record the column's only if its kind fits.
    const int32_t code =
        to < schemas.size() && orvex::storageKindOf(schemas[to].second) == source.kind
            ? static_cast<int32_t>(schemas[to].second)
            : -1;
    try {
        record(to, ArrayInfo{array, source.kind, source.cells, code});
    } catch (...) {
        orvex::releaseValueArray(source.kind, array);
        throw;
    }
    // Stored only after recording succeeds, so a failure leaves values[to] unchanged.
    values[to] = array;
}

// Copies maxRowNumber cells of type's kind into *dest; for an unknown type or any null pointer it
// returns without writing, and the old *dest is overwritten, not released.
void Tablet::deepCopyTabletColValue(void* const* src, void** dest, TSDataType::TSDataType type,
                                    int maxRowNumber) {
    const StorageKind kind = orvex::storageKindOf(type);
    if (kind == StorageKind::None || src == nullptr || *src == nullptr || dest == nullptr) {
        return;
    }
    if (maxRowNumber < 0) {
        throw std::length_error("Tablet::deepCopyTabletColValue: negative cell count " +
                                std::to_string(maxRowNumber));
    }
    *dest = orvex::copyValueArray(kind, *src, static_cast<size_t>(maxRowNumber));
}

void Tablet::addTimestamp(size_t rowIndex, int64_t timestamp) {
    // The timestamps are checked against maxRowNumber first, then against the vector's real
    // length.
    if (rowIndex >= maxRowNumber) {
        char buffer[160];
        std::snprintf(buffer, sizeof(buffer),
                      "Tablet::addTimestamp(), rowIndex >= maxRowNumber. rowIndex=%ld, "
                      "maxRowNumber=%ld.",
                      static_cast<long>(rowIndex), static_cast<long>(maxRowNumber));
        throw std::out_of_range(buffer);
    }
    if (rowIndex >= timestamps.size()) {
        throw OrvexException(
            "Tablet::addTimestamp(), timestamps hold " + std::to_string(timestamps.size()) +
            " entries, fewer than maxRowNumber " + std::to_string(maxRowNumber) + ".");
    }
    timestamps[rowIndex] = timestamp;
    // The fill record notes the row as timed, which checkFilled later requires for every row below
    // rowSize.
    if (fill_) fill_->timeGiven(rowIndex);
    // For example, addTimestamp(4, t) on an empty tablet makes rowSize 5; rows 0 to 3 still lack
    // times, which checkFilled reports.
    if (rowSize < rowIndex + 1) {
        rowSize = rowIndex + 1;
    }
}

Tablet::ArrayInfo Tablet::checkedArray(size_t schemaId) const {
    // The schema type is read fresh each time, so a type changed after the array was made is
    // caught below.
    const int32_t code = schemas[schemaId].second;
    const StorageKind kind = orvex::storageKindOf(code);
    if (kind == StorageKind::None) {
        throw UnSupportedDataTypeException(unsupportedTypeText(code));
    }
    const ArrayInfo info = currentArray(schemaId);
    if (info.data == nullptr) {
        throw OrvexException("Tablet column " + schemas[schemaId].first + " has no value array.");
    }
    // A mismatch means the column's type was changed after its array was made or stored.
    if (info.kind != kind) {
        throw UnSupportedDataTypeException("Tablet column " + schemas[schemaId].first +
                                           " has type " + std::to_string(code) +
                                           ", which no longer matches its value array.");
    }
    return info;
}

// Writes one value to a cell, trying the fast path and otherwise running storeChecked, which
// either stores the value or throws.
template <typename T>
void Tablet::storeValue(size_t schemaId, size_t rowIndex, ValueArg<T> value) {
    // Every check storeChecked makes, passed at once, and the column's own array, of the type
    // it was made for: store without looking anything up or building anything.
    // An index below owned_.size() is small enough for holds() to scale without overflow.
    if (schemaId < owned_.size() && holds(schemas, schemaId) && holds(values, schemaId) &&
        rowIndex < rowSize && rowIndex < maxRowNumber) {
        // The fast path also needs the array to be the one recorded, to hold the row, and to carry
        // the column's current type code.
        const ArrayInfo& own = owned_[schemaId];
        if (own.data == values[schemaId] && rowIndex < own.cells &&
            own.code == static_cast<int32_t>(schemas[schemaId].second) &&
            storeInto(own.data, own.kind, rowIndex, value)) {
            // record() made fill_ cover every column with an array recorded here.
            fill_->ownCellWritten(schemaId, rowIndex);
            return;
        }
    }
    // Every refused fast-path condition falls back here, so errors come only from storeChecked.
    storeChecked<T>(schemaId, rowIndex, value);
}

template <typename T>
void Tablet::storeChecked(size_t schemaId, size_t rowIndex, ValueArg<T> value) {
    if (schemaId >= schemas.size()) {
        throwAddValueRange(
            "Tablet::addValue(), schemaId >= schemas.size(). schemaId=%ld, schemas.size()=%ld.",
            schemaId, schemas.size());
    }
    if (rowIndex >= maxRowNumber) {
        throwAddValueRange(
            "Tablet::addValue(), rowIndex >= maxRowNumber. rowIndex=%ld, maxRowNumber=%ld.",
            rowIndex, maxRowNumber);
    }
    // Values go only to rows opened by addTimestamp; for example, with rowSize 3, rowIndex 3 is
    // refused until addTimestamp(3, ...) runs.
    if (rowIndex >= rowSize) {
        throwAddValueRange("Tablet::addValue(), rowIndex >= rowSize. rowIndex=%ld, rowSize=%ld.",
                           rowIndex, rowSize);
    }
    const ArrayInfo array = checkedArray(schemaId);
    // A caller-stored or copied array may hold fewer cells than maxRowNumber.
    if (rowIndex >= array.cells) {
        throw OrvexException("Tablet::addValue(), value array of column " +
                             schemas[schemaId].first + " holds only " +
                             std::to_string(array.cells) + " cells.");
    }
    // A conversion that storeInto refuses throws a message naming the column, the row and the call
    // to use.
    if (!storeInto(array.data, array.kind, rowIndex, value)) {
        throwRefused<T>(array.kind, rowIndex, schemas[schemaId], namesOr(calls_));
    }
    // Without fill_, stores are not tracked and checkFilled skips the check.
    if (fill_) fill_->cellWritten(schemaId, rowIndex);
}

size_t Tablet::schemaIndexOf(const std::string& schemaName) const {
    auto it = schemaNameIndex.find(schemaName);
    // An unknown name throws, listing the tablet's columns.
    if (it == schemaNameIndex.end()) throwSchemaNotFound(schemaName);
    return it->second;
}

void Tablet::throwSchemaNotFound(const std::string& schemaName) const {
    throw SchemaNotFoundException("Schema " + schemaName + " not found. " + tabletName(deviceId) +
                                  " has " + columnList(schemas) + ".");
}

void Tablet::addValue(size_t schemaId, size_t rowIndex, const char* value) {
    // A null pointer throws rather than building an empty string.
    if (value == nullptr) {
        throw OrvexException("Tablet::addValue(), null string value.");
    }
    addValue(schemaId, rowIndex, std::string(value));
}

void Tablet::addValue(const std::string& schemaName, size_t rowIndex, const char* value) {
    if (value == nullptr) {
        throw OrvexException("Tablet::addValue(), null string value.");
    }
    addValue(schemaName, rowIndex, std::string(value));
}

// These seven types are the only T this file compiles storeValue for.
#define ORVEX_INSTANTIATE_ADD_VALUE(T) \
    template void Tablet::storeValue<T>(size_t, size_t, Tablet::ValueArg<T>);
ORVEX_INSTANTIATE_ADD_VALUE(bool)
ORVEX_INSTANTIATE_ADD_VALUE(int32_t)
ORVEX_INSTANTIATE_ADD_VALUE(int64_t)
ORVEX_INSTANTIATE_ADD_VALUE(float)
ORVEX_INSTANTIATE_ADD_VALUE(double)
ORVEX_INSTANTIATE_ADD_VALUE(std::string)
ORVEX_INSTANTIATE_ADD_VALUE(OrvexDate)
#undef ORVEX_INSTANTIATE_ADD_VALUE

void Tablet::requireSetterFilling() {
    if (fill_) fill_->requireSetters();
}

// Only the row count, fill state and null bits are cleared; timestamps and value cells keep their
// old contents until written again.
void Tablet::reset() {
    rowSize = 0;
    if (fill_) fill_->reset();
    for (BitMap& bitMap : bitMaps) {
        bitMap.reset();
    }
}

// Returns a pointer to the cell itself, valid until the column's array is released or replaced.
void* Tablet::getValue(size_t schemaId, size_t rowIndex, TSDataType::TSDataType dataType) const {
    if (schemaId >= schemas.size()) {
        throw std::out_of_range("Tablet::getValue schemaId out of range: " +
                                std::to_string(schemaId));
    }
    // Rows at or above rowSize are refused even when they fit in the array.
    if (rowIndex >= rowSize) {
        throw std::out_of_range("Tablet::getValue rowIndex out of range: " +
                                std::to_string(rowIndex));
    }
    const StorageKind asked = orvex::storageKindOf(dataType);
    if (asked == StorageKind::None) {
        throw UnSupportedDataTypeException("Unsupported data type: " + std::to_string(dataType));
    }
    const ArrayInfo array = checkedArray(schemaId);
    // The requested type must share the array's storage kind, not be the same type code.
    if (asked != array.kind) {
        throw UnSupportedDataTypeException("Tablet::getValue data type " +
                                           std::to_string(dataType) + " does not match column " +
                                           schemas[schemaId].first + ".");
    }
    if (rowIndex >= array.cells) {
        throw OrvexException("Tablet::getValue, value array of column " + schemas[schemaId].first +
                             " holds only " + std::to_string(array.cells) + " cells.");
    }
    // For example, row 3 with 8-byte cells is 24 bytes past the array's start.
    return static_cast<char*>(array.data) + rowIndex * orvex::valueCellSize(array.kind);
}

// The first segment is deviceId, followed by the string of each TAG column at this row, in column
// order.
std::shared_ptr<storage::IDeviceID> Tablet::getDeviceID(int rowIndex) const {
    std::vector<std::string> segments;
    segments.reserve(tagColumnIndexes.size() + 1);
    segments.push_back(deviceId);
    for (int k : tagColumnIndexes) {
        if (k < 0 || static_cast<size_t>(k) >= schemas.size()) {
            throw std::out_of_range("Tablet::getValue schemaId out of range: " + std::to_string(k));
        }
        if (rowIndex < 0 || static_cast<size_t>(rowIndex) >= rowSize) {
            throw std::out_of_range("Tablet::getValue rowIndex out of range: " +
                                    std::to_string(rowIndex));
        }
        const size_t column = static_cast<size_t>(k);
        // Only byte-string columns can supply a segment.
        if (orvex::storageKindOf(schemas[column].second) != StorageKind::ByteString) {
            throw UnSupportedDataTypeException(
                "TAG column " + schemas[column].first + " has data type " +
                std::to_string(schemas[column].second) + ", not a string type.");
        }
        segments.push_back(*static_cast<const std::string*>(
            getValue(column, static_cast<size_t>(rowIndex), schemas[column].second)));
    }
    return std::make_shared<storage::StringArrayDeviceID>(segments);
}

// Each timestamp takes 8 bytes, so 3 rows take 24.
size_t Tablet::getTimeBytesSize() const { return rowSize * 8; }

size_t Tablet::getValueByteSize() const {
    // The structure is checked first so every column has an array of matching kind before cells
    // are read.
    checkStructure();
    size_t total = 0;
    for (size_t i = 0; i < schemas.size(); ++i) {
        const int32_t code = schemas[i].second;
        total += orvex::visitKind(
            orvex::storageKindOf(code),
            [&](auto traits) {
                // kWireWidth bytes per row for each column.
                size_t bytes = decltype(traits)::kWireWidth * rowSize;
                // A byte string's contents follow its length field.
                if constexpr (std::is_same_v<orvex::CellOf<decltype(traits)>, std::string>) {
                    const auto* cells = static_cast<const std::string*>(values[i]);
                    // For example, two rows holding "ab" and "xyz" add 5 content bytes.
                    for (size_t r = 0; r < rowSize; ++r) bytes += cells[r].size();
                }
                return bytes;
            },
            [code]() -> size_t { throw UnSupportedDataTypeException(unsupportedTypeText(code)); });
    }
    return total;
}

void Tablet::checkRowBounds() const {
    // rowSize can pass maxRowNumber only if the fields were set outside addTimestamp.
    if (rowSize > maxRowNumber) {
        throw OrvexException("Tablet: rowSize " + std::to_string(rowSize) +
                             " exceeds maxRowNumber " + std::to_string(maxRowNumber) + ".");
    }
    if (timestamps.size() < rowSize) {
        throw OrvexException("Tablet: timestamps hold " + std::to_string(timestamps.size()) +
                             " entries, fewer than rowSize " + std::to_string(rowSize) + ".");
    }
}

void Tablet::checkConsistency() const {
    // The structure comes first so checkFilled can index bitMaps[c] for every column.
    checkStructure();
    checkFilled();
}

void Tablet::checkFilled() const {
    // A row count already settled is not scanned again; with rowSize 0 there is nothing to check.
    if (!fill_ || rowSize == 0 || fill_->settledFor(rowSize)) {
        return;
    }
    // Missing times are reported before missing cells; the column index schemas.size() tells
    // throwUnfilled that a time is missing.
    const size_t row = fill_->firstRowWithoutTime(rowSize);
    if (row != orvex::FillRecord::kNone) {
        throwUnfilled(row, schemas.size());
    }
    for (size_t c = 0; c < schemas.size(); ++c) {
        // A cell counts as filled if it was written or its bitmap marks it null.
        const size_t unfilled = fill_->firstUnfilledCell(c, rowSize, bitMaps[c]);
        if (unfilled != orvex::FillRecord::kNone) {
            throwUnfilled(unfilled, c);
        }
    }
    // Recording the checked row count lets the next call with the same rowSize return at once.
    fill_->settle(rowSize);
}

void Tablet::throwUnfilled(size_t row, size_t column) const {
    const orvex::TabletCallNames& calls = namesOr(calls_);
    const std::string tablet = tabletName(deviceId);
    // For example, with rowSize 5 the message reads "rows 0 to 4 are sent".
    if (column >= schemas.size()) {
        throw OrvexException(tablet + ": row " + std::to_string(row) + " is in use (" +
                             calls.rowCount + " is " + std::to_string(rowSize) + ": rows 0 to " +
                             std::to_string(rowSize - 1) +
                             " are sent) but was never given a time with " + calls.addTimestamp +
                             ". Nothing was sent: give row " + std::to_string(row) +
                             " a time, or fill the rows from 0 without gaps.");
    }
    // The suggested call depends on the column's storage kind.
    const StorageKind kind = orvex::storageKindOf(schemas[column].second);
    throw OrvexException(tablet + ": row " + std::to_string(row) + " of column " +
                         schemas[column].first + " was neither given a value with " +
                         calls.addValue(kind) +
                         " nor marked null. Nothing was sent: write a value into it, or mark "
                         "it null with " +
                         calls.markNull(column, row) + ".");
}

void Tablet::checkStructure() const {
    checkRowBounds();
    // Exactly one value slot per column is required, while bitmaps may outnumber columns.
    if (values.size() != schemas.size()) {
        throw OrvexException("Tablet: " + std::to_string(values.size()) + " value arrays for " +
                             std::to_string(schemas.size()) + " columns.");
    }
    if (bitMaps.size() < schemas.size()) {
        throw OrvexException("Tablet: " + std::to_string(bitMaps.size()) + " bitmaps for " +
                             std::to_string(schemas.size()) + " columns.");
    }
    for (size_t i = 0; i < schemas.size(); ++i) {
        const int32_t code = schemas[i].second;
        if (orvex::storageKindOf(code) == StorageKind::None) {
            throw UnSupportedDataTypeException(unsupportedTypeText(code));
        }
        if (bitMaps[i].getSize() < rowSize) {
            throw OrvexException("Tablet: bitmap of column " + schemas[i].first + " covers " +
                                 std::to_string(bitMaps[i].getSize()) +
                                 " rows, fewer than rowSize " + std::to_string(rowSize) + ".");
        }
        // With no rows in use, columns need no array, so a tablet without value columns passes
        // until rows are added.
        if (rowSize == 0) {
            continue;
        }
        const ArrayInfo array = checkedArray(i);
        if (array.cells < rowSize) {
            throw OrvexException("Tablet: value array of column " + schemas[i].first + " holds " +
                                 std::to_string(array.cells) + " cells, fewer than rowSize " +
                                 std::to_string(rowSize) + ".");
        }
    }
}
