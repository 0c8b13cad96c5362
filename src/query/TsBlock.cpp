/*
 * Turns serialized result batches into TsBlocks. decode reads the header (value column count, one
 * type byte per column, row count, one encoding byte per column plus the time column), hands each
 * column body to the decoder for its encoding, and only then bounds the claimed row count against
 * the block's size. Every deserialize overload ends in decode over a BlockReader that holds the
 * bytes' owner; the copying overloads make a shared vector that owner. create is the only path to
 * the private constructor.
 */
#include "query/TsBlock.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Exceptions.h"
#include "query/BlockReader.h"
#include "query/ColumnDecoder.h"

namespace {

// The limit is max(1024, 8 * bytes) in 64-bit arithmetic: a 100-byte block may claim 1024 rows, a
// 1000-byte block 8000, and 9000 rows there throw.
void checkClaimedRows(int32_t positionCount, size_t blockBytes) {
    const uint64_t limit = std::max<uint64_t>(TsBlock::kClaimedRowsAlwaysAllowed,
                                              TsBlock::kClaimedRowsPerByte * blockBytes);
    if (static_cast<uint64_t>(positionCount) > limit) {
        throw OrvexException("TsBlock::deserialize: positionCount " +
                             std::to_string(positionCount) + " exceeds " + std::to_string(limit) +
                             " rows for a block of " + std::to_string(blockBytes) + " bytes");
    }
}

std::shared_ptr<TsBlock> decode(BlockReader& buffer) {
    const int32_t valueColumnCount = buffer.getInt();
    if (valueColumnCount < 0) {
        throw OrvexException("TsBlock::deserialize: negative valueColumnCount");
    }
    // The whole header must be present before N sizes anything.
    if (buffer.size() < 2 * static_cast<uint64_t>(valueColumnCount) + 9) {
        throw OrvexException("TsBlock::deserialize: truncated header");
    }
    // Column objects are paid for like column data: a block of many tiny columns (a few header
    // bytes each) would otherwise cost far more than its size.
    const uint64_t columnBytes =
        (static_cast<uint64_t>(valueColumnCount) + 1) * TsBlock::kHeldBytesPerColumn;
    // For a 1000-byte block the limit is 32*1000 + 4 MiB = 4,226,304 bytes, so up to 16508 value
    // columns pass.
    const uint64_t heldLimit =
        TsBlock::kHeldBytesPerByte * buffer.size() + TsBlock::kHeldBytesSlack;
    if (columnBytes > heldLimit) {
        throw OrvexException("TsBlock::deserialize: " + std::to_string(valueColumnCount) +
                             " columns are too many for a block of " +
                             std::to_string(buffer.size()) + " bytes");
    }
    std::vector<TSDataType::TSDataType> types(static_cast<size_t>(valueColumnCount));
    for (auto& type : types) {
        // Going through uint8_t keeps bytes of 0x80 and above from turning into negative enum
        // values.
        type = static_cast<TSDataType::TSDataType>(static_cast<uint8_t>(buffer.getChar()));
    }
    const int32_t positionCount = buffer.getInt();
    if (positionCount < 0) {
        throw OrvexException("TsBlock::deserialize: negative positionCount");
    }
    // Index 0 is the time column's encoding; value column i uses index i+1.
    std::vector<ColumnEncoding> encodings(static_cast<size_t>(valueColumnCount) + 1);
    for (auto& encoding : encodings) {
        encoding = static_cast<ColumnEncoding>(static_cast<uint8_t>(buffer.getChar()));
    }

    // The time column is decoded as INT64 whatever the type bytes say.
    std::shared_ptr<Column> timeColumn =
        getColumnDecoder(encodings[0])->readColumn(buffer, TSDataType::INT64, positionCount);
    std::vector<std::shared_ptr<Column>> valueColumns;
    valueColumns.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        valueColumns.push_back(
            getColumnDecoder(encodings[i + 1])->readColumn(buffer, types[i], positionCount));
    }
    // Checked after the columns, which refuse counts their own bytes cannot hold first.
    checkClaimedRows(positionCount, buffer.size());
    return TsBlock::create(positionCount, std::move(timeColumn), std::move(valueColumns));
}

}  // namespace

std::shared_ptr<TsBlock> TsBlock::deserialize(const char* data, size_t size,
                                              std::shared_ptr<const void> owner) {
    BlockReader buffer(data, size, std::move(owner));
    return decode(buffer);
}

std::shared_ptr<TsBlock> TsBlock::deserialize(const char* data, size_t size) {
    // The vector owns the copy; the pointer stays valid because the vector is never resized while
    // shared.
    auto copy = std::make_shared<std::vector<char>>(data, data + size);
    const char* bytes = copy->data();
    return deserialize(bytes, size, std::move(copy));
}

std::shared_ptr<TsBlock> TsBlock::deserialize(const std::string& data) {
    return deserialize(data.data(), data.size());
}

std::shared_ptr<TsBlock> TsBlock::create(int32_t positionCount, std::shared_ptr<Column> timeColumn,
                                         std::vector<std::shared_ptr<Column>> valueColumns) {
    // A decoded block with N=0 also ends here and raises std::invalid_argument.
    if (valueColumns.empty()) {
        throw std::invalid_argument("valueColumns cannot be empty");
    }
    return std::shared_ptr<TsBlock>(
        new TsBlock(positionCount, std::move(timeColumn), std::move(valueColumns)));
}

size_t TsBlock::retainedBytes() const {
    size_t bytes = timeColumn_->retainedBytes();
    for (const auto& column : valueColumns_) {
        bytes += column->retainedBytes();
    }
    return bytes;
}

TsBlock::TsBlock(int32_t count, std::shared_ptr<Column> time,
                 std::vector<std::shared_ptr<Column>> values)
    : timeColumn_(std::move(time)), valueColumns_(std::move(values)), positionCount_(count) {}
