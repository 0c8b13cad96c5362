#ifndef ORVEX_BATCH_REQUEST_SIZE_H
#define ORVEX_BATCH_REQUEST_SIZE_H

#include <cstddef>

#include "rpc/ThriftFactory.h"

// The bytes of the write requests a writer sends, counted as the wire holds them, so that no
// request passes the frame a node accepts whatever the rows look like. Every count is an
// upper bound for both protocols a session may speak: a length or count field is taken as 5
// bytes (4 in the binary protocol, at most 5 as a compact varint).
namespace orvex {
namespace batch {

// What one call aims at: large enough that a round trip is small beside the transfer, far
// below the frame limit.
constexpr size_t kCallTarget = 4 * 1024 * 1024;
// The largest request the writer ever sends: the frame limit less room for the message
// header, the session id and the protocol's field headers. A single row whose tablet would
// pass it is refused when it is added.
constexpr size_t kRequestLimit = static_cast<size_t>(MAX_FRAME_SIZE) - 64 * 1024;

constexpr size_t kLengthField = 5;
// One tablet of a request beyond its key, columns and rows: the length fields of its path,
// values and times, the headers of its name and type lists, its row count, and in the table
// model the category list and the flags.
constexpr size_t kTabletFixed = 64;
// One column of a tablet beyond its name and cells: the name's length, the type code, the
// category and the bitmap flag.
constexpr size_t kColumnFixed = 2 * kLengthField + 2;

// A tablet of `rows` rows and `columns` columns, whose names take `nameBytes`, whose
// fixed-width cells take `rowWidth` bytes per row on the wire (a text cell counts its 4-byte
// length there, null or not), and whose text cells hold `textBytes` in all. Each column is
// taken to carry a bitmap.
constexpr size_t tabletBytes(size_t keyBytes, size_t columns, size_t nameBytes, size_t rows,
                             size_t rowWidth, size_t textBytes) {
    return kTabletFixed + keyBytes + columns * kColumnFixed + nameBytes +
           rows * (8 + rowWidth) + textBytes + columns * (rows / 8 + 1);
}

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_REQUEST_SIZE_H
