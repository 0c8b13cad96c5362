#ifndef ORVEX_RPC_TS_BLOCK_H
#define ORVEX_RPC_TS_BLOCK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "query/Column.h"

// One decoded batch of result rows: a time column, the value columns in result order and
// the row count. Immutable and held by shared pointer; columns copied out of it outlive it.
//
// Byte layout (big-endian): int32 N, N type bytes, int32 P, N+1 encoding bytes (time column
// first), then the time column body and N value column bodies (see ColumnDecoder).
class TsBlock {
public:
    // What one decoded column costs beyond its data (objects, control blocks, pointers),
    // rounded up, and the decoded size any block may reach whatever its size.
    static constexpr uint64_t kHeldBytesPerColumn = 256;
    static constexpr uint64_t kHeldBytesSlack = 4u << 20;
    static constexpr uint64_t kHeldBytesPerByte = 32;
    // Rows a block may claim: kClaimedRowsPerByte for each byte it carries, or
    // kClaimedRowsAlwaysAllowed when that is more. Run-length columns let a few bytes stand
    // for any number of rows, and every claimed row is walked by the reader; so a reply of
    // B bytes, however it is cut into blocks (the smallest takes about 23 bytes of a frame),
    // claims at most about 45 * B rows. A real block's time column carries 8 bytes a row
    // when stored plainly; the allowance covers a server batch of about a thousand rows
    // whose columns are all run-length (a constant projection).
    static constexpr uint64_t kClaimedRowsPerByte = 8;
    static constexpr uint64_t kClaimedRowsAlwaysAllowed = 1024;

    // Decodes one serialized block, leaving its cells where they are: the columns read them
    // in `data` whenever asked and hold `owner`, which keeps those bytes alive and unchanged
    // (a reply's frame), so a block and any column copied out of it may outlive whoever
    // handed the bytes in. Any malformed input raises OrvexException naming the failed check
    // (std::invalid_argument for a block without value columns). The whole block is checked
    // here, once, so that no read of a cell can leave `data` afterwards.
    //
    // What it holds beyond `data` is paid for by input bytes: an index of four bytes per
    // byte of a null bitmap (a null row costs its bitmap bit and nothing more), and four per
    // TEXT cell, whose length took as many. So the columns' data (retainedBytes()) stays
    // within 4 times the block's size. Each column also costs its objects (about
    // kHeldBytesPerColumn), and a block with more columns than 32 times its size plus
    // kHeldBytesSlack can pay for is refused, so that a block of B bytes never costs more
    // than 32 * B plus a few MB.
    static std::shared_ptr<TsBlock> deserialize(const char* data, size_t size,
                                                std::shared_ptr<const void> owner);
    // The same over a copy of the bytes, which may go once it returns.
    static std::shared_ptr<TsBlock> deserialize(const char* data, size_t size);
    static std::shared_ptr<TsBlock> deserialize(const std::string& data);

    // Checks only that valueColumns is not empty (std::invalid_argument).
    static std::shared_ptr<TsBlock> create(int32_t positionCount,
                                           std::shared_ptr<Column> timeColumn,
                                           std::vector<std::shared_ptr<Column>> valueColumns);

    int32_t getPositionCount() const { return positionCount_; }
    bool isEmpty() const { return positionCount_ == 0; }
    int32_t getValueColumnCount() const { return static_cast<int32_t>(valueColumns_.size()); }
    const std::vector<std::shared_ptr<Column>>& getValueColumns() const { return valueColumns_; }

    // Bounds are the caller's: 0 <= i < getValueColumnCount() for getColumn, 0 <= i <
    // getPositionCount() for getTimeByIndex, at least one row for start and end time.
    std::shared_ptr<Column> getColumn(int i) const { return valueColumns_[static_cast<size_t>(i)]; }
    std::shared_ptr<Column> getTimeColumn() const { return timeColumn_; }
    // Heap bytes the decoded columns hold beyond the block's bytes (Column::retainedBytes of
    // each).
    size_t retainedBytes() const;
    int64_t getTimeByIndex(int i) const { return timeColumn_->getLong(i); }
    int64_t getStartTime() const { return getTimeByIndex(0); }
    int64_t getEndTime() const { return getTimeByIndex(positionCount_ - 1); }

private:
    TsBlock(int32_t count, std::shared_ptr<Column> time,
            std::vector<std::shared_ptr<Column>> values);

    std::shared_ptr<Column> timeColumn_;
    std::vector<std::shared_ptr<Column>> valueColumns_;
    int32_t positionCount_;
};

#endif  // ORVEX_RPC_TS_BLOCK_H
