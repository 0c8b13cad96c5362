#ifndef ORVEX_MODEL_FILL_RECORD_H
#define ORVEX_MODEL_FILL_RECORD_H

#include <cstddef>
#include <algorithm>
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
// Not thread-safe, like the tablet that holds it.
class FillRecord {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    FillRecord(size_t columns, size_t rows);

    void timeGiven(size_t row) {
        if (row < rows_) {
            timesBySetter_ = true;
            set(times_, row);
        }
    }
    void cellWritten(size_t column, size_t row) {
        if (column < written_.size() && row < rows_) {
            bySetter_[column] = 1;
            set(written_[column], row);
        }
    }
    void reset();
    // From now on, through resets too, the setters are the only way of filling: every part
    // is checked, used or not.
    void requireSetters() {
        strict_ = true;
        timesBySetter_ = true;
        std::fill(bySetter_.begin(), bySetter_.end(), 1);
    }

    // The first row below rowSize that the setters should have given a time and did not;
    // kNone when there is none or times were not set through addTimestamp.
    size_t firstRowWithoutTime(size_t rowSize) const;
    // The first row below rowSize whose cell in `column` addValue should have written and
    // did not, and that `nulls` does not mark; kNone when there is none.
    size_t firstUnfilledCell(size_t column, size_t rowSize, const BitMap& nulls) const;
    // Records rows 0 to rowSize - 1 as filled in every part the setters were used for. Called
    // once a check found them so: the insert calls may then reorder the rows (moving times,
    // cells and null marks, not this record), and a complete tablet stays complete under any
    // reordering, while the record of its single cells would no longer match.
    void settle(size_t rowSize);

private:
    using Words = std::vector<uint64_t>;
    static void set(Words& words, size_t row) { words[row >> 6] |= uint64_t(1) << (row & 63); }
    static bool isSet(const Words& words, size_t row) {
        return ((words[row >> 6] >> (row & 63)) & 1) != 0;
    }
    static void setFirst(Words& words, size_t rows);

    size_t rows_;
    bool strict_ = false;
    bool timesBySetter_ = false;
    Words times_;
    std::vector<char> bySetter_;
    std::vector<Words> written_;
};

}  // namespace orvex

#endif  // ORVEX_MODEL_FILL_RECORD_H
