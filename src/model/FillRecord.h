#ifndef ORVEX_MODEL_FILL_RECORD_H
#define ORVEX_MODEL_FILL_RECORD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BitMap.h"

namespace orvex {

// What a tablet's own setters have filled since its creation or last reset: the rows
// addTimestamp gave a time, and per column the cells addValue wrote. A tablet may also be
// filled through its public members (timestamps, values, rowSize), which no record can see;
// so the record speaks only for what the setters were used for:
//  - times: once addTimestamp has been called, every row below rowSize must have been given
//    a time by it;
//  - a column: once addValue has written one of its cells, every cell of a row below rowSize
//    must have been written by it or be marked null.
// A part the setters never touched is taken as filled through the members.
//
// Each part keeps the length of its filled prefix (rows 0 to prefix - 1 all filled), so rows
// written in order cost one compare and one increment, and asking whether rowSize rows are
// filled costs one compare. Only a row written past the prefix sets a bit, in a bitmap the
// part allocates at its first such write; the prefix absorbs those bits as it reaches them.
//
// Not thread-safe, like the tablet that holds it.
class FillRecord {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    FillRecord(size_t columns, size_t rows);

    void timeGiven(size_t row) { write(times_, row); }
    void cellWritten(size_t column, size_t row) {
        if (column < columns_.size()) write(columns_[column], row);
    }
    // cellWritten without the column check, inlined into addValue's fast path.
    // REQUIRES: column < columns() (ensureColumns).
    __attribute__((always_inline)) void ownCellWritten(size_t column, size_t row) {
        write(columns_[column], row);
    }
    size_t columns() const { return columns_.size(); }
    // Adds unused parts for columns up to `columns`.
    void ensureColumns(size_t columns);

    void reset();
    // From now on, through resets too, the setters are the only way of filling: every part
    // is checked, used or not.
    void requireSetters();

    // Whether a check of rowSize rows would find nothing unfilled without looking at any
    // part: they were all settled and nothing since can have unfilled them.
    bool settledFor(size_t rowSize) const { return rowSize <= settled_; }
    // The first row below rowSize that the setters should have given a time and did not;
    // kNone when there is none or times were not set through addTimestamp.
    size_t firstRowWithoutTime(size_t rowSize) const;
    // The first row below rowSize whose cell in `column` addValue should have written and
    // did not, and that `nulls` does not mark; kNone when there is none.
    size_t firstUnfilledCell(size_t column, size_t rowSize, const BitMap& nulls) const;
    // Records rows 0 to rowSize - 1 as filled in every part. Called once a check found them
    // so: the insert calls may then reorder the rows (moving times, cells and null marks, not
    // this record), and a complete tablet stays complete under any reordering, while the
    // record of its single cells would no longer match.
    void settle(size_t rowSize);

private:
    using Words = std::vector<uint64_t>;
    // `pending` of a part no setter wrote into (and that is not checked).
    static constexpr size_t kUnused = static_cast<size_t>(-1);

    struct Part {
        size_t prefix = 0;         // rows 0 to prefix - 1 are filled
        size_t pending = kUnused;  // bits set in `later`, all at rows past prefix; or kUnused
        Words later;               // rows past prefix filled out of order; empty until needed

        bool used() const { return pending != kUnused; }
        void absorb();
        // prefix becomes at least `rows`; the bits below it are dropped.
        void raiseTo(size_t rows);
        void clear(bool keepUsed);
        // The first row in [prefix, rows) neither filled nor marked in `nulls` (null: none
        // marked); kNone when there is none.
        size_t firstGap(size_t rows, const BitMap* nulls) const;
    };

    // The next row in order of a used part without rows written out of order: one compare
    // and one store. Everything else goes to writeOutOfOrder.
    __attribute__((always_inline)) void write(Part& part, size_t row) {
        if (row == part.prefix && part.pending == 0) {
            part.prefix = row + 1;
        } else {
            writeOutOfOrder(part, row);
        }
    }
    void writeOutOfOrder(Part& part, size_t row);

    size_t rows_;
    // Every part's prefix is at least this: rows the last check settled.
    size_t settled_ = 0;
    bool strict_ = false;
    Part times_;
    std::vector<Part> columns_;
};

}  // namespace orvex

#endif  // ORVEX_MODEL_FILL_RECORD_H
