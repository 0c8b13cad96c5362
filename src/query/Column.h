#ifndef ORVEX_RPC_COLUMN_H
#define ORVEX_RPC_COLUMN_H

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DataTypes.h"
#include "Exceptions.h"
#include "WireCells.h"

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

// What a getter of Column raises where the class does not answer it: OrvexException
// "Unsupported operation: <getter>". Its own type lets a reader that knows the column's name
// add it to the message.
class UnsupportedColumnRead : public OrvexException {
public:
    explicit UnsupportedColumnRead(const std::string& message) : OrvexException(message) {}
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

    // The bytes of getBinary(position) as text (empty for an empty pointer), for columns
    // that can give them without building a Binary; fails as getBinary does.
    virtual std::string getBinaryText(int32_t position) const;
    // The cells of an INT32, FLOAT, INT64 or DOUBLE array column, read where they are; null
    // for every other column. Valid while the column lives.
    virtual const orvex::WireCells* fixedWidthCells() const { return nullptr; }
    // Heap bytes the column holds beyond the bytes it reads its cells from (indexes, and the
    // values and flags of a column built from vectors), which is what decoding a block costs
    // beyond the block's own bytes.
    virtual size_t retainedBytes() const = 0;

    virtual bool mayHaveNull() const = 0;
    virtual bool isNull(int32_t position) const = 0;
    virtual std::vector<bool> isNulls() const = 0;
    virtual int32_t getPositionCount() const = 0;

    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
};

namespace orvex {

// Null flags as deserializeNullIndicators returns them: one byte per row, non-zero for a null
// row. Empty when no row is null.
using NullFlags = std::vector<uint8_t>;

// The storage of an array column: where its cells are and what keeps them. A decoded column
// reads them in the block's bytes, held by `owner` (the reply's frame or a copy of the block):
// values big-endian in the present-only layout as the block carries them, null flags as the
// bitmap it carries, so decoding copies no cell. A column built from vectors encodes them the
// same way into bytes of its own (`ownBytes`): its stored vectors whole, and its rows from
// arrayOffset on, one slot per row.
struct ArrayCells {
    ArrayCells() = default;
    // Moves keep the buffers the cells point into; a copy would not.
    ArrayCells(ArrayCells&&) = default;
    ArrayCells& operator=(ArrayCells&&) = default;
    ArrayCells(const ArrayCells&) = delete;
    ArrayCells& operator=(const ArrayCells&) = delete;

    WireCells cells;  // row 0 is the column's first row
    int32_t arrayOffset = 0;
    int32_t positionCount = 0;
    // Entries of the whole-column reads: stored values, and null flags (0: no flags).
    int32_t storedValues = 0;
    int32_t storedFlags = 0;
    // A column built from vectors: its stored values and null flags whole, from the first
    // one. Null for a decoded column, whose whole-column reads go row by row.
    const char* storedValueBytes = nullptr;
    const uint8_t* storedNullBits = nullptr;
    std::vector<uint32_t> presentBefore;  // cells.presentBefore points into it, or nowhere
    std::vector<uint8_t> ownBytes;        // the cells of a column built from vectors
    std::shared_ptr<const void> owner;    // the bytes a decoded column's cells are in

    bool hasNullFlags() const { return cells.nullBits != nullptr; }
    // True when the column stores any null flag. A block's flag byte may announce a bitmap
    // for a column of no rows; that bitmap holds no flag, so such a column has no null.
    bool mayHaveNull() const { return storedFlags > 0; }
    // The stored flags as a whole, or positionCount false flags without any.
    std::vector<bool> isNulls() const;
    size_t retainedBytes() const {
        return presentBefore.capacity() * sizeof(uint32_t) + ownBytes.capacity();
    }
};

// The type a fixed-width column of T reports, and its encoding, which follows from the width:
// bits, 4 bytes or 8.
template <typename T>
constexpr TSDataType::TSDataType primitiveType() {
    if constexpr (std::is_same<T, bool>::value) return TSDataType::BOOLEAN;
    if constexpr (std::is_same<T, int32_t>::value) return TSDataType::INT32;
    if constexpr (std::is_same<T, float>::value) return TSDataType::FLOAT;
    if constexpr (std::is_same<T, int64_t>::value) return TSDataType::INT64;
    return TSDataType::DOUBLE;
}
template <typename T>
constexpr ColumnEncoding primitiveEncoding() {
    return std::is_same<T, bool>::value ? ColumnEncoding::BYTE_ARRAY
           : sizeof(T) == 4             ? ColumnEncoding::INT32_ARRAY
                                        : ColumnEncoding::INT64_ARRAY;
}

}  // namespace orvex

// An array column of fixed-width values: BooleanColumn, IntColumn (INT32 and DATE cells),
// FloatColumn, LongColumn (INT64 and TIMESTAMP cells) and DoubleColumn. Each answers the
// single-row getter of its own type and the widening ones (an int as long, float and double;
// a float and a long as double) and the whole-column getter of its own type; every other
// getter fails as Column's does.
template <typename T>
class PrimitiveColumn final : public Column {
    static constexpr bool kBool = std::is_same<T, bool>::value;
    static constexpr bool kInt = std::is_same<T, int32_t>::value;
    static constexpr bool kLong = std::is_same<T, int64_t>::value;
    static constexpr bool kFloat = std::is_same<T, float>::value;

public:
    // Copies the vectors (the checks of ArrayCells::fromVectors).
    PrimitiveColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
                    const std::vector<T>& values);
    // Takes over cells a decoder laid out.
    explicit PrimitiveColumn(orvex::ArrayCells&& data) : data_(std::move(data)) {}

    TSDataType::TSDataType getDataType() const override { return orvex::primitiveType<T>(); }
    ColumnEncoding getEncoding() const override { return orvex::primitiveEncoding<T>(); }

    bool getBoolean(int32_t position) const override {
        if constexpr (kBool) return at(position);
        return Column::getBoolean(position);
    }
    int32_t getInt(int32_t position) const override {
        if constexpr (kInt) return at(position);
        return Column::getInt(position);
    }
    int64_t getLong(int32_t position) const override {
        if constexpr (kInt || kLong) return at(position);
        return Column::getLong(position);
    }
    float getFloat(int32_t position) const override {
        if constexpr (kInt || kFloat) return static_cast<float>(at(position));
        return Column::getFloat(position);
    }
    double getDouble(int32_t position) const override {
        if constexpr (!kBool) return static_cast<double>(at(position));
        return Column::getDouble(position);
    }
    std::vector<bool> getBooleans() const override {
        if constexpr (kBool) return values();
        return Column::getBooleans();
    }
    std::vector<int32_t> getInts() const override {
        if constexpr (kInt) return values();
        return Column::getInts();
    }
    std::vector<int64_t> getLongs() const override {
        if constexpr (kLong) return values();
        return Column::getLongs();
    }
    std::vector<float> getFloats() const override {
        if constexpr (kFloat) return values();
        return Column::getFloats();
    }
    std::vector<double> getDoubles() const override {
        if constexpr (std::is_same<T, double>::value) return values();
        return Column::getDoubles();
    }

    const orvex::WireCells* fixedWidthCells() const override {
        return kBool ? nullptr : &data_.cells;
    }
    size_t retainedBytes() const override { return data_.retainedBytes(); }
    bool mayHaveNull() const override { return data_.mayHaveNull(); }
    bool isNull(int32_t position) const override { return data_.cells.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    T at(int32_t position) const { return data_.cells.valueOf<T>(position); }
    // The stored values as a whole, the offset not applied; null rows of a decoded column hold
    // T().
    std::vector<T> values() const;

    orvex::ArrayCells data_;
};

using BooleanColumn = PrimitiveColumn<bool>;
using IntColumn = PrimitiveColumn<int32_t>;
using FloatColumn = PrimitiveColumn<float>;
using LongColumn = PrimitiveColumn<int64_t>;
using DoubleColumn = PrimitiveColumn<double>;

extern template class PrimitiveColumn<bool>;
extern template class PrimitiveColumn<int32_t>;
extern template class PrimitiveColumn<float>;
extern template class PrimitiveColumn<int64_t>;
extern template class PrimitiveColumn<double>;

// TEXT, BLOB, STRING and OBJECT cells. A decoded column reads each cell in the block's bytes
// and builds its Binary when asked; one built from vectors hands out the Binary values it was
// given.
class BinaryColumn final : public Column {
public:
    BinaryColumn(int32_t arrayOffset, int32_t positionCount, const std::vector<bool>& nullFlags,
                 const std::vector<std::shared_ptr<Binary>>& values);
    // Cells a decoder laid out: slot s is the 4-byte length at data.cells.values +
    // cellOffsets[s], followed by the cell's bytes.
    BinaryColumn(orvex::ArrayCells&& data, std::vector<uint32_t>&& cellOffsets)
        : data_(std::move(data)), cellOffsets_(std::move(cellOffsets)), inBlock_(true) {}

    TSDataType::TSDataType getDataType() const override { return TSDataType::TEXT; }
    ColumnEncoding getEncoding() const override { return ColumnEncoding::BINARY_ARRAY; }
    std::shared_ptr<Binary> getBinary(int32_t position) const override;
    std::string getBinaryText(int32_t position) const override;
    std::vector<std::shared_ptr<Binary>> getBinaries() const override;
    // A column built from vectors counts each cell's bytes once per pointer to it.
    size_t retainedBytes() const override;
    bool mayHaveNull() const override { return data_.mayHaveNull(); }
    bool isNull(int32_t position) const override { return data_.cells.isNull(position); }
    std::vector<bool> isNulls() const override { return data_.isNulls(); }
    int32_t getPositionCount() const override { return data_.positionCount; }

private:
    // The bytes of a decoded cell. REQUIRES: the row is not null.
    const char* cellBytes(int32_t position, uint32_t& size) const;

    orvex::ArrayCells data_;
    std::vector<uint32_t> cellOffsets_;            // decoded: one per slot
    std::vector<std::shared_ptr<Binary>> values_;  // built from vectors: one per stored value
    bool inBlock_ = false;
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
    std::string getBinaryText(int32_t) const override { return value_->getBinaryText(0); }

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
