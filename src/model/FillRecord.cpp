/*
 * Holds the fill record's slower paths: out-of-order writes into a part's bitmap, absorbing those
 * bits as the prefix advances, raising prefixes when a check settles rows, and scanning word by
 * word for the first unfilled row. Each query clamps rowSize to the record's capacity, and a part
 * whose pending is kUnused is reported as kNone without being scanned.
 */
#include "model/FillRecord.h"

#include <algorithm>

namespace orvex {

namespace {

size_t wordsFor(size_t rows) { return (rows + 63) / 64; }

bool isSet(const std::vector<uint64_t>& words, size_t row) {
    // Rows beyond the bitmap, including every row of an unallocated one, read as unset.
    return row / 64 < words.size() && ((words[row / 64] >> (row & 63)) & 1) != 0;
}

// Bits 64w to 64w + 63 of a null mask, row r at bit r - 64w; rows past its size read clear.
uint64_t nullWord(const BitMap& nulls, size_t w) {
    const std::vector<char>& bytes = nulls.getByteArray();
    const size_t size = static_cast<size_t>(nulls.getSize());
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) {
        const size_t byte = w * 8 + b;
        if (byte * 8 >= size || byte >= bytes.size()) break;
        word |= uint64_t(static_cast<unsigned char>(bytes[byte])) << (8 * b);
    }
    // The last byte may hold bits past the size: they mark no row.
    const size_t end = w * 64 + 64;
    // Example: size 70, w = 1 keeps the mask (1 << 6) - 1, bits for rows 64 to 69 only.
    if (size < end) word &= size <= w * 64 ? 0 : (uint64_t(1) << (size - w * 64)) - 1;
    return word;
}

}  // namespace

FillRecord::FillRecord(size_t columns, size_t rows) : rows_(rows), columns_(columns) {}

void FillRecord::ensureColumns(size_t columns) {
    if (columns_.size() < columns) columns_.resize(columns);
    if (strict_) requireSetters();
}

void FillRecord::writeOutOfOrder(Part& part, size_t row) {
    // A first write marks the part used, with nothing pending.
    if (!part.used()) part.pending = 0;
    if (row == part.prefix) {
        ++part.prefix;
        // The new prefix row may join rows already written out of order, so the prefix runs on
        // through them.
        part.absorb();
        return;
    }
    // Rows past the record's capacity were added through the members: nothing to record.
    if (row < part.prefix || row >= rows_) return;
    // Allocated once for the full capacity, so later writes index it without growing it.
    if (part.later.empty()) part.later.assign(wordsFor(rows_), 0);
    uint64_t& word = part.later[row / 64];
    const uint64_t bit = uint64_t(1) << (row & 63);
    // A row written twice counts once, keeping pending equal to the number of set bits.
    if ((word & bit) == 0) {
        word |= bit;
        ++part.pending;
    }
}

void FillRecord::Part::absorb() {
    while (pending != 0 && isSet(later, prefix)) {
        later[prefix / 64] &= ~(uint64_t(1) << (prefix & 63));
        --pending;
        ++prefix;
    }
}

void FillRecord::Part::raiseTo(size_t rows) {
    if (rows <= prefix) return;
    if (used()) {
        for (size_t row = prefix; pending != 0 && row < rows; ++row) {
            // At a word boundary, with the whole word below rows and clear, the jump of 63 plus
            // the loop's increment lands on the next word.
            if (row % 64 == 0 && row + 64 <= rows && later[row / 64] == 0) {
                row += 63;  // a clear word: skip it whole
                continue;
            }
            if (isSet(later, row)) {
                later[row / 64] &= ~(uint64_t(1) << (row & 63));
                --pending;
            }
        }
    }
    prefix = rows;
    if (used()) absorb();
}

void FillRecord::Part::clear(bool keepUsed) {
    // Only a bitmap with bits set needs zeroing; its allocation is kept.
    if (used() && pending != 0) std::fill(later.begin(), later.end(), 0);
    pending = keepUsed ? 0 : kUnused;
    prefix = 0;
}

size_t FillRecord::Part::firstGap(size_t rows, const BitMap* nulls) const {
    for (size_t w = prefix / 64; w * 64 < rows; ++w) {
        uint64_t filled = w < later.size() ? later[w] : 0;
        if (nulls != nullptr) filled |= nullWord(*nulls, w);
        // Bits below prefix in its word count as filled: prefix 70 sets bits 0 to 5 of word 1.
        if (w == prefix / 64) filled |= (uint64_t(1) << (prefix & 63)) - 1;  // the prefix
        uint64_t gaps = ~filled;
        // In a last, partial word, bits at or past rows are not gaps.
        if (rows - w * 64 < 64) gaps &= (uint64_t(1) << (rows - w * 64)) - 1;
        if (gaps != 0) return w * 64 + static_cast<size_t>(__builtin_ctzll(gaps));
    }
    return kNone;
}

void FillRecord::reset() {
    settled_ = 0;
    times_.clear(strict_);
    for (Part& column : columns_) column.clear(strict_);
}

void FillRecord::requireSetters() {
    strict_ = true;
    // With pending 0, a never-written part counts as used, so the queries check it: an untouched
    // column reports its first row that nulls does not mark.
    if (!times_.used()) times_.pending = 0;
    for (Part& column : columns_) {
        if (!column.used()) column.pending = 0;
    }
}

size_t FillRecord::firstRowWithoutTime(size_t rowSize) const {
    // Rows past the record's capacity were added through the members: nothing to say of them.
    const size_t rows = std::min(rowSize, rows_);
    if (!times_.used() || times_.prefix >= rows) return kNone;
    return times_.firstGap(rows, nullptr);
}

size_t FillRecord::firstUnfilledCell(size_t column, size_t rowSize, const BitMap& nulls) const {
    if (column >= columns_.size()) return kNone;
    const Part& part = columns_[column];
    const size_t rows = std::min(rowSize, rows_);
    if (!part.used() || part.prefix >= rows) return kNone;
    return part.firstGap(rows, &nulls);
}

void FillRecord::settle(size_t rowSize) {
    const size_t rows = std::min(rowSize, rows_);
    times_.raiseTo(rows);
    for (Part& column : columns_) column.raiseTo(rows);
    // Between resets settled_ only grows, even when a later settle covers fewer rows.
    settled_ = std::max(settled_, rows);
}

}  // namespace orvex
