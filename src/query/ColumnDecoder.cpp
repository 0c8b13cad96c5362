#include "query/ColumnDecoder.h"

#include <algorithm>
#include <string>

#include "Exceptions.h"
#include "model/ByteOrder.h"

namespace {

// Bytes left to read; a position past the end (never produced by the reads) counts as none.
uint64_t remaining(const MyStringBuffer& buffer) {
    return buffer.position < buffer.str.size() ? buffer.str.size() - buffer.position : 0;
}

const char* readPointer(const MyStringBuffer& buffer) {
    return buffer.str.data() + buffer.position;
}

[[noreturn]] void throwExceedsRemaining(const char* what, uint64_t need, uint64_t left) {
    throw OrvexException(std::string(what) + " (need=" + std::to_string(need) +
                         ", remaining=" + std::to_string(left) + ")");
}

// Rows with a value: every row when there are no null flags.
int64_t nonNullCount(const std::vector<bool>& nullFlags, int32_t positionCount) {
    if (nullFlags.empty()) {
        return positionCount;
    }
    return static_cast<int64_t>(std::count(nullFlags.begin(), nullFlags.end(), false));
}

// Reads one fixed-width value per non-null row. Null rows hold Out's zero and take no
// bytes. The total width is checked against the remaining bytes before the vector is
// sized: the vector's size is then paid for by value bytes, or by bitmap bits already read.
// The vector is sized without zeroing, so every cell is written exactly once below.
template <typename Out, size_t Width, typename Load>
orvex::ColumnValues<Out> readFixedWidthValues(MyStringBuffer& buffer,
                                              const std::vector<bool>& nullFlags,
                                              int32_t positionCount, const char* check, Load load) {
    static_assert(sizeof(Out) == Width, "values are stored in their wire width");
    const int64_t present = nonNullCount(nullFlags, positionCount);
    const uint64_t need = static_cast<uint64_t>(present) * Width;
    const uint64_t left = remaining(buffer);
    if (need > left) {
        throwExceedsRemaining(check, need, left);
    }
    orvex::ColumnValues<Out> values(static_cast<size_t>(positionCount));
    const char* src = readPointer(buffer);
    if (nullFlags.empty()) {
        // The bulk of a column: one vectorised swap of all its values.
        char* out = reinterpret_cast<char*>(values.data());
        if (Width == 8) {
            orvex::storeBigEndian64Block(out, src, values.size());
        } else {
            orvex::storeBigEndian32Block(out, src, values.size());
        }
    } else {
        for (size_t i = 0, n = values.size(); i < n; ++i) {
            if (nullFlags[i]) {
                values[i] = Out();
            } else {
                values[i] = load(src);
                src += Width;
            }
        }
    }
    buffer.position += need;
    return values;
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

std::vector<bool> deserializeBooleanArray(MyStringBuffer& buffer, int32_t count) {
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
    std::vector<bool> flags(static_cast<size_t>(count));
    for (size_t i = 0, n = flags.size(); i < n; ++i) {
        flags[i] = (src[i >> 3] >> (7 - (i & 7))) & 1;
    }
    buffer.position += bytes;
    return flags;
}

std::vector<bool> deserializeNullIndicators(MyStringBuffer& buffer, int32_t positionCount) {
    const char mayHaveNull = buffer.getChar();
    if (mayHaveNull == 0) {
        return {};
    }
    return deserializeBooleanArray(buffer, positionCount);
}

std::unique_ptr<Column> BaseColumnDecoder::readColumn(MyStringBuffer&, TSDataType::TSDataType,
                                                      int32_t) const {
    return nullptr;
}

std::unique_ptr<Column> ByteArrayColumnDecoder::readColumn(MyStringBuffer& buffer,
                                                           TSDataType::TSDataType dataType,
                                                           int32_t positionCount) const {
    if (dataType != TSDataType::BOOLEAN) {
        throw OrvexException("Invalid data type for ByteArrayColumnDecoder");
    }
    std::vector<bool> nullFlags = deserializeNullIndicators(buffer, positionCount);
    std::vector<bool> values = deserializeBooleanArray(buffer, positionCount);
    return std::make_unique<BooleanColumn>(0, positionCount, std::move(nullFlags),
                                           std::move(values));
}

std::unique_ptr<Column> Int32ArrayColumnDecoder::readColumn(MyStringBuffer& buffer,
                                                            TSDataType::TSDataType dataType,
                                                            int32_t positionCount) const {
    static const char* const kCheck = "Int32ArrayColumnDecoder: values exceed remaining bytes";
    std::vector<bool> nullFlags = deserializeNullIndicators(buffer, positionCount);
    switch (dataType) {
        case TSDataType::INT32:
        case TSDataType::DATE: {
            auto values = readFixedWidthValues<int32_t, 4>(buffer, nullFlags, positionCount, kCheck,
                                                           loadInt32);
            return std::make_unique<IntColumn>(0, positionCount, std::move(nullFlags),
                                               std::move(values));
        }
        case TSDataType::FLOAT: {
            auto values =
                readFixedWidthValues<float, 4>(buffer, nullFlags, positionCount, kCheck, loadFloat);
            return std::make_unique<FloatColumn>(0, positionCount, std::move(nullFlags),
                                                 std::move(values));
        }
        default:
            throw OrvexException("Invalid data type for Int32ArrayColumnDecoder");
    }
}

std::unique_ptr<Column> Int64ArrayColumnDecoder::readColumn(MyStringBuffer& buffer,
                                                            TSDataType::TSDataType dataType,
                                                            int32_t positionCount) const {
    static const char* const kCheck = "Int64ArrayColumnDecoder: values exceed remaining bytes";
    std::vector<bool> nullFlags = deserializeNullIndicators(buffer, positionCount);
    switch (dataType) {
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP: {
            auto values = readFixedWidthValues<int64_t, 8>(buffer, nullFlags, positionCount, kCheck,
                                                           loadInt64);
            return std::make_unique<LongColumn>(0, positionCount, std::move(nullFlags),
                                                std::move(values));
        }
        case TSDataType::DOUBLE: {
            auto values = readFixedWidthValues<double, 8>(buffer, nullFlags, positionCount, kCheck,
                                                          loadDouble);
            return std::make_unique<DoubleColumn>(0, positionCount, std::move(nullFlags),
                                                  std::move(values));
        }
        default:
            throw OrvexException("Invalid data type for Int64ArrayColumnDecoder");
    }
}

std::unique_ptr<Column> BinaryArrayColumnDecoder::readColumn(MyStringBuffer& buffer,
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
    std::vector<bool> nullFlags = deserializeNullIndicators(buffer, positionCount);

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
    // holding one cell keeps the column's array alive.
    std::shared_ptr<Binary[]> cells;
    if (present > 0) {
        cells.reset(new Binary[static_cast<size_t>(present)]);
    }
    std::vector<std::shared_ptr<Binary>> values(static_cast<size_t>(positionCount));
    size_t next = 0;
    for (size_t r = 0, n = values.size(); r < n; ++r) {
        if (!nullFlags.empty() && nullFlags[r]) {
            continue;
        }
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
        values[r] = std::shared_ptr<Binary>(cells, &cells[next]);
        ++next;
        buffer.position += static_cast<uint64_t>(length);
    }
    return std::make_unique<BinaryColumn>(0, positionCount, std::move(nullFlags),
                                          std::move(values));
}

std::unique_ptr<Column> RunLengthColumnDecoder::readColumn(MyStringBuffer& buffer,
                                                           TSDataType::TSDataType dataType,
                                                           int32_t positionCount) const {
    return readAtDepth(buffer, dataType, positionCount, 1);
}

std::unique_ptr<Column> RunLengthColumnDecoder::readAtDepth(MyStringBuffer& buffer,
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
