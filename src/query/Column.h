#ifndef ORVEX_RPC_COLUMN_H
#define ORVEX_RPC_COLUMN_H

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DataTypes.h"

// One-byte code of a TsBlock column body.
enum class ColumnEncoding : uint8_t {
    BYTE_ARRAY = 0,
    INT32_ARRAY = 1,
    INT64_ARRAY = 2,
    BINARY_ARRAY = 3,
    RUN_LENGTH = 4,
};

// The raw bytes of one TEXT, BLOB, STRING or OBJECT cell. Shared between a column and every
// caller that read the cell; never changed after construction.
class Binary {
public:
    Binary() = default;
    explicit Binary(std::vector<uint8_t> bytes) : values_(std::move(bytes)) {}

    const std::vector<uint8_t>& getValues() const { return values_; }
    // The bytes as they are; zero bytes stay inside the string.
    std::string getStringValue() const;

private:
    std::vector<uint8_t> values_;
};

// A result column: typed single-row and whole-column reads, null tests and a row count.
// Immutable once built, so any number of threads may read one column. Getters a class does
// not answer raise OrvexException "Unsupported operation: <getter>". Single-row getters do
// not check the position: callers keep it inside [0, getPositionCount()).
class Column {
public:
    Column() = default;
    virtual ~Column();

    virtual TSDataType::TSDataType getDataType() const = 0;
    virtual ColumnEncoding getEncoding() const = 0;

    virtual bool getBoolean(int32_t position) const;
    virtual int32_t getInt(int32_t position) const;
    virtual int64_t getLong(int32_t position) const;
    virtual float getFloat(int32_t position) const;
    virtual double getDouble(int32_t position) const;
    virtual std::shared_ptr<Binary> getBinary(int32_t position) const;

    virtual std::vector<bool> getBooleans() const;
    virtual std::vector<int32_t> getInts() const;
    virtual std::vector<int64_t> getLongs() const;
    virtual std::vector<float> getFloats() const;
    virtual std::vector<double> getDoubles() const;
    virtual std::vector<std::shared_ptr<Binary>> getBinaries() const;

    // The decoded values from row 0 (array offset applied), one element of the column's own
    // type per row, for readers that index them directly; null when the column keeps no
    // such array (booleans, binaries, run-length). Valid while the column lives.
    virtual const void* valuesData() const { return nullptr; }
    // One byte per row from row 0 (array offset applied), non-zero for a null row; null when
    // the column keeps no such flags (no row is null, or the column is run-length encoded).
    // Valid while the column lives.
    virtual const uint8_t* nullFlagsData() const { return nullptr; }
    // Heap bytes the column holds (values, flags, indexes and the cells of binary values),
    // which is what decoding a block costs beyond the block's own bytes.
    virtual size_t retainedBytes() const = 0;

    virtual bool mayHaveNull() const = 0;
    virtual bool isNull(int32_t position) const = 0;
    virtual std::vector<bool> isNulls() const = 0;
    virtual int32_t getPositionCount() const = 0;

    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
};

namespace orvex {

// Leaves elements it constructs without arguments uninitialised, so that a decoder can size
// a numeric column and then write every cell once instead of zeroing it first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Value storage of an array column: numeric cells in a vector that can be sized without
// being zeroed (whoever sizes it writes every cell); bool and Binary cells in a plain vector.
template <typename T>
using ColumnValues =
    typename std::conditional<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value,
                              std::vector<T, DefaultInitAllocator<T>>, std::vector<T>>::type;

// Null flags as the decoder produces them: one byte per row, non-zero for a null row. Empty
// when no row is null.
using NullFlags = std::vector<uint8_t>;

// Storage shared by the six array columns: values plus optional null flags, validated on
// construction. Two layouts:
//  - per row: values[arrayOffset + position] is the cell of every row, null rows holding
//    T(). Invariant: values.size() - arrayOffset >= positionCount, and nullFlags is empty or
//    has at least as many entries past arrayOffset;
//  - present only (sparse; arrayOffset 0, null flags given): values holds the cells of the
//    rows that are not null, in row order, and presentBefore[b] counts the present rows
//    before row 64 * b. A mostly null column then costs its flags, not a value per row.
template <typename T>
struct ColumnArray {
    ColumnArray(int32_t offset, int32_t count, NullFlags nulls, ColumnValues<T> vals);
    // The present-only layout. REQUIRES: nulls.size() >= count and vals.size() equals the
    // number of zero flags in the first count entries (checked).
    static ColumnArray presentOnly(int32_t count, NullFlags nulls, ColumnValues<T> vals);

    bool isNull(int32_t position) const {
        return !nullFlags.empty() && nullFlags[static_cast<size_t>(arrayOffset) + position] != 0;
    }
    T at(int32_t position) const {
        if (!presentBefore.empty()) {
            return isNull(position) ? T() : values[slotOf(position)];
        }
        return values[static_cast<size_t>(arrayOffset) + position];
    }
    bool isSparse() const { return !presentBefore.empty(); }
    std::vector<bool> isNulls() const;
    // The stored values as a whole, offset not applied; the sparse layout is expanded to one
    // value per row, null rows holding T().
    std::vector<T> copyValues() const;
    // The per-row values from the offset; null for the sparse layout and for booleans.
    const void* perRowData() const {
        if constexpr (std::is_same<T, bool>::value) {
            return nullptr;
        } else {
            return isSparse() ? nullptr : values.data() + arrayOffset;
        }
    }
    const uint8_t* nullData() const {
        return nullFlags.empty() ? nullptr : nullFlags.data() + arrayOffset;
    }
    size_t retainedBytes() const {
        size_t valueBytes = values.capacity() * sizeof(T);
        if constexpr (std::is_same<T, bool>::value) {
            valueBytes = (values.capacity() + 7) / 8;  // packed bits
        }
        return valueBytes + nullFlags.capacity() + presentBefore.capacity() * sizeof(uint32_t);
    }

    int32_t arrayOffset;
    int32_t positionCount;
    NullFlags nullFlags;
    ColumnValues<T> values;
    std::vector<uint32_t> presentBefore;

private:
    ColumnArray() = default;
    // Index in values of present row `position` of the sparse layout.
    size_t slotOf(int32_t position) const;
};

}  // namespace orvex

// The constructors copy their vector arguments; the forms taking a built orvex::ColumnArray
// take it over, which is what the decoders use so that a decoded column is never copied.
class BooleanColumn : public Column {
public:
    BooleanColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
                  const std::vector<bool>& values);
    explicit BooleanColumn(orvex::ColumnArray<bool>&& data) : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::BOOLEAN; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::BYTE_ARRAY; }
    bool getBoolean(int32_t position) const override { return data_.at(position); }
    std::vector<bool> getBooleans() const override { return data_.copyValues(); }
    const uint8_t* nullFlagsData() const override { return data_.nullData(); }
    size_t retainedBytes() const override { return data_.retainedBytes(); }
    bool mayHaveNull() const override { return !data_.nullFlags.empty(); }
    bool isNull(int32_t position) const override { return data_.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    orvex::ColumnArray<bool> data_;
};

class IntColumn : public Column {
public:
    IntColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
              const std::vector<int32_t>& values);
    explicit IntColumn(orvex::ColumnArray<int32_t>&& data) : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::INT32; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::INT32_ARRAY; }
    int32_t getInt(int32_t position) const override { return data_.at(position); }
    int64_t getLong(int32_t position) const override { return data_.at(position); }
    float getFloat(int32_t position) const override {
        return static_cast<float>(data_.at(position));
    }
    double getDouble(int32_t position) const override { return data_.at(position); }
    std::vector<int32_t> getInts() const override { return data_.copyValues(); }
    const void* valuesData() const override { return data_.perRowData(); }
    const uint8_t* nullFlagsData() const override { return data_.nullData(); }
    size_t retainedBytes() const override { return data_.retainedBytes(); }
    bool mayHaveNull() const override { return !data_.nullFlags.empty(); }
    bool isNull(int32_t position) const override { return data_.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    orvex::ColumnArray<int32_t> data_;
};

class FloatColumn : public Column {
public:
    FloatColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
                const std::vector<float>& values);
    explicit FloatColumn(orvex::ColumnArray<float>&& data) : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::FLOAT; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::INT32_ARRAY; }
    float getFloat(int32_t position) const override { return data_.at(position); }
    double getDouble(int32_t position) const override { return data_.at(position); }
    std::vector<float> getFloats() const override { return data_.copyValues(); }
    const void* valuesData() const override { return data_.perRowData(); }
    const uint8_t* nullFlagsData() const override { return data_.nullData(); }
    size_t retainedBytes() const override { return data_.retainedBytes(); }
    bool mayHaveNull() const override { return !data_.nullFlags.empty(); }
    bool isNull(int32_t position) const override { return data_.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    orvex::ColumnArray<float> data_;
};

class LongColumn : public Column {
public:
    LongColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
               const std::vector<int64_t>& values);
    explicit LongColumn(orvex::ColumnArray<int64_t>&& data) : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::INT64; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::INT64_ARRAY; }
    int64_t getLong(int32_t position) const override { return data_.at(position); }
    double getDouble(int32_t position) const override {
        return static_cast<double>(data_.at(position));
    }
    std::vector<int64_t> getLongs() const override { return data_.copyValues(); }
    const void* valuesData() const override { return data_.perRowData(); }
    const uint8_t* nullFlagsData() const override { return data_.nullData(); }
    size_t retainedBytes() const override { return data_.retainedBytes(); }
    bool mayHaveNull() const override { return !data_.nullFlags.empty(); }
    bool isNull(int32_t position) const override { return data_.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    orvex::ColumnArray<int64_t> data_;
};

class DoubleColumn : public Column {
public:
    DoubleColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
                 const std::vector<double>& values);
    explicit DoubleColumn(orvex::ColumnArray<double>&& data) : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::DOUBLE; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::INT64_ARRAY; }
    double getDouble(int32_t position) const override { return data_.at(position); }
    std::vector<double> getDoubles() const override { return data_.copyValues(); }
    const void* valuesData() const override { return data_.perRowData(); }
    const uint8_t* nullFlagsData() const override { return data_.nullData(); }
    size_t retainedBytes() const override { return data_.retainedBytes(); }
    bool mayHaveNull() const override { return !data_.nullFlags.empty(); }
    bool isNull(int32_t position) const override { return data_.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    orvex::ColumnArray<double> data_;
};

class BinaryColumn : public Column {
public:
    BinaryColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
                 const std::vector<std::shared_ptr<Binary>>& values);
    explicit BinaryColumn(orvex::ColumnArray<std::shared_ptr<Binary>>&& data)
        : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::TEXT; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::BINARY_ARRAY; }
    std::shared_ptr<Binary> getBinary(int32_t position) const override {
        return data_.at(position);
    }
    std::vector<std::shared_ptr<Binary>> getBinaries() const override { return data_.copyValues(); }
    const uint8_t* nullFlagsData() const override { return data_.nullData(); }
    // Counts each cell's bytes once per pointer to it; the decoders give every cell its own.
    size_t retainedBytes() const override;
    bool mayHaveNull() const override { return !data_.nullFlags.empty(); }
    bool isNull(int32_t position) const override { return data_.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    orvex::ColumnArray<std::shared_ptr<Binary>> data_;
};

// Row times of a block; never null.
class TimeColumn : public Column {
public:
    TimeColumn(int32_t offset, int32_t count, const std::vector<int64_t>& times);
    TimeColumn(int32_t offset, int32_t count, std::vector<int64_t>&& times);

    TSDataType::TSDataType getDataType() const override { return TSDataType::INT64; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::INT64_ARRAY; }
    int64_t getLong(int32_t position) const override {
        return values_[static_cast<size_t>(arrayOffset_) + position];
    }
    std::vector<int64_t> getLongs() const override { return values_; }
    const void* valuesData() const override { return values_.data() + arrayOffset_; }
    size_t retainedBytes() const override { return values_.capacity() * sizeof(int64_t); }
    bool mayHaveNull() const override { return false; }
    bool isNull(int32_t) const override { return false; }
    std::vector<bool> isNulls() const override { return {}; }
    int32_t getPositionCount() const override { return positionCount_; }

    const std::vector<int64_t>& getTimes() const { return values_; }
    int64_t getStartTime() const { return getLong(0); }
    // Needs at least one row.
    int64_t getEndTime() const { return getLong(positionCount_ - 1); }

private:
    int32_t arrayOffset_;
    int32_t positionCount_;
    std::vector<int64_t> values_;
};

// One inner row standing for positionCount rows. Whole-column getters expand that row on
// demand; nothing else ever materialises positionCount entries.
class RunLengthEncodedColumn : public Column {
public:
    RunLengthEncodedColumn(std::shared_ptr<Column> inner, int32_t count);

    TSDataType::TSDataType getDataType() const override { return value_->getDataType(); }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::RUN_LENGTH; }

    bool getBoolean(int32_t) const override { return value_->getBoolean(0); }
    int32_t getInt(int32_t) const override { return value_->getInt(0); }
    int64_t getLong(int32_t) const override { return value_->getLong(0); }
    float getFloat(int32_t) const override { return value_->getFloat(0); }
    double getDouble(int32_t) const override { return value_->getDouble(0); }
    std::shared_ptr<Binary> getBinary(int32_t) const override { return value_->getBinary(0); }

    std::vector<bool> getBooleans() const override;
    std::vector<int32_t> getInts() const override;
    std::vector<int64_t> getLongs() const override;
    std::vector<float> getFloats() const override;
    std::vector<double> getDoubles() const override;
    std::vector<std::shared_ptr<Binary>> getBinaries() const override;

    size_t retainedBytes() const override { return value_->retainedBytes(); }
    bool mayHaveNull() const override { return value_->mayHaveNull(); }
    bool isNull(int32_t) const override { return value_->isNull(0); }
    std::vector<bool> isNulls() const override;
    int32_t getPositionCount() const override { return positionCount_; }

    std::shared_ptr<Column> getValue() const { return value_; }

private:
    std::shared_ptr<Column> value_;
    int32_t positionCount_;
};

#endif  // ORVEX_RPC_COLUMN_H
