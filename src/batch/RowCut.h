#ifndef ORVEX_BATCH_ROW_CUT_H
#define ORVEX_BATCH_ROW_CUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/RowBuffer.h"

namespace orvex {
namespace batch {

// Working memory of cutRows(), kept from one buffer to the next of a send: fresh large
// blocks cost a page fault per page.
struct CutScratch {
    std::vector<std::pair<int64_t, uint32_t>> keyed;
    std::vector<uint32_t> spare;
    std::vector<uint32_t> counts;
    std::vector<size_t> texts;
    std::vector<uint32_t> shapes;
    std::vector<int64_t> times;
    std::vector<uint64_t> columnMarks;  // cutByRows: the piece that last took each column
    std::vector<uint32_t> columnStart;  // cutByColumns: where each column's rows start
    std::vector<uint32_t> columnRows;   // ... and the positions of those rows
    std::vector<size_t> columnText;     // ... and the text bytes of each column
    std::vector<uint64_t> rowMarks;
    std::vector<Piece> other;
};

// Cuts the rows, in time order (rows of one time in the order they were added), into pieces
// of at most `target` request bytes (a piece of one row may pass it), appends them to `out`
// with buffer index `index`, and returns the order the pieces' positions refer to. Reads the
// rows only: the caller gives the order to the buffer (RowBuffer::setSendOrder) before
// tablets are made of the pieces. REQUIRES: the buffer is no longer open (takes no rows).
//
// Rows are cut by time into tablets that hold no more than 8 times the cells the rows carry
// plus 4,096. When the rows carry few of the buffer's columns (its tablets would hold more
// than twice the cells), the rows are also cut by columns: groups of columns, each a tablet
// of the rows holding any of them, a group widened only while its times and values (nulls at
// their width) stay within 1.5 times those of its cells counted each with its row's time (8
// bytes plus the cell's width on the wire). The cut of fewer request bytes, counting 512
// bytes more per tablet, is kept.
SendOrder cutRows(const StoredRows& rows, size_t target, size_t index, std::vector<Piece>& out,
                  CutScratch& scratch);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_ROW_CUT_H
