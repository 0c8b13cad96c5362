/*
 * Estimates upper bounds for the bytes held by a tablet, by a failure's tablets, or by an encoded
 * request entry. The estimate is built from row capacity, column kinds and string capacities. Each
 * column adds a fixed overhead, its name counted twice, a bitmap of one bit per cell plus a byte,
 * and its cells. Text columns also add each string's heap.
 */
#include "batch/HeldBytes.h"

#include <string>

#include "model/ValueArray.h"

namespace orvex {
namespace batch {

namespace {

// A string's heap block, when it has one.
size_t heapOf(const std::string& text) { return stringCopyHeap(text.capacity()); }

}  // namespace

size_t heldBytes(const Tablet& tablet) {
    const size_t cells = tablet.maxRowNumber;
    // Cells come from maxRowNumber, the capacity, not rowSize, so unused rows count too.
    // Timestamps take one int64_t each.
    size_t bytes = kTabletOverhead + heapOf(tablet.deviceId) + cells * sizeof(int64_t);
    for (size_t j = 0; j < tablet.schemas.size(); ++j) {
        const std::string& name = tablet.schemas[j].first;
        const StorageKind kind = storageKindOf(tablet.schemas[j].second);
        // The name twice: the schema list and the name index.
        bytes += kColumnOverhead + 2 * heapOf(name) + cells / 8 + 1 + valueCellSize(kind) * cells;
        // Only text columns hold heap beyond their cells, and only the rowSize filled strings are
        // read.
        if (kind != StorageKind::ByteString || tablet.rowSize == 0) continue;
        const auto* texts =
            static_cast<const std::string*>(tablet.getValue(j, 0, tablet.schemas[j].second));
        for (size_t row = 0; row < tablet.rowSize; ++row) bytes += heapOf(texts[row]);
    }
    return bytes;
}

size_t heldBytes(const BatchWriteFailure& failure) {
    size_t bytes = 0;
    for (const Tablet& tablet : failure.tablets) bytes += sizeof(Tablet) + heldBytes(tablet);
    return bytes;
}

size_t heldBytes(const EncodedTablet& encoded) {
    // A negative row count is taken as zero.
    const size_t cells = encoded.rows > 0 ? static_cast<size_t>(encoded.rows) : 0;
    // A string made of n characters holds exactly n.
    size_t bytes = sizeof(Tablet) + kTabletOverhead + stringCopyHeap(encoded.device.size()) +
                   cells * sizeof(int64_t);
    bool texts = false;
    for (size_t j = 0; j < encoded.measurements.size() && j < encoded.types.size(); ++j) {
        const StorageKind kind =
            storageKindOf(static_cast<TSDataType::TSDataType>(encoded.types[j]));
        bytes += kColumnOverhead + 2 * stringCopyHeap(encoded.measurements[j].size()) + cells / 8 +
                 1 + valueCellSize(kind) * cells;
        if (kind == StorageKind::ByteString) {
            texts = true;
            // Each text cell counts as a string of at least one byte plus an allocation. For
            // example, 10 rows add 10 × 33 = 330 bytes before the characters.
            bytes += cells * (1 + kAllocationOverhead);
        }
    }
    // The texts' characters are among the encoded values.
    if (texts) bytes += encoded.values.size();
    return bytes;
}

size_t encodedHeap(const EncodedTablet& encoded) {
    size_t bytes = sizeof(EncodedTablet) + heapOf(encoded.device) + heapOf(encoded.values) +
                   heapOf(encoded.timestamps) + listHeap(encoded.types) +
                   listHeap(encoded.measurements);
    // Each name's own heap, beyond the list slot that holds it.
    for (const std::string& name : encoded.measurements) bytes += heapOf(name);
    return bytes;
}

}  // namespace batch
}  // namespace orvex
