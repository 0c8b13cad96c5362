#include "SessionUtils.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "Exceptions.h"
#include "MyStringBuffer.h"
#include "model/ByteOrder.h"
#include "model/KindTraits.h"
#include "model/StringLength.h"
#include "model/TimeEncoding.h"

namespace {

using orvex::StorageKind;

// Null bits of one column; none when no bit of its mask is set, so that such a column is
// written without a single null test.
struct NullMask {
    const unsigned char* bytes = nullptr;
    bool isNull(size_t row) const { return ((bytes[row >> 3] >> (row & 7)) & 1) != 0; }
};

// Writes an encoding into a caller's string in one pass, without knowing its size first.
// The bytes the string already holds are written over in place (a buffer reused from the
// previous request: no allocation, no zero-filling, every byte written once). Once they run
// out, the string is cut to what was written and the rest goes through a small cache-resident
// block appended to it, so new memory is also written once and the string's own geometric
// growth amortises any reallocation. finish() leaves the string holding exactly the output.
class OutputWriter {
public:
    static constexpr size_t kBlock = 16384;

    explicit OutputWriter(std::string& out) : out_(out) {
        if (!out.empty()) {
            direct_ = &out[0];
            cur_ = direct_;
            end_ = direct_ + out.size();
        } else {
            cur_ = block_;
            end_ = block_ + kBlock;
        }
    }

    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Contiguous room for n <= kBlock bytes; commit(n) after writing them.
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - cur_) < n) makeRoom();
        return cur_;
    }
    void commit(size_t n) { cur_ += n; }

    // For loops that keep the write position in a local: room from cursor() to limit(), then
    // setCursor() to the end of what was written before any other call.
    char* cursor() const { return cur_; }
    char* limit() const { return end_; }
    void setCursor(char* cursor) { cur_ = cursor; }

    void append(const char* data, size_t n) {
        if (n <= kBlock || static_cast<size_t>(end_ - cur_) >= n) {
            if (static_cast<size_t>(end_ - cur_) < n) makeRoom();
            std::memcpy(cur_, data, n);
            cur_ += n;
            return;
        }
        makeRoom();
        flush();
        out_.append(data, n);
    }

    void finish() {
        if (direct_ != nullptr) {
            out_.resize(static_cast<size_t>(cur_ - direct_));
        } else {
            flush();
        }
    }

private:
    // Out of room: leaves the string's own bytes for the block, or empties the block.
    void makeRoom() {
        if (direct_ != nullptr) {
            out_.resize(static_cast<size_t>(cur_ - direct_));
            direct_ = nullptr;
        } else {
            flush();
        }
        cur_ = block_;
        end_ = block_ + kBlock;
    }
    void flush() {
        out_.append(block_, static_cast<size_t>(cur_ - block_));
        cur_ = block_;
    }

    std::string& out_;
    // While non-null, output goes straight into the string's own bytes; then into block_.
    char* direct_ = nullptr;
    char* cur_;
    char* end_;
    char block_[kBlock];
};

// Rows per block of a fixed-width column; a multiple of 8, so a block starts on a mask byte.
template <size_t Width>
constexpr size_t kRowsPerBlock = OutputWriter::kBlock / Width;
static_assert(kRowsPerBlock<8> % 8 == 0 && kRowsPerBlock<4> % 8 == 0,
              "blocks start on a mask byte");

// Fixed-width cells are written a block at a time, swapped to big-endian, null rows as the
// kind's placeholder.
template <size_t Width>
void writeFixedBlocks(OutputWriter& writer, const void* array, size_t rows, NullMask nulls,
                      uint64_t nullBits) {
    const char* cells = static_cast<const char*>(array);
    for (size_t start = 0; start < rows; start += kRowsPerBlock<Width>) {
        const size_t n = std::min(kRowsPerBlock<Width>, rows - start);
        char* p = writer.room(n * Width);
        const char* in = cells + start * Width;
        if (nulls.bytes == nullptr) {
            if constexpr (Width == 8) {
                orvex::storeBigEndian64Block(p, in, n);
            } else if constexpr (Width == 4) {
                orvex::storeBigEndian32Block(p, in, n);
            } else {
                static_assert(Width == 1, "no block swap for this width");
                std::memcpy(p, in, n);  // a single byte is its own big-endian form
            }
        } else {
            const unsigned char* mask = nulls.bytes + start / 8;
            if constexpr (Width == 8) {
                orvex::storeBigEndian64BlockMasked(p, in, n, mask, nullBits);
            } else if constexpr (Width == 4) {
                orvex::storeBigEndian32BlockMasked(p, in, n, mask, static_cast<uint32_t>(nullBits));
            } else {
                for (size_t k = 0; k < n; ++k) {
                    p[k] = nulls.isNull(start + k) ? static_cast<char>(nullBits) : in[k];
                }
            }
        }
        writer.commit(n * Width);
    }
}

// memcpy for the short cells that dominate text columns: fixed-size moves the compiler
// inlines (two overlapping ones cover any length between the sizes), no library call.
inline void copyShort(char* dst, const char* src, size_t len) {
    if (len >= 8 && len <= 16) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + len - 8, src + len - 8, 8);
    } else if (len >= 4 && len < 8) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + len - 4, src + len - 4, 4);
    } else if (len < 4) {
        for (size_t i = 0; i < len; ++i) dst[i] = src[i];
    } else {
        std::memcpy(dst, src, len);
    }
}

// Rows [from, to) of a text column: each cell its 32-bit length, then its bytes. The write
// position stays in a local; the writer is consulted only when the room runs out.
template <bool kHasNulls>
void writeTextRows(OutputWriter& writer, const std::string* cells, size_t from, size_t to,
                   NullMask nulls, size_t prefetchAhead) {
    char* p = writer.cursor();
    char* end = writer.limit();
    auto prefetch = [&](size_t r) {
        if (prefetchAhead != 0) {
            __builtin_prefetch(cells[r + prefetchAhead].data());
        }
    };
    // One cell with every check: null mark, 32-bit length, room.
    auto writeChecked = [&](size_t r) {
        prefetch(r);
        if (kHasNulls && nulls.isNull(r)) {
            if (end - p < 4) {
                writer.setCursor(p);
                p = writer.room(4);
                end = writer.limit();
            }
            std::memset(p, 0, 4);
            p += 4;
            return;
        }
        const std::string& cell = cells[r];
        const size_t len = cell.size();
        const uint32_t field = orvex::stringLengthField(len, "SessionUtils::getValue");
        const size_t need = 4 + len;
        if (static_cast<size_t>(end - p) < need) {
            writer.setCursor(p);
            if (need > OutputWriter::kBlock) {
                char prefix[4];
                orvex::storeBigEndian32(prefix, field);
                writer.append(prefix, 4);
                writer.append(cell.data(), len);
                p = writer.cursor();
                end = writer.limit();
                return;
            }
            p = writer.room(need);
            end = writer.limit();
        }
        orvex::storeBigEndian32(p, field);
        copyShort(p + 4, cell.data(), len);
        p += need;
    };

    size_t r = from;
    if (!kHasNulls) {
        // A group of short cells that fits the room left is written without a check per
        // cell: no length among them can reach the 32-bit limit, and their sum is known.
        constexpr size_t kGroup = 8;
        constexpr size_t kShortGroupBytes = 1024;
        for (; r + kGroup <= to; r += kGroup) {
            size_t bytes = 0;
            for (size_t k = 0; k < kGroup; ++k) bytes += cells[r + k].size();
            if (bytes > kShortGroupBytes || static_cast<size_t>(end - p) < bytes + 4 * kGroup) {
                for (size_t k = 0; k < kGroup; ++k) writeChecked(r + k);
                continue;
            }
            for (size_t k = 0; k < kGroup; ++k) {
                prefetch(r + k);
                const std::string& cell = cells[r + k];
                const size_t len = cell.size();
                orvex::storeBigEndian32(p, static_cast<uint32_t>(len));
                copyShort(p + 4, cell.data(), len);
                p += 4 + len;
            }
        }
    }
    for (; r < to; ++r) writeChecked(r);
    writer.setCursor(p);
}

// Text cells in one pass: each string is read once, its length checked against the 32-bit
// length field as it is written. The bytes of the cells ahead are prefetched: a tablet's
// strings live in their own heap blocks, wherever the allocator put them, so without it every
// cell of a column filled out of order waits for memory.
template <bool kHasNulls>
void writeTextColumn(OutputWriter& writer, const std::string* cells, size_t rows, NullMask nulls) {
    constexpr size_t kPrefetchAhead = 64;
    const size_t prefetched = rows > kPrefetchAhead ? rows - kPrefetchAhead : 0;
    writeTextRows<kHasNulls>(writer, cells, 0, prefetched, nulls, kPrefetchAhead);
    writeTextRows<kHasNulls>(writer, cells, prefetched, rows, nulls, 0);
}

void writeColumn(OutputWriter& writer, StorageKind kind, const void* array, size_t rows,
                 NullMask nulls) {
    orvex::visitKind(
        kind,
        [&](auto traits) {
            using Traits = decltype(traits);
            using Cell = orvex::CellOf<Traits>;
            if constexpr (Traits::kPlainWire) {
                // Swapped a block at a time; a bool cell, stored as 0 or 1 as the wire
                // wants, is copied as it is.
                writeFixedBlocks<Traits::kWireWidth>(writer, array, rows, nulls, Traits::kNullBits);
            } else if constexpr (std::is_same_v<Cell, OrvexDate>) {
                // Checked row by row: a null row may hold an unset date, which must not be
                // validated.
                const OrvexDate* cells = static_cast<const OrvexDate*>(array);
                for (size_t r = 0; r < rows; ++r) {
                    const bool isNull = nulls.bytes != nullptr && nulls.isNull(r);
                    const int32_t v =
                        isNull ? Traits::kNullDay : parseDateExpressionToInt(cells[r]);
                    orvex::storeBigEndian32(writer.room(4), static_cast<uint32_t>(v));
                    writer.commit(4);
                }
            } else {
                static_assert(std::is_same_v<Cell, std::string>, "a kind without an encoder");
                const auto* cells = static_cast<const std::string*>(array);
                if (nulls.bytes == nullptr) {
                    writeTextColumn<false>(writer, cells, rows, nulls);
                } else {
                    writeTextColumn<true>(writer, cells, rows, nulls);
                }
            }
        },
        [] {});  // refused by checkConsistency before anything is written
}

std::shared_ptr<const Tablet> nonOwning(const Tablet& tablet) {
    return std::shared_ptr<const Tablet>(&tablet, [](const Tablet*) {});
}

}  // namespace

std::string SessionUtils::getTime(const Tablet& tablet) {
    std::string out;
    out.reserve(tablet.rowSize * 8);
    getTimeInto(tablet, out);
    return out;
}

void SessionUtils::getTimeInto(const Tablet& tablet, std::string& out) {
    tablet.checkRowBounds();
    OutputWriter writer(out);
    writeFixedBlocks<8>(writer, tablet.timestamps.data(), tablet.rowSize, NullMask(), 0);
    writer.finish();
}

bool orvex::getTimeIntoTestingOrder(const Tablet& tablet, std::string& out) {
    tablet.checkRowBounds();
    OutputWriter writer(out);
    const int64_t* times = tablet.timestamps.data();
    const size_t rows = tablet.rowSize;
    bool ascending = true;
    for (size_t start = 0; start < rows; start += kRowsPerBlock<8>) {
        const size_t n = std::min(kRowsPerBlock<8>, rows - start);
        ascending &= orvex::storeBigEndian64BlockAscending(writer.room(n * 8), times + start, n);
        // The pair across the block boundary.
        if (start > 0) ascending &= times[start - 1] <= times[start];
        writer.commit(n * 8);
    }
    writer.finish();
    return ascending;
}

std::string SessionUtils::getValue(const Tablet& tablet) {
    std::string out;
    getValueInto(tablet, out);
    return out;
}

void SessionUtils::getValueInto(const Tablet& tablet, std::string& out) {
    try {
        tablet.checkConsistency();
        const size_t rows = tablet.rowSize;
        const size_t columns = tablet.schemas.size();

        std::vector<NullMask> masks(columns);
        std::vector<char> flagged(columns);
        // The encoding's size, text bytes included (a null cell's too: at most a little
        // over), reserved at once: a string grown by doubling as a large text arrives would
        // take up to twice the request.
        size_t bytes = 0;
        for (size_t i = 0; i < columns; ++i) {
            const BitMap& bitMap = tablet.bitMaps[i];
            flagged[i] = bitMap.isAllUnmarked() ? 0 : 1;
            if (flagged[i] != 0 && rows > 0) {
                masks[i].bytes =
                    reinterpret_cast<const unsigned char*>(bitMap.getByteArray().data());
            }
            const StorageKind kind = orvex::storageKindOf(tablet.schemas[i].second);
            bytes += rows * orvex::wireWidth(kind);
            bytes += 1 + (flagged[i] != 0 ? rows / 8 + 1 : 0);
            if (kind == StorageKind::ByteString) {
                // Only the strings' sizes are read here, not their bytes.
                const auto* cells = static_cast<const std::string*>(tablet.values[i]);
                for (size_t r = 0; r < rows; ++r) bytes += cells[r].size();
            }
        }
        if (out.capacity() < bytes) {
            out.reserve(bytes);
        }

        OutputWriter writer(out);
        for (size_t i = 0; i < columns; ++i) {
            writeColumn(writer, orvex::storageKindOf(tablet.schemas[i].second), tablet.values[i],
                        rows, masks[i]);
        }
        for (size_t i = 0; i < columns; ++i) {
            writer.append(&flagged[i], 1);
            if (flagged[i] != 0) {
                writer.append(tablet.bitMaps[i].getByteArray().data(), rows / 8 + 1);
            }
        }
        writer.finish();
    } catch (...) {
        out.clear();
        throw;
    }
}

std::shared_ptr<const Tablet> SessionUtils::filterNullColumns(const Tablet& tablet) {
    const size_t columns = tablet.schemas.size();
    if (columns == 0) {
        return nonOwning(tablet);
    }
    tablet.checkConsistency();

    std::vector<size_t> kept;
    kept.reserve(columns);
    for (size_t i = 0; i < columns; ++i) {
        const bool fieldColumn = i >= tablet.columnTypes.size() || tablet.columnTypes[i] == FIELD;
        const bool allNull =
            tablet.rowSize > 0 && tablet.bitMaps[i].isRangeAllMarked(0, tablet.rowSize);
        if (!(fieldColumn && allNull)) {
            kept.push_back(i);
        }
    }
    if (kept.size() == columns) {
        return nonOwning(tablet);
    }
    if (kept.empty()) {
        return nullptr;
    }

    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    std::vector<ColumnCategory> categories;
    schemas.reserve(kept.size());
    categories.reserve(kept.size());
    for (size_t i : kept) {
        schemas.push_back(tablet.schemas[i]);
        categories.push_back(i < tablet.columnTypes.size() ? tablet.columnTypes[i] : FIELD);
    }
    std::shared_ptr<Tablet> reduced = Tablet::createWithoutValueColumns(
        tablet.deviceId, schemas, categories, tablet.maxRowNumber, tablet.isAligned);
    reduced->timestamps = tablet.timestamps;
    reduced->rowSize = tablet.rowSize;
    for (size_t j = 0; j < kept.size(); ++j) {
        reduced->copyColumnFrom(j, tablet, kept[j]);
        reduced->bitMaps[j] = tablet.bitMaps[kept[j]];
    }
    return reduced;
}

bool SessionUtils::isTabletContainsSingleDevice(const Tablet& tablet) {
    if (tablet.rowSize == 1) {
        return true;
    }
    // Row 0's key checks the tag columns (indexes, string types, rows in use). Every row's
    // key is deviceId plus as many tag cells, so two keys are equal exactly when their tag
    // cells are, trailing empty ones included: the cells are compared in place, without
    // building a key per row.
    tablet.getDeviceID(0);
    for (int k : tablet.tagColumnIndexes) {
        const size_t column = static_cast<size_t>(k);
        const TSDataType::TSDataType type = tablet.schemas[column].second;
        const std::string& first =
            *static_cast<const std::string*>(tablet.getValue(column, 0, type));
        for (size_t r = 1; r < tablet.rowSize; ++r) {
            if (*static_cast<const std::string*>(tablet.getValue(column, r, type)) != first) {
                return false;
            }
        }
    }
    return true;
}
