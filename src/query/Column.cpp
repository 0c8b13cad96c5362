#include "query/Column.h"

#include "Exceptions.h"

std::string Binary::getStringValue() const { return std::string(values_.begin(), values_.end()); }

Column::~Column() = default;

namespace {

[[noreturn]] void unsupported(const char* getter) {
    throw OrvexException(std::string("Unsupported operation: ") + getter);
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

namespace orvex {

namespace {

NullFlags flagBytes(const std::vector<bool>& flags) {
    return NullFlags(flags.begin(), flags.end());
}

}  // namespace

template <typename T>
ColumnArray<T>::ColumnArray(int32_t offset, int32_t count, NullFlags nulls, ColumnValues<T> vals)
    : arrayOffset(offset), positionCount(count) {
    checkValueBounds(offset, count, vals.size());
    if (!nulls.empty() && static_cast<int64_t>(nulls.size()) - offset < count) {
        throw OrvexException("isNull length is less than positionCount");
    }
    nullFlags = std::move(nulls);
    values = std::move(vals);
}

template <typename T>
ColumnArray<T> ColumnArray<T>::presentOnly(int32_t count, NullFlags nulls, ColumnValues<T> vals) {
    if (count < 0) {
        throw OrvexException("positionCount is negative");
    }
    if (nulls.size() < static_cast<size_t>(count)) {
        throw OrvexException("isNull length is less than positionCount");
    }
    ColumnArray array;
    array.arrayOffset = 0;
    array.positionCount = count;
    array.presentBefore.reserve(static_cast<size_t>(count) / 64 + 1);
    uint32_t present = 0;
    for (size_t r = 0; r < static_cast<size_t>(count); ++r) {
        if ((r & 63) == 0) {
            array.presentBefore.push_back(present);
        }
        present += nulls[r] == 0 ? 1 : 0;
    }
    // Never empty, so that an empty index always means the per-row layout.
    if (array.presentBefore.empty()) {
        array.presentBefore.push_back(0);
    }
    if (vals.size() != present) {
        throw OrvexException("values length does not match the rows that are not null");
    }
    array.nullFlags = std::move(nulls);
    array.values = std::move(vals);
    return array;
}

template <typename T>
size_t ColumnArray<T>::slotOf(int32_t position) const {
    const size_t r = static_cast<size_t>(position);
    size_t slot = presentBefore[r >> 6];
    for (size_t i = r & ~size_t{63}; i < r; ++i) {
        slot += nullFlags[i] == 0 ? 1 : 0;
    }
    return slot;
}

template <typename T>
std::vector<T> ColumnArray<T>::copyValues() const {
    if (isSparse()) {
        std::vector<T> rows(static_cast<size_t>(positionCount));
        size_t slot = 0;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (nullFlags[r] == 0) {
                rows[r] = values[slot++];
            }
        }
        return rows;
    }
    if constexpr (std::is_same<ColumnValues<T>, std::vector<T>>::value) {
        return values;
    } else {
        return std::vector<T>(values.begin(), values.end());
    }
}

template <typename T>
ColumnValues<T> storageCopy(const std::vector<T>& values) {
    if constexpr (std::is_same<ColumnValues<T>, std::vector<T>>::value) {
        return values;
    } else {
        return ColumnValues<T>(values.begin(), values.end());
    }
}

template <typename T>
std::vector<bool> ColumnArray<T>::isNulls() const {
    if (!nullFlags.empty()) {
        return std::vector<bool>(nullFlags.begin(), nullFlags.end());
    }
    return std::vector<bool>(static_cast<size_t>(positionCount), false);
}

template struct ColumnArray<bool>;
template struct ColumnArray<int32_t>;
template struct ColumnArray<int64_t>;
template struct ColumnArray<float>;
template struct ColumnArray<double>;
template struct ColumnArray<std::shared_ptr<Binary>>;

}  // namespace orvex

#define ORVEX_ARRAY_COLUMN_CONSTRUCTORS(Class, T)                                                \
    Class::Class(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags, \
                 const std::vector<T>& values)                                                   \
        : data_(arrayOffset, positionCount, orvex::flagBytes(nullFlags),                         \
                orvex::storageCopy(values)) {}

ORVEX_ARRAY_COLUMN_CONSTRUCTORS(BooleanColumn, bool)
ORVEX_ARRAY_COLUMN_CONSTRUCTORS(IntColumn, int32_t)
ORVEX_ARRAY_COLUMN_CONSTRUCTORS(FloatColumn, float)
ORVEX_ARRAY_COLUMN_CONSTRUCTORS(LongColumn, int64_t)
ORVEX_ARRAY_COLUMN_CONSTRUCTORS(DoubleColumn, double)
ORVEX_ARRAY_COLUMN_CONSTRUCTORS(BinaryColumn, std::shared_ptr<Binary>)

#undef ORVEX_ARRAY_COLUMN_CONSTRUCTORS

size_t BinaryColumn::retainedBytes() const {
    size_t bytes = data_.retainedBytes();
    for (const auto& cell : data_.values) {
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
