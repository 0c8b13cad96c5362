#include "query/ColumnDecoder.h"

#include <algorithm>
#include <string>

#include "Exceptions.h"
#include "model/ByteOrder.h"

namespace {

uint64_t remaining(const BlockReader& buffer) { return buffer.remaining(); }

const char* readPointer(const BlockReader& buffer) { return buffer.current(); }

[[noreturn]] void throwExceedsRemaining(const char* what, uint64_t need, uint64_t left) {
    throw OrvexException(std::string(what) + " (need=" + std::to_string(need) +
                         ", remaining=" + std::to_string(left) + ")");
}

// Rows with a value: every row when there are no null flags.
int64_t nonNullCount(const orvex::NullFlags& nullFlags, int32_t positionCount) {
    if (nullFlags.empty()) {
        return positionCount;
    }
    return static_cast<int64_t>(std::count(nullFlags.begin(), nullFlags.end(), uint8_t{0}));
}

// A column with null rows keeps a value slot for every row, which the fast row readers
// index directly, only while those slots cost at most this many times the bytes the column
// took on the wire; a mostly null column keeps its present values only. Either way a
// column's decoded size stays within that many times its bytes.
constexpr uint64_t kPerRowSlotsPerWireByte = 16;

// Reads one fixed-width value per non-null row. The total width is checked against the
// remaining bytes before any vector is sized, so values are paid for by value bytes, or by
// bitmap bits already read. Vectors are sized without zeroing: every cell is written once.
template <typename Out, size_t Width, typename Load>
orvex::ColumnArray<Out> readFixedWidthColumn(BlockReader& buffer, int32_t positionCount,
                                             const char* check, Load load) {
    static_assert(sizeof(Out) == Width, "values are stored in their wire width");
    const uint64_t start = buffer.position();
    orvex::NullFlags nullFlags = deserializeNullIndicators(buffer, positionCount);
    const int64_t present = nonNullCount(nullFlags, positionCount);
    const uint64_t need = static_cast<uint64_t>(present) * Width;
    const uint64_t left = remaining(buffer);
    if (need > left) {
        throwExceedsRemaining(check, need, left);
    }
    const char* src = readPointer(buffer);
    buffer.skip(need);
    if (nullFlags.empty()) {
        // The bulk of a column: one vectorised swap of all its values.
        orvex::ColumnValues<Out> values(static_cast<size_t>(positionCount));
        char* out = reinterpret_cast<char*>(values.data());
        if (Width == 8) {
            orvex::storeBigEndian64Block(out, src, values.size());
        } else {
            orvex::storeBigEndian32Block(out, src, values.size());
        }
        return orvex::ColumnArray<Out>(0, positionCount, {}, std::move(values));
    }
    const uint64_t wireBytes = buffer.position() - start;
    const uint64_t perRowBytes = static_cast<uint64_t>(positionCount) * (Width + 1);
    if (perRowBytes <= kPerRowSlotsPerWireByte * wireBytes) {
        orvex::ColumnValues<Out> values(static_cast<size_t>(positionCount));
        for (size_t i = 0, n = values.size(); i < n; ++i) {
            if (nullFlags[i] != 0) {
                values[i] = Out();
            } else {
                values[i] = load(src);
                src += Width;
            }
        }
        return orvex::ColumnArray<Out>(0, positionCount, std::move(nullFlags), std::move(values));
    }
    orvex::ColumnValues<Out> values(static_cast<size_t>(present));
    for (auto& value : values) {
        value = load(src);
        src += Width;
    }
    return orvex::ColumnArray<Out>::presentOnly(positionCount, std::move(nullFlags),
                                                std::move(values));
}

int32_t loadInt32(const char* p) { return static_cast<int32_t>(orvex::loadBigEndian32(p)); }
float loadFloat(const char* p) { return orvex::floatFromBits(orvex::loadBigEndian32(p)); }
int64_t loadInt64(const char* p) { return static_cast<int64_t>(orvex::loadBigEndian64(p)); }
double loadDouble(const char* p) { return orvex::doubleFromBits(orvex::loadBigEndian64(p)); }

// The registry, built before any caller can decode and only read afterwards.
const std::map<ColumnEncoding, std::shared_ptr<ColumnDecoder>> encodingToDecoder = {
    {ColumnEncoding::BYTE_ARRAY, std::make_shared<ByteArrayColumnDecoder>()},
    {ColumnEncoding::INT32_ARRAY, std::make_shared<Int32ArrayColumnDecoder>()},
    {ColumnEncoding::INT64_ARRAY, std::make_shared<Int64ArrayColumnDecoder>()},
    {ColumnEncoding::BINARY_ARRAY, std::make_shared<BinaryArrayColumnDecoder>()},
    {ColumnEncoding::RUN_LENGTH, std::make_shared<RunLengthColumnDecoder>()},
};

}  // namespace

ColumnDecoder::~ColumnDecoder() = default;

std::shared_ptr<ColumnDecoder> getColumnDecoder(ColumnEncoding encoding) {
    auto it = encodingToDecoder.find(encoding);
    if (it == encodingToDecoder.end()) {
        throw OrvexException("Unsupported column encoding");
    }
    return it->second;
}

namespace {

// Unpacks `count` bits, most significant first, into one element per bit; the bounds are
// the caller's.
template <typename Flags>
Flags unpackBits(const unsigned char* src, int32_t count) {
    Flags flags(static_cast<size_t>(count));
    for (size_t i = 0, n = flags.size(); i < n; ++i) {
        flags[i] = (src[i >> 3] >> (7 - (i & 7))) & 1;
    }
    return flags;
}

// Checks a bit array of `count` bits against the remaining bytes, consumes it and returns
// where it starts.
const unsigned char* takeBitArray(BlockReader& buffer, int32_t count) {
    if (count < 0) {
        throw OrvexException("deserializeBooleanArray: negative count");
    }
    const uint64_t bytes = (static_cast<uint64_t>(count) + 7) / 8;
    const uint64_t left = remaining(buffer);
    if (bytes > left) {
        throwExceedsRemaining("deserializeBooleanArray: bit array exceeds remaining bytes", bytes,
                              left);
    }
    const auto* src = reinterpret_cast<const unsigned char*>(readPointer(buffer));
    buffer.skip(bytes);
    return src;
}

}  // namespace

std::vector<bool> deserializeBooleanArray(BlockReader& buffer, int32_t count) {
    return unpackBits<std::vector<bool>>(takeBitArray(buffer, count), count);
}

orvex::NullFlags deserializeNullIndicators(BlockReader& buffer, int32_t positionCount) {
    const char mayHaveNull = buffer.getChar();
    if (mayHaveNull == 0) {
        return {};
    }
    return unpackBits<orvex::NullFlags>(takeBitArray(buffer, positionCount), positionCount);
}

std::unique_ptr<Column> BaseColumnDecoder::readColumn(BlockReader&, TSDataType::TSDataType,
                                                      int32_t) const {
    return nullptr;
}

std::unique_ptr<Column> ByteArrayColumnDecoder::readColumn(BlockReader& buffer,
                                                           TSDataType::TSDataType dataType,
                                                           int32_t positionCount) const {
    if (dataType != TSDataType::BOOLEAN) {
        throw OrvexException("Invalid data type for ByteArrayColumnDecoder");
    }
    orvex::NullFlags nullFlags = deserializeNullIndicators(buffer, positionCount);
    std::vector<bool> values = deserializeBooleanArray(buffer, positionCount);
    return std::make_unique<BooleanColumn>(
        orvex::ColumnArray<bool>(0, positionCount, std::move(nullFlags), std::move(values)));
}

std::unique_ptr<Column> Int32ArrayColumnDecoder::readColumn(BlockReader& buffer,
                                                            TSDataType::TSDataType dataType,
                                                            int32_t positionCount) const {
    static const char* const kCheck = "Int32ArrayColumnDecoder: values exceed remaining bytes";
    switch (dataType) {
        case TSDataType::INT32:
        case TSDataType::DATE:
            return std::make_unique<IntColumn>(
                readFixedWidthColumn<int32_t, 4>(buffer, positionCount, kCheck, loadInt32));
        case TSDataType::FLOAT:
            return std::make_unique<FloatColumn>(
                readFixedWidthColumn<float, 4>(buffer, positionCount, kCheck, loadFloat));
        default:
            throw OrvexException("Invalid data type for Int32ArrayColumnDecoder");
    }
}

std::unique_ptr<Column> Int64ArrayColumnDecoder::readColumn(BlockReader& buffer,
                                                            TSDataType::TSDataType dataType,
                                                            int32_t positionCount) const {
    static const char* const kCheck = "Int64ArrayColumnDecoder: values exceed remaining bytes";
    switch (dataType) {
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP:
            return std::make_unique<LongColumn>(
                readFixedWidthColumn<int64_t, 8>(buffer, positionCount, kCheck, loadInt64));
        case TSDataType::DOUBLE:
            return std::make_unique<DoubleColumn>(
                readFixedWidthColumn<double, 8>(buffer, positionCount, kCheck, loadDouble));
        default:
            throw OrvexException("Invalid data type for Int64ArrayColumnDecoder");
    }
}

std::unique_ptr<Column> BinaryArrayColumnDecoder::readColumn(BlockReader& buffer,
                                                             TSDataType::TSDataType dataType,
                                                             int32_t positionCount) const {
    switch (dataType) {
        case TSDataType::TEXT:
        case TSDataType::BLOB:
        case TSDataType::STRING:
        case TSDataType::OBJECT:
            break;
        default:
            throw OrvexException("Invalid data type for BinaryArrayColumnDecoder");
    }
    orvex::NullFlags nullFlags = deserializeNullIndicators(buffer, positionCount);

    // Every present cell costs at least its 4-byte length, which bounds the cell count
    // before anything is sized by it.
    const int64_t present = nonNullCount(nullFlags, positionCount);
    const uint64_t left = remaining(buffer);
    if (static_cast<uint64_t>(present) * 4 > left) {
        throwExceedsRemaining("BinaryArrayColumnDecoder: lengths exceed remaining bytes",
                              static_cast<uint64_t>(present) * 4, left);
    }

    // All Binary objects of the column live in one array and each cell pointer aliases its
    // element, so a cell costs one allocation (its bytes) and an empty cell none. A caller
    // holding one cell keeps the column's array alive. Null rows hold nothing: only present
    // cells are kept, found through the null flags.
    std::shared_ptr<Binary[]> cells;
    if (present > 0) {
        cells.reset(new Binary[static_cast<size_t>(present)]);
    }
    orvex::ColumnValues<std::shared_ptr<Binary>> values(static_cast<size_t>(present));
    for (size_t next = 0; next < values.size(); ++next) {
        const int32_t length = buffer.getInt();
        if (length < 0) {
            throw OrvexException("BinaryArrayColumnDecoder: negative TEXT length");
        }
        const uint64_t available = remaining(buffer);
        if (static_cast<uint64_t>(length) > available) {
            throwExceedsRemaining("BinaryArrayColumnDecoder: TEXT length exceeds remaining bytes",
                                  static_cast<uint64_t>(length), available);
        }
        const auto* src = reinterpret_cast<const uint8_t*>(readPointer(buffer));
        cells[next] = Binary(std::vector<uint8_t>(src, src + length));
        values[next] = std::shared_ptr<Binary>(cells, &cells[next]);
        buffer.skip(static_cast<uint64_t>(length));
    }
    if (nullFlags.empty()) {
        return std::make_unique<BinaryColumn>(
            orvex::ColumnArray<std::shared_ptr<Binary>>(0, positionCount, {}, std::move(values)));
    }
    return std::make_unique<BinaryColumn>(orvex::ColumnArray<std::shared_ptr<Binary>>::presentOnly(
        positionCount, std::move(nullFlags), std::move(values)));
}

std::unique_ptr<Column> RunLengthColumnDecoder::readColumn(BlockReader& buffer,
                                                           TSDataType::TSDataType dataType,
                                                           int32_t positionCount) const {
    return readAtDepth(buffer, dataType, positionCount, 1);
}

std::unique_ptr<Column> RunLengthColumnDecoder::readAtDepth(BlockReader& buffer,
                                                            TSDataType::TSDataType dataType,
                                                            int32_t positionCount,
                                                            int depth) const {
    const auto innerEncoding = static_cast<ColumnEncoding>(buffer.getChar());
    std::unique_ptr<Column> inner;
    if (innerEncoding == ColumnEncoding::RUN_LENGTH) {
        if (depth >= kMaxRunLengthDepth) {
            throw OrvexException("RunLengthColumnDecoder: run-length nesting deeper than " +
                                 std::to_string(kMaxRunLengthDepth) + " levels");
        }
        inner = readAtDepth(buffer, dataType, 1, depth + 1);
    } else {
        inner = getColumnDecoder(innerEncoding)->readColumn(buffer, dataType, 1);
    }
    if (!inner) {
        throw OrvexException("Failed to read inner column");
    }
    return std::make_unique<RunLengthEncodedColumn>(std::shared_ptr<Column>(std::move(inner)),
                                                    positionCount);
}
