#include "batch/PieceEncoding.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "Exceptions.h"
#include "OrvexDate.h"
#include "batch/HeldBytes.h"
#include "model/ByteOrder.h"
#include "model/KindTraits.h"

namespace orvex {
namespace batch {

namespace {

constexpr size_t kAllNull = SIZE_MAX;
// A text cell at least this long is read back into the values' own buffer (tabletOf).
constexpr size_t kStolenText = 64 * 1024;

uint32_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The wire's placeholder for a null cell of a fixed-width kind, written over `n` cells.
void fillNulls(StorageKind kind, char* at, size_t n) {
    visitKind(
        kind,
        [&](auto traits) {
            using Traits = decltype(traits);
            if constexpr (Traits::kPlainWire) {
                constexpr size_t kWidth = Traits::kWireWidth;
                for (size_t r = 0; r < n; ++r) {
                    if constexpr (kWidth == 8) {
                        storeBigEndian64(at + 8 * r, Traits::kNullBits);
                    } else if constexpr (kWidth == 4) {
                        storeBigEndian32(at + 4 * r, Traits::kNullBits);
                    } else {
                        at[r] = static_cast<char>(Traits::kNullBits);
                    }
                }
            } else if constexpr (std::is_same_v<CellOf<Traits>, OrvexDate>) {
                for (size_t r = 0; r < n; ++r) {
                    storeBigEndian32(at + 4 * r, static_cast<uint32_t>(Traits::kNullDay));
                }
            }
            // Texts are written in row order, their nulls with them.
        },
        [] {});
}

// Writes the fixed-width stored cell at `p` as row `row` of a column starting at `at`;
// returns the cell's width.
inline size_t putFixed(StorageKind kind, const char* p, char* at, size_t row) {
    switch (kind) {
        case StorageKind::Boolean:
            at[row] = *p != 0 ? 1 : 0;
            return 1;
        case StorageKind::Int32:
        case StorageKind::Float:
        case StorageKind::Date:  // stored as its int form, which the wire carries
            storeBigEndian32(at + 4 * row, load32(p));
            return 4;
        default:  // Int64, Double
            storeBigEndian64(at + 8 * row, load64(p));
            return 8;
    }
}

// Reads an encoded tablet's fields in order, each read checked against what is left.
class Reader {
public:
    Reader(const std::string& bytes, const std::string& device) : bytes_(bytes), device_(device) {}
    const char* take(size_t n) {
        if (bytes_.size() - at_ < n) {
            throw OrvexException("BatchWriter: the encoded tablet of " + device_ + " is cut short");
        }
        const char* p = bytes_.data() + at_;
        at_ += n;
        return p;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    const std::string& bytes_;
    const std::string& device_;
    size_t at_ = 0;
};

}  // namespace

namespace {

// A piece being encoded, as its steps share it.
struct Encoding {
    const StoredRows& rows;
    const SendOrder& order;
    const Piece& piece;
    const Columns& columns;
    EncodedTablet& out;
    EncodeScratch& s;
    size_t n;               // rows
    size_t cellBytes = 0;   // of the kept columns' cells, the first part of the values
    size_t bitmapBytes = 0;  // of their bitmap flags and bitmaps, after the cells

    const char* rowAt(size_t row) const {
        return order.row(piece.picks.empty() ? piece.from + row : piece.picks[row]);
    }
    // Calls f(column, cell, text length) for each stored cell of the row at `at`.
    template <class F>
    void forEachCell(const char* at, F&& f) const {
        const char* p = StoredRows::cellsOf(at);
        rows.forEachColumn(StoredRows::shapeOf(at), [&](uint32_t c) {
            uint32_t length = 0;
            if (columns[c].kind == StorageKind::ByteString) std::memcpy(&length, p, 4);
            f(c, p, length);
            p += columns[c].width + length;
        });
    }
};

// What each of the piece's columns holds: its cells (s.count) and text bytes (s.text).
void countCells(Encoding& e) {
    EncodeScratch& s = e.s;
    const size_t width = e.piece.columns.size();
    s.slot.assign(e.columns.size(), -1);
    for (size_t j = 0; j < width; ++j) s.slot[e.piece.columns[j]] = static_cast<int32_t>(j);
    s.count.assign(width, 0);
    s.text.assign(width, 0);
    bool texts = false;
    for (uint32_t c : e.piece.columns) texts |= e.columns[c].kind == StorageKind::ByteString;
    if (e.piece.full && !texts) {
        s.count.assign(width, static_cast<uint32_t>(e.n));
        return;
    }
    for (size_t row = 0; row < e.n; ++row) {
        e.forEachCell(e.rowAt(row), [&](uint32_t c, const char*, uint32_t length) {
            const int32_t j = s.slot[c];
            if (j < 0) return;
            ++s.count[j];
            s.text[j] += length;
        });
    }
}

// Sizes `text` to `n` bytes that are all written next. One that holds fewer is made anew
// first: growing it would copy bytes about to be written over, and could double its capacity
// past what a fresh string of `n` bytes takes, which is what its piece was counted at.
void sizeForWriting(std::string& text, size_t n) {
    if (n > text.capacity()) std::string().swap(text);
    text.resize(n);
}

// The same for a list of `n` items.
template <typename T>
void sizeForWriting(std::vector<T>& list, size_t n) {
    if (n > list.capacity()) std::vector<T>().swap(list);
    list.resize(n);
}

// The same for a string given `from` whole.
void assignFresh(std::string& text, const std::string& from) {
    if (from.size() > text.capacity()) std::string().swap(text);
    text.assign(from);
}

// Where each kept column goes: its cells one after another, then every column's bitmap
// flag and, for a column with a null, its bitmap. Names the kept columns in `out`, in the
// piece's order, and leaves s.slot giving each buffer column its place among them (-1: not
// kept). Returns how many are kept.
size_t placeColumns(Encoding& e) {
    EncodeScratch& s = e.s;
    const size_t width = e.piece.columns.size();
    size_t kept = 0;
    s.at.clear();
    s.nulls.clear();
    s.nextRow.clear();
    for (size_t j = 0; j < width; ++j) {
        const uint32_t c = e.piece.columns[j];
        if (s.count[j] == 0) {
            s.slot[c] = -1;
            continue;
        }
        s.slot[c] = static_cast<int32_t>(kept++);
        s.at.push_back(e.cellBytes);
        e.cellBytes += e.n * e.columns[c].width + s.text[j];
        s.nulls.push_back(s.count[j] == e.n ? kAllNull : e.bitmapBytes + 1);
        e.bitmapBytes += 1 + (s.count[j] == e.n ? 0 : e.n / 8 + 1);
        s.nextRow.push_back(0);
    }
    sizeForWriting(e.out.measurements, kept);
    sizeForWriting(e.out.types, kept);
    for (uint32_t c : e.piece.columns) {
        const int32_t k = s.slot[c];
        if (k < 0) continue;
        assignFresh(e.out.measurements[k], e.columns[c].name);
        e.out.types[k] = static_cast<int32_t>(e.columns[c].type);
    }
    return kept;
}

// Writes the bitmap flags, and marks every row of a column with a null as null until its
// cell is written: its bit set (the spare bits of the last byte clear, as a tablet's), its
// fixed-width cell the kind's placeholder.
void markNulls(Encoding& e, char* values, char* bitmaps) {
    EncodeScratch& s = e.s;
    const size_t n = e.n;
    size_t flag = 0;
    for (uint32_t c : e.piece.columns) {
        const int32_t k = s.slot[c];
        if (k < 0) continue;
        if (s.nulls[k] == kAllNull) {
            bitmaps[flag++] = 0;
            continue;
        }
        bitmaps[flag] = 1;
        char* bits = bitmaps + s.nulls[k];
        std::memset(bits, 0xFF, n / 8);
        bits[n / 8] = static_cast<char>((1u << (n % 8)) - 1);
        fillNulls(e.columns[c].kind, values + s.at[k], n);
        flag += 1 + n / 8 + 1;
    }
}

// A piece whose rows all have its one shape: cell j of a row is column j, none is null, and
// every column is kept, in order.
void writeFullRows(Encoding& e, char* values, char* times) {
    EncodeScratch& s = e.s;
    const size_t width = e.piece.columns.size();
    s.kinds.resize(width);
    bool eightWide = true;  // every column of 8-byte cells, stored as the wire has them
    for (size_t j = 0; j < width; ++j) {
        const StorageKind kind = e.columns[e.piece.columns[j]].kind;
        s.kinds[j] = static_cast<uint8_t>(kind);
        eightWide = eightWide && (kind == StorageKind::Int64 || kind == StorageKind::Double);
    }
    if (eightWide) {
        // Wide rows of numbers, the common case: no branch per cell.
        const size_t* at = s.at.data();
        for (size_t row = 0; row < e.n; ++row) {
            const char* from = e.order.row(e.piece.from + row);
            storeBigEndian64(times + 8 * row, static_cast<uint64_t>(StoredRows::timeOf(from)));
            const char* p = StoredRows::cellsOf(from);
            char* to = values + 8 * row;
            for (size_t j = 0; j < width; ++j) storeBigEndian64(to + at[j], load64(p + 8 * j));
        }
        return;
    }
    for (size_t row = 0; row < e.n; ++row) {
        const char* at = e.order.row(e.piece.from + row);
        storeBigEndian64(times + 8 * row, static_cast<uint64_t>(StoredRows::timeOf(at)));
        const char* p = StoredRows::cellsOf(at);
        for (size_t j = 0; j < width; ++j) {
            const auto kind = static_cast<StorageKind>(s.kinds[j]);
            if (kind == StorageKind::ByteString) {
                const uint32_t length = load32(p);
                char* to = values + s.at[j];
                storeBigEndian32(to, length);
                std::memcpy(to + 4, p + 4, length);
                s.at[j] += 4 + length;
                p += 4 + length;
            } else {
                p += putFixed(kind, p, values + s.at[j], row);
            }
        }
    }
}

// Any other piece: each row's cells of kept columns written in place, its bits cleared.
void writeRows(Encoding& e, char* values, char* bitmaps, char* times) {
    EncodeScratch& s = e.s;
    const size_t n = e.n;
    for (size_t row = 0; row < n; ++row) {
        const char* at = e.rowAt(row);
        storeBigEndian64(times + 8 * row, static_cast<uint64_t>(StoredRows::timeOf(at)));
        e.forEachCell(at, [&](uint32_t c, const char* p, uint32_t length) {
            const int32_t k = s.slot[c];
            if (k < 0) return;
            const StorageKind kind = e.columns[c].kind;
            if (kind == StorageKind::ByteString) {
                // A text column's cells follow one another: the rows without one before this
                // one are null, a zero length each.
                char* to = values + s.at[k];
                const size_t skipped = row - s.nextRow[k];
                std::memset(to, 0, 4 * skipped);
                storeBigEndian32(to + 4 * skipped, length);
                std::memcpy(to + 4 * skipped + 4, p + 4, length);
                s.at[k] += 4 * skipped + 4 + length;
                s.nextRow[k] = static_cast<uint32_t>(row + 1);
            } else {
                putFixed(kind, p, values + s.at[k], row);
            }
            if (s.nulls[k] != kAllNull) {
                char& bits = bitmaps[s.nulls[k] + row / 8];
                bits = static_cast<char>(bits & ~(1 << (row % 8)));
            }
        });
    }
    // Trailing rows without a text are null too.
    for (uint32_t c : e.piece.columns) {
        const int32_t k = s.slot[c];
        if (k < 0 || e.columns[c].kind != StorageKind::ByteString) continue;
        std::memset(values + s.at[k], 0, 4 * (n - s.nextRow[k]));
    }
}

}  // namespace

void encodePiece(const StoredRows& rows, const SendOrder& order, const Piece& piece,
                 EncodedTablet& out, EncodeScratch& scratch) {
    Encoding e{rows, order, piece, *rows.columns(), out, scratch, piece.to - piece.from};
    countCells(e);
    assignFresh(out.device, rows.key());
    out.rows = static_cast<int32_t>(e.n);
    if (placeColumns(e) == 0) {
        out.values.clear();
        out.timestamps.clear();
        return;
    }
    // Every byte of the values and times is written below: a buffer kept from an earlier
    // tablet is only resized, which writes nothing when it held as many.
    sizeForWriting(out.values, e.cellBytes + e.bitmapBytes);
    sizeForWriting(out.timestamps, 8 * e.n);
    char* values = &out.values[0];
    char* bitmaps = values + e.cellBytes;
    char* times = &out.timestamps[0];
    markNulls(e, values, bitmaps);
    if (piece.full) {
        writeFullRows(e, values, times);
    } else {
        writeRows(e, values, bitmaps, times);
    }
}

namespace {

// The heap a string of `n` bytes takes when made anew: none within its in-place capacity
// (15 bytes in the standard libraries the project builds with), else an allocation of at
// least twice that capacity, its terminator included.
size_t stringMemory(size_t n) {
    constexpr size_t kInPlace = 15;
    if (n <= kInPlace) return 0;
    return std::max(n, 2 * kInPlace) + 1 + kAllocationOverhead;
}

}  // namespace

size_t encodedMemory(const Piece& piece, const std::string& key, const Columns& columns,
                     size_t valueBytes) {
    const size_t width = piece.columns.size();
    const size_t names = width * sizeof(std::string) + kAllocationOverhead;
    const size_t types = width * sizeof(int32_t) + kAllocationOverhead;
    size_t bytes = sizeof(EncodedTablet) + stringMemory(key.size()) + stringMemory(valueBytes) +
                   stringMemory(8 * (piece.to - piece.from)) + names + types;
    for (uint32_t c : piece.columns) bytes += stringMemory(columns[c].name.size());
    return bytes;
}

void fitEncoded(EncodedTablet& out, size_t counted) noexcept {
    if (encodedHeap(out) <= counted) return;
    // Each shrinks to its size, or stays as it was when memory runs out.
    out.device.shrink_to_fit();
    out.values.shrink_to_fit();
    out.timestamps.shrink_to_fit();
    out.types.shrink_to_fit();
    out.measurements.shrink_to_fit();
    for (std::string& name : out.measurements) name.shrink_to_fit();
}

Tablet tabletOf(EncodedTablet&& encoded) {
    const std::string& device = encoded.device;
    const size_t width = encoded.measurements.size();
    if (encoded.types.size() != width || encoded.rows < 0 ||
        encoded.timestamps.size() != 8 * static_cast<size_t>(encoded.rows)) {
        throw OrvexException("BatchWriter: the encoded tablet of " + device + " is malformed");
    }
    const size_t n = static_cast<size_t>(encoded.rows);
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    schemas.reserve(width);
    for (size_t j = 0; j < width; ++j) {
        const auto type = static_cast<TSDataType::TSDataType>(encoded.types[j]);
        if (storageKindOf(type) == StorageKind::None) {
            throw OrvexException("BatchWriter: the encoded tablet of " + device + " is malformed");
        }
        schemas.emplace_back(encoded.measurements[j], type);
    }
    Tablet tablet(device, schemas, static_cast<int>(n));
    tablet.rowSize = n;
    for (size_t r = 0; r < n; ++r) {
        tablet.timestamps[r] = static_cast<int64_t>(loadBigEndian64(&encoded.timestamps[8 * r]));
    }
    Reader in(encoded.values, device);
    // The largest text cell, when it is large, is made of the values' own buffer once
    // everything else is read from it: a row of one long text is not held twice.
    std::string* stolen = nullptr;
    size_t stolenAt = 0;
    size_t stolenLength = kStolenText - 1;
    for (size_t j = 0; j < width; ++j) {
        const TSDataType::TSDataType type = schemas[j].second;
        char* base = static_cast<char*>(tablet.getValue(j, 0, type));
        switch (storageKindOf(type)) {
            case StorageKind::Boolean:
                for (size_t r = 0; r < n; ++r) reinterpret_cast<bool*>(base)[r] = *in.take(1) != 0;
                break;
            // The block swap turns big-endian cells back into host order.
            case StorageKind::Int32:
            case StorageKind::Float:
                storeBigEndian32Block(base, in.take(4 * n), n);
                break;
            case StorageKind::Int64:
            case StorageKind::Double:
                storeBigEndian64Block(base, in.take(8 * n), n);
                break;
            case StorageKind::Date:
                for (size_t r = 0; r < n; ++r) {
                    reinterpret_cast<OrvexDate*>(base)[r] =
                        parseIntToDate(static_cast<int32_t>(loadBigEndian32(in.take(4))));
                }
                break;
            default:  // ByteString
                for (size_t r = 0; r < n; ++r) {
                    const uint32_t length = loadBigEndian32(in.take(4));
                    const char* text = in.take(length);
                    std::string& cell = reinterpret_cast<std::string*>(base)[r];
                    if (length > stolenLength) {
                        if (stolen != nullptr) {
                            stolen->assign(encoded.values.data() + stolenAt, stolenLength);
                        }
                        stolen = &cell;
                        stolenAt = static_cast<size_t>(text - encoded.values.data());
                        stolenLength = length;
                    } else {
                        cell.assign(text, length);
                    }
                }
                break;
        }
    }
    for (size_t j = 0; j < width; ++j) {
        if (*in.take(1) == 0) continue;
        const char* bits = in.take(n / 8 + 1);
        for (size_t r = 0; r < n; ++r) {
            if (((bits[r / 8] >> (r % 8)) & 1) != 0) tablet.bitMaps[j].mark(r);
        }
    }
    if (!in.done()) {
        throw OrvexException("BatchWriter: the encoded tablet of " + device + " is malformed");
    }
    if (stolen != nullptr) {
        *stolen = std::move(encoded.values);
        std::memmove(&(*stolen)[0], stolen->data() + stolenAt, stolenLength);
        stolen->resize(stolenLength);
    }
    return tablet;
}

}  // namespace batch
}  // namespace orvex
