#include "query/Column.h"

#include <cstring>

#include "Exceptions.h"
#include "model/ByteOrder.h"

std::string Binary::getStringValue() const { return std::string(values_.begin(), values_.end()); }

Column::~Column() = default;

namespace {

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
    return bytes ? bytes->getStringValue() : std::string();
}

namespace orvex {

ArrayCells ArrayCells::fromVectors(int32_t arrayOffset, int32_t positionCount,
                                   const std::vector<bool>& nullFlags, size_t valueCount,
                                   size_t valueBytes) {
    checkValueBounds(arrayOffset, positionCount, valueCount);
    if (!nullFlags.empty() && static_cast<int64_t>(nullFlags.size()) - arrayOffset < positionCount) {
        throw OrvexException("isNull length is less than positionCount");
    }
    ArrayCells data;
    data.positionCount = positionCount;
    data.storedValues = static_cast<int32_t>(valueCount);
    data.storedFlags = static_cast<int32_t>(nullFlags.size());
    data.cells.firstRow = arrayOffset;
    // Values first, then the flags as a bitmap; both stay where they are once encoded.
    const size_t flagBytes = (nullFlags.size() + 7) / 8;
    data.ownBytes.assign(valueBytes + flagBytes, 0);
    if (!nullFlags.empty()) {
        uint8_t* bits = data.ownBytes.data() + valueBytes;
        for (size_t i = 0; i < nullFlags.size(); ++i) {
            if (nullFlags[i]) {
                bits[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
            }
        }
        data.cells.nullBits = bits;
    }
    data.cells.values = reinterpret_cast<const char*>(data.ownBytes.data());
    return data;
}

std::vector<bool> ArrayCells::isNulls() const {
    if (!hasNullFlags()) {
        return std::vector<bool>(static_cast<size_t>(positionCount), false);
    }
    // Every stored flag, from the first one: the offset is not applied.
    std::vector<bool> flags(static_cast<size_t>(storedFlags));
    for (int32_t i = 0; i < storedFlags; ++i) {
        flags[static_cast<size_t>(i)] = cells.isNull(i - cells.firstRow);
    }
    return flags;
}

}  // namespace orvex

template <typename T>
PrimitiveColumn<T>::PrimitiveColumn(int32_t arrayOffset, int32_t positionCount,
                                    const std::vector<bool>& nullFlags,
                                    const std::vector<T>& values)
    : data_(orvex::ArrayCells::fromVectors(
          arrayOffset, positionCount, nullFlags, values.size(),
          std::is_same<T, bool>::value ? (values.size() + 7) / 8 : values.size() * sizeof(T))) {
    char* out = reinterpret_cast<char*>(data_.ownBytes.data());
    for (size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_same<T, bool>::value) {
            if (values[i]) {
                out[i >> 3] = static_cast<char>(out[i >> 3] | (0x80 >> (i & 7)));
            }
        } else if constexpr (sizeof(T) == 4) {
            uint32_t bits;
            std::memcpy(&bits, &values[i], sizeof(bits));
            orvex::storeBigEndian32(out + 4 * i, bits);
        } else {
            uint64_t bits;
            std::memcpy(&bits, &values[i], sizeof(bits));
            orvex::storeBigEndian64(out + 8 * i, bits);
        }
    }
}

template <typename T>
std::vector<T> PrimitiveColumn<T>::values() const {
    std::vector<T> all(static_cast<size_t>(data_.storedValues));
    // Stored entry i is row i - firstRow (a decoded column starts at row 0).
    for (int32_t i = 0; i < data_.storedValues; ++i) {
        all[static_cast<size_t>(i)] = at(i - data_.cells.firstRow);
    }
    return all;
}

template class PrimitiveColumn<bool>;
template class PrimitiveColumn<int32_t>;
template class PrimitiveColumn<float>;
template class PrimitiveColumn<int64_t>;
template class PrimitiveColumn<double>;

BinaryColumn::BinaryColumn(int32_t arrayOffset, int32_t positionCount,
                           const std::vector<bool>& nullFlags,
                           const std::vector<std::shared_ptr<Binary>>& values)
    : data_(orvex::ArrayCells::fromVectors(arrayOffset, positionCount, nullFlags, values.size(), 0)),
      values_(values) {}

const char* BinaryColumn::cellBytes(int32_t position, uint32_t& size) const {
    const char* cell = data_.cells.values + cellOffsets_[data_.cells.slot(position)];
    size = orvex::loadBigEndian32(cell);
    return cell + 4;
}

std::shared_ptr<Binary> BinaryColumn::getBinary(int32_t position) const {
    if (!inBlock_) {
        return values_[static_cast<size_t>(data_.cells.firstRow + position)];
    }
    if (data_.cells.isNull(position)) {
        return nullptr;
    }
    uint32_t size = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(cellBytes(position, size));
    return std::make_shared<Binary>(std::vector<uint8_t>(bytes, bytes + size));
}

std::string BinaryColumn::getBinaryText(int32_t position) const {
    if (!inBlock_ || data_.cells.isNull(position)) {
        return Column::getBinaryText(position);
    }
    uint32_t size = 0;
    const char* bytes = cellBytes(position, size);
    return std::string(bytes, size);
}

std::vector<std::shared_ptr<Binary>> BinaryColumn::getBinaries() const {
    if (!inBlock_) {
        return values_;
    }
    std::vector<std::shared_ptr<Binary>> all(static_cast<size_t>(data_.positionCount));
    for (int32_t r = 0; r < data_.positionCount; ++r) {
        all[static_cast<size_t>(r)] = getBinary(r);
    }
    return all;
}

size_t BinaryColumn::retainedBytes() const {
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
    checkValueBounds(offset, count, times.size());
    values_ = times;
}

TimeColumn::TimeColumn(int32_t offset, int32_t count, std::vector<int64_t>&& times)
    : arrayOffset_(offset), positionCount_(count) {
    checkValueBounds(offset, count, times.size());
    values_ = std::move(times);
}

RunLengthEncodedColumn::RunLengthEncodedColumn(std::shared_ptr<Column> inner, int32_t count)
    : value_(std::move(inner)), positionCount_(count) {
    if (!value_) {
        throw OrvexException("value is null");
    }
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
    return std::vector<bool>(static_cast<size_t>(positionCount_), value_->isNull(0));
}
