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

// The null indicators of a body, left where they are: the bitmap, or null when the flag byte
// is 0.
const uint8_t* takeNullIndicators(BlockReader& buffer, int32_t positionCount) {
    const char mayHaveNull = buffer.getChar();
    if (mayHaveNull == 0) {
        return nullptr;
    }
    return takeBitArray(buffer, positionCount);
}

}  // namespace

std::vector<bool> deserializeBooleanArray(BlockReader& buffer, int32_t count) {
    return unpackBits<std::vector<bool>>(takeBitArray(buffer, count), count);
}

orvex::NullFlags deserializeNullIndicators(BlockReader& buffer, int32_t positionCount) {
    const uint8_t* nullBits = takeNullIndicators(buffer, positionCount);
    if (nullBits == nullptr) {
        return {};
    }
    return unpackBits<orvex::NullFlags>(nullBits, positionCount);
}

std::unique_ptr<Column> BaseColumnDecoder::readColumn(BlockReader&, TSDataType::TSDataType,
                                                      int32_t) const {
    return nullptr;
}

namespace {

// The rows of a body whose null indicators were just read: with a null row, only the rows
// that are not null have a slot (the order the block stores their values in), indexed by
// one count per bitmap byte, four bytes for each byte received. `present` is the number of
// rows that are not null.
orvex::ArrayCells presentOnlyRows(const BlockReader& buffer, const uint8_t* nullBits,
                                  int32_t positionCount, int64_t& present) {
    orvex::ArrayCells data;
    data.positionCount = positionCount;
    data.storedValues = positionCount;
    data.owner = buffer.owner();
    present = positionCount;
    if (nullBits == nullptr) {
        return data;
    }
    data.cells.nullBits = nullBits;
    data.storedFlags = positionCount;
    const size_t bytes = (static_cast<size_t>(positionCount) + 7) / 8;
    if (bytes == 0) {
        return data;
    }
    const auto& presentAhead = orvex::wire_detail::kPresentAhead.entries;
    data.presentBefore.resize(bytes);
    uint32_t count = 0;
    for (size_t b = 0; b + 1 < bytes; ++b) {
        data.presentBefore[b] = count;
        count += presentAhead[nullBits[b]][8];
    }
    data.presentBefore[bytes - 1] = count;
    // Bits of the last byte beyond the last row are ignored.
    const size_t tail = static_cast<size_t>(positionCount) - 8 * (bytes - 1);
    count += presentAhead[nullBits[bytes - 1]][tail];
    present = count;
    if (present == positionCount) {
        // Flags without a null row: every row has its slot, and the index is not needed.
        data.presentBefore = {};
    } else {
        data.cells.presentBefore = data.presentBefore.data();
    }
    return data;
}

// One fixed-width value per row that is not null, left in the block. Their total width is
// checked against the remaining bytes; what the column holds beyond them is its row index.
template <typename T>
std::unique_ptr<Column> readFixedWidthColumn(BlockReader& buffer, int32_t positionCount,
                                             const char* check) {
    const uint8_t* nullBits = takeNullIndicators(buffer, positionCount);
    int64_t present = 0;
    orvex::ArrayCells data = presentOnlyRows(buffer, nullBits, positionCount, present);
    const uint64_t need = static_cast<uint64_t>(present) * sizeof(T);
    const uint64_t left = remaining(buffer);
    if (need > left) {
        throwExceedsRemaining(check, need, left);
    }
    data.cells.values = readPointer(buffer);
    buffer.skip(need);
    return std::make_unique<PrimitiveColumn<T>>(std::move(data));
}

}  // namespace

std::unique_ptr<Column> ByteArrayColumnDecoder::readColumn(BlockReader& buffer,
                                                           TSDataType::TSDataType dataType,
                                                           int32_t positionCount) const {
    if (dataType != TSDataType::BOOLEAN) {
        throw OrvexException("Invalid data type for ByteArrayColumnDecoder");
    }
    // A value bit for every row, null rows included: every row keeps its slot.
    orvex::ArrayCells data;
    data.positionCount = positionCount;
    data.storedValues = positionCount;
    data.owner = buffer.owner();
    data.cells.nullBits = takeNullIndicators(buffer, positionCount);
    data.storedFlags = data.hasNullFlags() ? positionCount : 0;
    data.cells.values = reinterpret_cast<const char*>(takeBitArray(buffer, positionCount));
    return std::make_unique<BooleanColumn>(std::move(data));
}

std::unique_ptr<Column> Int32ArrayColumnDecoder::readColumn(BlockReader& buffer,
                                                            TSDataType::TSDataType dataType,
                                                            int32_t positionCount) const {
    static const char* const kCheck = "Int32ArrayColumnDecoder: values exceed remaining bytes";
    switch (dataType) {
        case TSDataType::INT32:
        case TSDataType::DATE:
            return readFixedWidthColumn<int32_t>(buffer, positionCount, kCheck);
        case TSDataType::FLOAT:
            return readFixedWidthColumn<float>(buffer, positionCount, kCheck);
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
            return readFixedWidthColumn<int64_t>(buffer, positionCount, kCheck);
        case TSDataType::DOUBLE:
            return readFixedWidthColumn<double>(buffer, positionCount, kCheck);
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
    const uint8_t* nullBits = takeNullIndicators(buffer, positionCount);
    int64_t present = 0;
    orvex::ArrayCells data = presentOnlyRows(buffer, nullBits, positionCount, present);

    // Every present cell costs at least its 4-byte length, which bounds the cell count
    // before anything is sized by it.
    const uint64_t left = remaining(buffer);
    if (static_cast<uint64_t>(present) * 4 > left) {
        throwExceedsRemaining("BinaryArrayColumnDecoder: lengths exceed remaining bytes",
                              static_cast<uint64_t>(present) * 4, left);
    }

    // The cells stay in the block: the column keeps where each one starts, no more than the
    // 4 bytes its length took.
    const uint64_t start = buffer.position();
    data.cells.values = readPointer(buffer);
    std::vector<uint32_t> cellOffsets(static_cast<size_t>(present));
    for (uint32_t& offset : cellOffsets) {
        offset = static_cast<uint32_t>(buffer.position() - start);
        const int32_t length = buffer.getInt();
        if (length < 0) {
            throw OrvexException("BinaryArrayColumnDecoder: negative TEXT length");
        }
        const uint64_t available = remaining(buffer);
        if (static_cast<uint64_t>(length) > available) {
            throwExceedsRemaining("BinaryArrayColumnDecoder: TEXT length exceeds remaining bytes",
                                  static_cast<uint64_t>(length), available);
        }
        buffer.skip(static_cast<uint64_t>(length));
    }
    return std::make_unique<BinaryColumn>(std::move(data), std::move(cellOffsets));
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
