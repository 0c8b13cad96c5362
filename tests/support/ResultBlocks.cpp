/*
 * Encodes rows of a ResultSet as TsBlocks through TsBlockBuilder. encodeBatch either returns the
 * blocks prepared for a batch's first row or cuts rows [begin, end) into blocks of at most
 * rowsPerBlock rows, each built by encodeTsBlock. With runLength on, a time column or value column
 * whose entries are all equal collapses into one run-length entry.
 */
#include "support/ResultBlocks.h"

#include <algorithm>

#include "support/TsBlockBuilder.h"

namespace orvex {
namespace cluster {

namespace {

using test::Cell;

// Null takes precedence over type. Float and double become real cells from v.d, binary types
// become text cells from v.s, and every other type becomes an integer cell from v.i.
Cell cellOf(const Value& v) {
    if (v.isNull) return test::nullCell();
    if (v.type == kFloat || v.type == kDouble) return test::realCell(v.d);
    if (isBinaryType(v.type)) return test::textCell(v.s);
    return test::intCell(v.i);
}

// At least two cells are needed, so a one-row column is written plainly rather than as a run of
// one.
bool allAlike(const std::vector<Cell>& cells) {
    return cells.size() > 1 &&
           std::all_of(cells.begin(), cells.end(), [&](const Cell& c) { return c == cells[0]; });
}

}  // namespace

std::string encodeTsBlock(const ResultSet& rs, size_t begin, size_t end, bool runLength) {
    test::TsBlockBuilder block;
    std::vector<int64_t> times(rs.times.begin() + begin, rs.times.begin() + end);
    // Same rule as for value columns: three rows all at time 5 become one run of time 5 with count
    // 3, while a single row keeps a plain time column.
    if (runLength && times.size() > 1 &&
        std::all_of(times.begin(), times.end(), [&](int64_t t) { return t == times[0]; })) {
        block.runLengthTimes(times[0], static_cast<int32_t>(times.size()));
    } else {
        block.times(std::move(times));
    }
    for (size_t c = 0; c < rs.types.size(); ++c) {
        auto type = static_cast<TSDataType::TSDataType>(rs.types[c]);
        std::vector<Cell> cells;
        for (size_t r = begin; r < end; ++r) cells.push_back(cellOf(rs.rows[r][c]));
        if (runLength && allAlike(cells)) {
            block.runLengthColumn(type, cells[0]);
        } else {
            block.column(type, std::move(cells));
        }
    }
    return block.build();
}

std::vector<std::string> encodeBatch(const ResultSet& rs, size_t begin, size_t end,
                                     const BlockOptions& options) {
    auto prepared = rs.preparedBlocks.find(begin);
    // Prepared blocks are returned verbatim, so end, rowsPerBlock, runLength and emptyBlock have
    // no effect for that begin.
    if (prepared != rs.preparedBlocks.end()) return prepared->second;
    std::vector<std::string> blocks;
    // The empty block is encoded with begin == end and placed before all the blocks that carry
    // rows.
    if (options.emptyBlock) blocks.push_back(encodeTsBlock(rs, begin, begin, options.runLength));
    // std::max turns a zero or negative rowsPerBlock into 1 so the loop always advances. For
    // example, rows [0, 2500) at 1000 per block give [0, 1000), [1000, 2000) and [2000, 2500).
    const size_t step = static_cast<size_t>(std::max(1, options.rowsPerBlock));
    for (size_t b = begin; b < end; b += step) {
        blocks.push_back(encodeTsBlock(rs, b, std::min(end, b + step), options.runLength));
    }
    return blocks;
}

}  // namespace cluster
}  // namespace orvex
