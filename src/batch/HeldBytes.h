#ifndef ORVEX_BATCH_HELD_BYTES_H
#define ORVEX_BATCH_HELD_BYTES_H

#include <cstddef>
#include <vector>

#include "BatchWriter.h"
#include "Tablet.h"
#include "session/EncodedTablet.h"

// Memory the writer's tablets take, as it counts them against maxBufferedBytes: upper
// estimates that include each allocation's overhead, since a tablet of one row is mostly
// overhead (its object, maps, bitmaps and arrays of one cell each).
namespace orvex {
namespace batch {

// A tablet's structure beyond its rows: the object, its device string, the lists of a
// tablet with no column, and the allocator's rounding of each.
constexpr size_t kTabletOverhead = 1024;
// One column beyond its cells: its entries in the schema list, the name index, the array
// table and the fill record, its bitmap object, and the allocations of each.
constexpr size_t kColumnOverhead = 320;
// What one allocation costs beyond what it asks for.
constexpr size_t kAllocationOverhead = 32;
// The heap a copy of a string of `n` bytes takes: none within the string's in-place
// capacity (15 bytes in the standard libraries the project builds with), else its bytes
// exactly, the terminator included, and an allocation.
constexpr size_t stringCopyHeap(size_t n) { return n > 15 ? n + 1 + kAllocationOverhead : 0; }
// The heap a list takes: its capacity and an allocation, none when it never allocated.
template <typename T>
size_t listHeap(const std::vector<T>& list) {
    return list.capacity() == 0 ? 0 : list.capacity() * sizeof(T) + kAllocationOverhead;
}

// Bytes `tablet` holds in memory.
size_t heldBytes(const Tablet& tablet);
// Bytes the tablets of `failure` hold (its counts and names are small beside them).
size_t heldBytes(const BatchWriteFailure& failure);
// At least the bytes the tablet read back from `encoded` holds, as a failure's tablet
// (batch/PieceEncoding.h: tabletOf), known before it is made.
size_t heldBytes(const EncodedTablet& encoded);
// The heap `encoded` itself holds, by its strings' and lists' capacities, counted as
// encodedMemory() (batch/PieceEncoding.h) counts a fresh one's.
size_t encodedHeap(const EncodedTablet& encoded);

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_HELD_BYTES_H
