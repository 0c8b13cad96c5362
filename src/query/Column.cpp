/*
 * Implements query result columns. The base Column refuses every typed getter with
 * UnsupportedColumnRead, so each subclass answers only for the types it holds. Array columns built
 * from vectors encode them into one owned byte buffer: big-endian values, then null bits most
 * significant first, each stored both whole and from arrayOffset on, with pointers into that
 * buffer kept in ArrayCells. Binary columns either keep the given vector or read length-prefixed
 * cells from a block. A run-length column repeats the single row of an inner column.
 */
#include "query/Column.h"

#include <type_traits>

#include "Exceptions.h"
#include "model/ByteOrder.h"

std::string Binary::getStringValue() const { return std::string(values_.begin(), values_.end()); }

Column::~Column() = default;

namespace {

// [[noreturn]] lets each getter below end in this call without a return statement.
[[noreturn]] void unsupported(const char* getter) {
    throw UnsupportedColumnRead(std::string("Unsupported operation: ") + getter);
}

// Checks shared by the array columns and TimeColumn, in their fixed order. Sizes are
// compared in 64 bits so that a huge vector cannot wrap the comparison.
void checkValueBounds(int32_t arrayOffset, int32_t positionCount, size_t valueCount) {
    if (arrayOffset < 0) {
        throw OrvexException("arrayOffset is negative");
    }
    if (positionCount < 0) {
        throw OrvexException("positionCount is negative");
    }
    // Example: 10 values with offset 3 and count 8 give 7 < 8 and throw; with count 7 they pass.
    if (static_cast<int64_t>(valueCount) - arrayOffset < positionCount) {
        throw OrvexException("values length is less than positionCount");
    }
}

}  // namespace

bool Column::getBoolean(int32_t) const { unsupported("getBoolean"); }
int32_t Column::getInt(int32_t) const { unsupported("getInt"); }
int64_t Column::getLong(int32_t) const { unsupported("getLong"); }
float Column::getFloat(int32_t) const { unsupported("getFloat"); }
double Column::getDouble(int32_t) const { unsupported("getDouble"); }
std::shared_ptr<Binary> Column::getBinary(int32_t) const { unsupported("getBinary"); }
std::vector<bool> Column::getBooleans() const { unsupported("getBooleans"); }
std::vector<int32_t> Column::getInts() const { unsupported("getInts"); }
std::vector<int64_t> Column::getLongs() const { unsupported("getLongs"); }
std::vector<float> Column::getFloats() const { unsupported("getFloats"); }
std::vector<double> Column::getDoubles() const { unsupported("getDoubles"); }
std::vector<std::shared_ptr<Binary>> Column::getBinaries() const { unsupported("getBinaries"); }

std::string Column::getBinaryText(int32_t position) const {
    std::shared_ptr<Binary> bytes = getBinary(position);
    // A null Binary reads as an empty string, so at this level a null cell and an empty cell give
    // the same text.
    return bytes ? bytes->getStringValue() : std::string();
}

namespace orvex {

std::vector<bool> ArrayCells::isNulls() const {
    // Without stored flags no row is null, and the result has one entry per row.
    if (!hasNullFlags()) {
        return std::vector<bool>(static_cast<size_t>(positionCount), false);
    }
    // Every stored flag, from the first one: the offset is not applied.
    WireCells stored;
    // When no separate whole-array pointer was kept, the cells' own null bits are used instead.
    stored.nullBits = storedNullBits != nullptr ? storedNullBits : cells.nullBits;
    // The result has storedFlags entries, not positionCount.
    std::vector<bool> flags(static_cast<size_t>(storedFlags));
    for (int32_t i = 0; i < storedFlags; ++i) {
        flags[static_cast<size_t>(i)] = stored.flagged(i);
    }
    return flags;
}

}  // namespace orvex

namespace {

// Bits, most significant first, of flags[from..]: appended to `out`, where they start.
size_t appendBits(std::vector<uint8_t>& out, const std::vector<bool>& flags, size_t from) {
    const size_t start = out.size();
    // A start at or past the end appends nothing and returns the current size.
    const size_t count = flags.size() > from ? flags.size() - from : 0;
    // Rounds up to whole bytes: 10 flags take 2 bytes.
    out.resize(start + (count + 7) / 8, 0);
    for (size_t i = 0; i < count; ++i) {
        if (flags[from + i]) {
            // Flag i goes to byte i/8 at bit 7 - i%8. Example: flag 9 sets 0x40 in the second
            // byte.
            out[start + (i >> 3)] |= static_cast<uint8_t>(0x80u >> (i & 7));
        }
    }
    return start;
}

// The cells of an array column built from vectors, after the constructor's checks in their
// fixed order: the stored values whole (none for Binary, whose column keeps the vector)
// and from arrayOffset on, and the null flags the same two ways.
template <typename T>
orvex::ArrayCells encodeVectors(int32_t arrayOffset, int32_t positionCount,
                                const std::vector<bool>& nullFlags, const std::vector<T>& values) {
    checkValueBounds(arrayOffset, positionCount, values.size());
    // An empty flag vector means there are no nulls, and it is not length-checked.
    if (!nullFlags.empty() &&
        static_cast<int64_t>(nullFlags.size()) - arrayOffset < positionCount) {
        throw OrvexException("isNull length is less than positionCount");
    }
    orvex::ArrayCells data;
    data.arrayOffset = arrayOffset;
    data.positionCount = positionCount;
    data.storedValues = static_cast<int32_t>(values.size());
    data.storedFlags = static_cast<int32_t>(nullFlags.size());
    std::vector<uint8_t>& bytes = data.ownBytes;
    // Offsets first: the buffer may move while it grows.
    size_t wholeValues = 0;
    size_t rowValues = 0;
    // Binary values take neither branch. No value bytes are written, and both value pointers end
    // up at the start of the buffer.
    if constexpr (std::is_same<T, bool>::value) {
        // bool values are packed as bits twice, so the copy that starts at the first row begins on
        // a byte boundary even when arrayOffset is not a multiple of 8.
        wholeValues = appendBits(bytes, values, 0);
        rowValues = appendBits(bytes, values, static_cast<size_t>(arrayOffset));
    } else if constexpr (std::is_arithmetic<T>::value) {
        // Numbers are stored only once, and the row start is a byte offset into them. Example:
        // offset 3 of int64_t values starts 24 bytes in.
        bytes.resize(values.size() * sizeof(T));
        char* out = reinterpret_cast<char*>(bytes.data());
        if constexpr (sizeof(T) == 4) {
            // float and int32_t take the 32-bit path; int64_t and double take the 64-bit path.
            orvex::storeBigEndian32Block(out, values.data(), values.size());
        } else {
            orvex::storeBigEndian64Block(out, values.data(), values.size());
        }
        rowValues = sizeof(T) * static_cast<size_t>(arrayOffset);
    }
    size_t wholeNulls = 0;
    size_t rowNulls = 0;
    if (!nullFlags.empty()) {
        wholeNulls = appendBits(bytes, nullFlags, 0);
        rowNulls = appendBits(bytes, nullFlags, static_cast<size_t>(arrayOffset));
    }
    // At least one byte, so that the flags of a column whose rows have none stay non-null.
    bytes.push_back(0);
    const char* base = reinterpret_cast<const char*>(bytes.data());
    data.storedValueBytes = base + wholeValues;
    data.cells.values = base + rowValues;
    if (!nullFlags.empty()) {
        data.storedNullBits = bytes.data() + wholeNulls;
        data.cells.nullBits = bytes.data() + rowNulls;
    }
    return data;
}

}  // namespace

template <typename T>
PrimitiveColumn<T>::PrimitiveColumn(int32_t arrayOffset, int32_t positionCount,
                                    const std::vector<bool>& nullFlags,
                                    const std::vector<T>& values)
    : data_(encodeVectors(arrayOffset, positionCount, nullFlags, values)) {}

template <typename T>
std::vector<T> PrimitiveColumn<T>::values() const {
    // Rebuilds every stored value, including the ones before arrayOffset.
    std::vector<T> all(static_cast<size_t>(data_.storedValues));
    orvex::WireCells stored;
    stored.values = data_.storedValueBytes;
    for (int32_t i = 0; i < data_.storedValues; ++i) {
        // When no whole-array pointer is kept, each value is read through at(i) instead.
        all[static_cast<size_t>(i)] =
            stored.values != nullptr ? stored.load<T>(static_cast<size_t>(i)) : at(i);
    }
    return all;
}

// Explicit instantiations for the five element types, so the template members defined in this file
// can be used from other files.
template class PrimitiveColumn<bool>;
template class PrimitiveColumn<int32_t>;
template class PrimitiveColumn<float>;
template class PrimitiveColumn<int64_t>;
template class PrimitiveColumn<double>;

BinaryColumn::BinaryColumn(int32_t arrayOffset, int32_t positionCount,
                           const std::vector<bool>& nullFlags,
                           const std::vector<std::shared_ptr<Binary>>& values)
    : data_(encodeVectors(arrayOffset, positionCount, nullFlags, values)), values_(values) {}

const char* BinaryColumn::cellBytes(int32_t position, uint32_t& size) const {
    // Each block cell is a 4-byte big-endian length followed by that many bytes. cellOffsets_,
    // indexed by the row's slot, gives where the row's cell starts.
    const char* cell = data_.cells.values + cellOffsets_[data_.cells.slot(position)];
    size = orvex::loadBigEndian32(cell);
    return cell + 4;
}

std::shared_ptr<Binary> BinaryColumn::getBinary(int32_t position) const {
    if (!inBlock_) {
        // Vector rows are indexed from arrayOffset: row 0 of a column with offset 2 is values_[2].
        return values_[static_cast<size_t>(data_.arrayOffset + position)];
    }
    if (data_.cells.isNull(position)) {
        return nullptr;
    }
    uint32_t size = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(cellBytes(position, size));
    // Copies the cell's bytes, so the returned Binary does not depend on the block staying alive.
    return std::make_shared<Binary>(std::vector<uint8_t>(bytes, bytes + size));
}

std::string BinaryColumn::getBinaryText(int32_t position) const {
    if (!inBlock_ || data_.cells.isNull(position)) {
        // The base calls the virtual getBinary, which comes back to this class; a null cell gives
        // an empty string.
        return Column::getBinaryText(position);
    }
    uint32_t size = 0;
    const char* bytes = cellBytes(position, size);
    return std::string(bytes, size);
}

std::vector<std::shared_ptr<Binary>> BinaryColumn::getBinaries() const {
    if (!inBlock_) {
        // Returns the whole stored vector, not just the positionCount rows from arrayOffset on.
        return values_;
    }
    std::vector<std::shared_ptr<Binary>> all(static_cast<size_t>(data_.positionCount));
    for (int32_t r = 0; r < data_.positionCount; ++r) {
        all[static_cast<size_t>(r)] = getBinary(r);
    }
    return all;
}

size_t BinaryColumn::retainedBytes() const {
    // Counts the capacities, not the sizes, of the vectors it holds, plus each non-null Binary's
    // object and byte buffer.
    size_t bytes = data_.retainedBytes() + cellOffsets_.capacity() * sizeof(uint32_t) +
                   values_.capacity() * sizeof(std::shared_ptr<Binary>);
    for (const auto& cell : values_) {
        if (cell) {
            bytes += sizeof(Binary) + cell->getValues().capacity();
        }
    }
    return bytes;
}

TimeColumn::TimeColumn(int32_t offset, int32_t count, const std::vector<int64_t>& times)
    : arrayOffset_(offset), positionCount_(count) {
    // The check runs before anything is assigned to values_, so a refused vector is never copied.
    checkValueBounds(offset, count, times.size());
    values_ = times;
}

TimeColumn::TimeColumn(int32_t offset, int32_t count, std::vector<int64_t>&& times)
    : arrayOffset_(offset), positionCount_(count) {
    checkValueBounds(offset, count, times.size());
    // Moving only after the check leaves the caller's vector untouched when the bounds are
    // refused.
    values_ = std::move(times);
}

RunLengthEncodedColumn::RunLengthEncodedColumn(std::shared_ptr<Column> inner, int32_t count)
    : value_(std::move(inner)), positionCount_(count) {
    if (!value_) {
        throw OrvexException("value is null");
    }
    // The inner column must hold exactly one row, which every row of this column repeats.
    if (value_->getPositionCount() != 1) {
        throw OrvexException("Expected value to contain a single position");
    }
    if (positionCount_ < 0) {
        throw OrvexException("positionCount is negative");
    }
}

// Each whole-column getter reads the inner row once through the single-row getter of its
// type (so an inner IntColumn answers getLongs here although it refuses getLongs itself).
std::vector<bool> RunLengthEncodedColumn::getBooleans() const {
    return std::vector<bool>(static_cast<size_t>(positionCount_), value_->getBoolean(0));
}
std::vector<int32_t> RunLengthEncodedColumn::getInts() const {
    return std::vector<int32_t>(static_cast<size_t>(positionCount_), value_->getInt(0));
}
std::vector<int64_t> RunLengthEncodedColumn::getLongs() const {
    return std::vector<int64_t>(static_cast<size_t>(positionCount_), value_->getLong(0));
}
std::vector<float> RunLengthEncodedColumn::getFloats() const {
    return std::vector<float>(static_cast<size_t>(positionCount_), value_->getFloat(0));
}
std::vector<double> RunLengthEncodedColumn::getDoubles() const {
    return std::vector<double>(static_cast<size_t>(positionCount_), value_->getDouble(0));
}
std::vector<std::shared_ptr<Binary>> RunLengthEncodedColumn::getBinaries() const {
    return std::vector<std::shared_ptr<Binary>>(static_cast<size_t>(positionCount_),
                                                value_->getBinary(0));
}
std::vector<bool> RunLengthEncodedColumn::isNulls() const {
    // Each row is null exactly when the inner row is null.
    return std::vector<bool>(static_cast<size_t>(positionCount_), value_->isNull(0));
}
