#ifndef ORVEX_BATCH_PIECE_ENCODING_H
#define ORVEX_BATCH_PIECE_ENCODING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Tablet.h"
#include "batch/RowBuffer.h"
#include "batch/RowCut.h"
#include "session/EncodedTablet.h"

namespace orvex {
namespace batch {

// Working memory of encodePiece(), kept from one piece to the next of a send.
struct EncodeScratch {
    std::vector<int32_t> slot;      // per buffer column: its place among the piece's kept ones
    std::vector<uint32_t> count;    // per piece column: its cells
    std::vector<size_t> text;       // ... and their text bytes
    std::vector<size_t> at;         // per kept column: where its cells start in the values
    std::vector<size_t> nulls;      // ... and its null bits, or SIZE_MAX: no cell is null
    std::vector<uint32_t> nextRow;  // ... a text column: the row its next cell is of
    std::vector<uint8_t> kinds;     // a piece of one shape: each column's StorageKind
};

// Encodes the piece's rows straight from the buffer's store into `out`, as an unaligned
// tree-model tablet of the piece's columns would be encoded for a request: the rows in the
// cut's order, the columns in the piece's, a column with no cell among them left out, an
// absent cell sent null (the kind's placeholder, its bit set in the column's bitmap, whose
// spare bits past the last row are clear), a column without one sending no bitmap. The
// bytes `out` already holds are written over, its strings only resized: one that held at
// least as many bytes is not zero-filled first, and one that held fewer is made anew, as a
// fresh tablet's (its old bytes are not copied, nor its capacity doubled). Leaves `out`
// without a column (nothing to send) when no row of the piece has a value. REQUIRES:
// `order` is the order the cut that made the piece gave the rows of `rows`.
void encodePiece(const StoredRows& rows, const SendOrder& order, const Piece& piece,
                 EncodedTablet& out, EncodeScratch& scratch);

// The memory encodePiece() makes `piece` take, `key` its device, its columns' names among
// `columns` and its values (cells and bitmaps) at most `valueBytes`: the tablet object in its
// call's list, and each of its strings and lists as a fresh tablet allocates them. An upper
// estimate: a string of more than a few bytes is counted at least twice the standard
// library's in-place capacity, as its first allocation takes.
size_t encodedMemory(const Piece& piece, const std::string& key, const Columns& columns,
                     size_t valueBytes);

// Gives back what `out`, encoded into buffers kept from an earlier tablet, holds past
// `counted`, the encodedMemory() of its piece: its strings and lists then shrink to their
// sizes, as a fresh tablet's would be. Out of memory, a buffer may stay as it was, held past
// the count until its call ends.
void fitEncoded(EncodedTablet& out, size_t counted) noexcept;

// The tablet an encoded one stands for, for a caller to whom it is handed back unsent. Takes
// the encoded tablet's buffers where it can (its longest text becomes a cell), leaving it
// unspecified. OrvexException when its fields do not hold one tablet (its cells cut short or
// left over).
Tablet tabletOf(EncodedTablet&& encoded);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_PIECE_ENCODING_H
