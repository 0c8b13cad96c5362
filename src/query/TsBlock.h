#ifndef ORVEX_RPC_TS_BLOCK_H
#define ORVEX_RPC_TS_BLOCK_H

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
    // Decodes one serialized block. Any malformed input raises OrvexException naming the
    // failed check (std::invalid_argument for a block without value columns); it never
    // reads outside `data`, and every row it sizes a column for is paid for by input bytes:
    // at least one bitmap bit, so a block of nearly all null rows can cost about 130 times
    // its size (a value slot and a null flag per null row).
    static std::shared_ptr<TsBlock> deserialize(const std::string& data);
    // The same, taking the bytes over instead of copying them.
    static std::shared_ptr<TsBlock> deserialize(std::string&& data);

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
