#include "model/FillRecord.h"

#include <algorithm>

namespace orvex {

namespace {

size_t wordsFor(size_t rows) { return (rows + 63) / 64; }

// The first clear bit below `rows`; FillRecord::kNone when all are set.
size_t firstClear(const std::vector<uint64_t>& words, size_t rows) {
    for (size_t w = 0; w < wordsFor(rows); ++w) {
        uint64_t clear = ~words[w];
        if (w == rows / 64) clear &= (uint64_t(1) << (rows & 63)) - 1;  // bits past the end
        if (clear != 0) return w * 64 + static_cast<size_t>(__builtin_ctzll(clear));
    }
    return FillRecord::kNone;
}

}  // namespace

FillRecord::FillRecord(size_t columns, size_t rows)
    : rows_(rows),
      times_(wordsFor(rows), 0),
      bySetter_(columns, 0),
      written_(columns, Words(wordsFor(rows), 0)) {}

void FillRecord::reset() {
    timesBySetter_ = strict_;
    std::fill(times_.begin(), times_.end(), 0);
    for (size_t c = 0; c < written_.size(); ++c) {
        if (bySetter_[c] != 0) std::fill(written_[c].begin(), written_[c].end(), 0);
        bySetter_[c] = strict_ ? 1 : 0;
    }
}

size_t FillRecord::firstRowWithoutTime(size_t rowSize) const {
    if (!timesBySetter_) return kNone;
    // Rows past the record's capacity were added through the members: nothing to say of them.
    return firstClear(times_, std::min(rowSize, rows_));
}

size_t FillRecord::firstUnfilledCell(size_t column, size_t rowSize, const BitMap& nulls) const {
    if (column >= written_.size() || bySetter_[column] == 0) return kNone;
    const Words& written = written_[column];
    const size_t rows = std::min(rowSize, rows_);
    size_t from = 0;
    while (from < rows) {
        size_t row = kNone;
        for (size_t w = from / 64; w < wordsFor(rows); ++w) {
            uint64_t clear = ~written[w];
            if (w == from / 64) clear &= ~((uint64_t(1) << (from & 63)) - 1);
            if (w == rows / 64) clear &= (uint64_t(1) << (rows & 63)) - 1;
            if (clear != 0) {
                row = w * 64 + static_cast<size_t>(__builtin_ctzll(clear));
                break;
            }
        }
        if (row == kNone) return kNone;
        if (!nulls.isMarked(row)) return row;
        from = row + 1;
    }
    return kNone;
}

void FillRecord::setFirst(Words& words, size_t rows) {
    for (size_t w = 0; w < rows / 64; ++w) words[w] = ~uint64_t(0);
    if ((rows & 63) != 0) words[rows / 64] |= (uint64_t(1) << (rows & 63)) - 1;
}

void FillRecord::settle(size_t rowSize) {
    const size_t rows = std::min(rowSize, rows_);
    if (timesBySetter_) setFirst(times_, rows);
    for (size_t c = 0; c < written_.size(); ++c) {
        if (bySetter_[c] != 0) setFirst(written_[c], rows);
    }
}

}  // namespace orvex
