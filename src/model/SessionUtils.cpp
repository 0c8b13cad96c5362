#include "SessionUtils.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Exceptions.h"
#include "MyStringBuffer.h"
#include "model/ByteOrder.h"
#include "model/StringLength.h"

namespace {

using orvex::StorageKind;

// Placeholders written for null cells.
constexpr int32_t kNullInt32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kNullInt64 = std::numeric_limits<int64_t>::min();
constexpr uint32_t kNullFloatBits = 0x00800000u;           // 2^-126
constexpr uint64_t kNullDoubleBits = 0x0010000000000000u;  // 2^-1022
constexpr int32_t kNullDate = 10000101;                    // 1000-01-01

// Null bits of one column; none when no bit of its mask is set, so that such a column is
// written without a single null test.
struct NullMask {
    const unsigned char* bytes = nullptr;
    bool isNull(size_t row) const { return ((bytes[row >> 3] >> (row & 7)) & 1) != 0; }
};

// Appends to a string reserved to its final size through a small cache-resident block: the
// output is never zero-filled first (as std::string::resize would), cells are stored through
// a raw pointer, and the string sees one append per block rather than one per cell.
class BlockWriter {
public:
    static constexpr size_t kBlock = 16384;

    explicit BlockWriter(std::string& out) : out_(out) {}

    // Contiguous room for n <= kBlock bytes; commit(n) after writing them.
    char* room(size_t n) {
        if (used_ + n > kBlock) flush();
        return block_ + used_;
    }
    void commit(size_t n) { used_ += n; }

    void append(const char* data, size_t n) {
        if (n <= kBlock) {
            std::memcpy(room(n), data, n);
            commit(n);
        } else {
            flush();
            out_.append(data, n);
        }
    }

    void flush() {
        out_.append(block_, used_);
        used_ = 0;
    }

private:
    std::string& out_;
    size_t used_ = 0;
    char block_[kBlock];
};

// Rows per block of a fixed-width column; a multiple of 8, so a block starts on a mask byte.
template <size_t Width>
constexpr size_t kRowsPerBlock = BlockWriter::kBlock / Width;
static_assert(kRowsPerBlock<8> % 8 == 0 && kRowsPerBlock<4> % 8 == 0,
              "blocks start on a mask byte");

// Fixed-width cells are written a block at a time, swapped to big-endian, null rows as the
// kind's placeholder.
template <size_t Width>
void writeFixedBlocks(BlockWriter& writer, const void* array, size_t rows, NullMask nulls,
                      uint64_t nullBits) {
    const char* cells = static_cast<const char*>(array);
    for (size_t start = 0; start < rows; start += kRowsPerBlock<Width>) {
        const size_t n = std::min(kRowsPerBlock<Width>, rows - start);
        char* p = writer.room(n * Width);
        const char* in = cells + start * Width;
        if (nulls.bytes == nullptr) {
            if constexpr (Width == 8) {
                orvex::storeBigEndian64Block(p, in, n);
            } else {
                orvex::storeBigEndian32Block(p, in, n);
            }
        } else {
            const unsigned char* mask = nulls.bytes + start / 8;
            if constexpr (Width == 8) {
                orvex::storeBigEndian64BlockMasked(p, in, n, mask, nullBits);
            } else {
                orvex::storeBigEndian32BlockMasked(p, in, n, mask, static_cast<uint32_t>(nullBits));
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

void writeColumn(BlockWriter& writer, StorageKind kind, const void* array, size_t rows,
                 NullMask nulls) {
    switch (kind) {
        case StorageKind::Boolean: {
            // A bool cell is stored as 0 or 1, as the wire wants: copied as it is.
            const char* cells = static_cast<const char*>(array);
            for (size_t start = 0; start < rows; start += BlockWriter::kBlock) {
                const size_t n = std::min(BlockWriter::kBlock, rows - start);
                char* p = writer.room(n);
                if (nulls.bytes == nullptr) {
                    std::memcpy(p, cells + start, n);
                } else {
                    for (size_t k = 0; k < n; ++k) {
                        p[k] = nulls.isNull(start + k) ? 0 : cells[start + k];
                    }
                }
                writer.commit(n);
            }
            break;
        }
        case StorageKind::Int32:
            writeFixedBlocks<4>(writer, array, rows, nulls, static_cast<uint32_t>(kNullInt32));
            break;
        case StorageKind::Int64:
            writeFixedBlocks<8>(writer, array, rows, nulls, static_cast<uint64_t>(kNullInt64));
            break;
        case StorageKind::Float:
            writeFixedBlocks<4>(writer, array, rows, nulls, kNullFloatBits);
            break;
        case StorageKind::Double:
            writeFixedBlocks<8>(writer, array, rows, nulls, kNullDoubleBits);
            break;
        case StorageKind::Date: {
            // Checked row by row: a null row may hold an unset date, which must not be validated.
            const OrvexDate* cells = static_cast<const OrvexDate*>(array);
            for (size_t r = 0; r < rows; ++r) {
                const bool isNull = nulls.bytes != nullptr && nulls.isNull(r);
                const int32_t v = isNull ? kNullDate : parseDateExpressionToInt(cells[r]);
                orvex::storeBigEndian32(writer.room(4), static_cast<uint32_t>(v));
                writer.commit(4);
            }
            break;
        }
        case StorageKind::ByteString: {
            const std::string* cells = static_cast<const std::string*>(array);
            for (size_t r = 0; r < rows; ++r) {
                if (nulls.bytes != nullptr && nulls.isNull(r)) {
                    std::memset(writer.room(4), 0, 4);
                    writer.commit(4);
                    continue;
                }
                const std::string& cell = cells[r];
                const size_t len = cell.size();
                if (4 + len <= BlockWriter::kBlock) {
                    char* p = writer.room(4 + len);
                    orvex::storeBigEndian32(p, static_cast<uint32_t>(len));
                    copyShort(p + 4, cell.data(), len);
                    writer.commit(4 + len);
                } else {
                    char prefix[4];
                    orvex::storeBigEndian32(prefix, static_cast<uint32_t>(len));
                    writer.append(prefix, 4);
                    writer.append(cell.data(), len);
                }
            }
            break;
        }
        case StorageKind::None:
            break;  // refused by checkConsistency before anything is written
    }
}

// Bytes the value section of one column takes; checks string lengths against the int32
// length field.
size_t valueSectionSize(StorageKind kind, const void* array, size_t rows, NullMask nulls) {
    switch (kind) {
        case StorageKind::Boolean:
            return rows;
        case StorageKind::Int32:
        case StorageKind::Float:
        case StorageKind::Date:
            return 4 * rows;
        case StorageKind::Int64:
        case StorageKind::Double:
            return 8 * rows;
        case StorageKind::ByteString: {
            const std::string* cells = static_cast<const std::string*>(array);
            size_t total = 4 * rows;
            for (size_t r = 0; r < rows; ++r) {
                if (nulls.bytes != nullptr && nulls.isNull(r)) {
                    continue;
                }
                total += orvex::stringLengthField(cells[r].size(), "SessionUtils::getValue");
            }
            return total;
        }
        case StorageKind::None:
            break;
    }
    return 0;
}

std::shared_ptr<const Tablet> nonOwning(const Tablet& tablet) {
    return std::shared_ptr<const Tablet>(&tablet, [](const Tablet*) {});
}

}  // namespace

std::string SessionUtils::getTime(const Tablet& tablet) {
    tablet.checkRowBounds();
    const size_t rows = tablet.rowSize;
    const int64_t* ts = tablet.timestamps.data();
    std::string out;
    out.reserve(rows * 8);
    BlockWriter writer(out);
    writeFixedBlocks<8>(writer, ts, rows, NullMask(), 0);
    writer.flush();
    return out;
}

std::string SessionUtils::getValue(const Tablet& tablet) {
    tablet.checkConsistency();
    const size_t rows = tablet.rowSize;
    const size_t columns = tablet.schemas.size();

    // Size the output once: a column's kind, masks and strings are visited here and then
    // written without further checks.
    std::vector<NullMask> masks(columns);
    std::vector<bool> flagged(columns);
    size_t total = 0;
    for (size_t i = 0; i < columns; ++i) {
        const BitMap& bitMap = tablet.bitMaps[i];
        flagged[i] = !bitMap.isAllUnmarked();
        if (flagged[i] && rows > 0) {
            masks[i].bytes = reinterpret_cast<const unsigned char*>(bitMap.getByteArray().data());
        }
        const StorageKind kind = orvex::storageKindOf(tablet.schemas[i].second);
        total += valueSectionSize(kind, tablet.values[i], rows, masks[i]);
        total += 1 + (flagged[i] ? rows / 8 + 1 : 0);
    }

    std::string out;
    out.reserve(total);
    BlockWriter writer(out);
    for (size_t i = 0; i < columns; ++i) {
        writeColumn(writer, orvex::storageKindOf(tablet.schemas[i].second), tablet.values[i], rows,
                    masks[i]);
    }
    for (size_t i = 0; i < columns; ++i) {
        const char flag = flagged[i] ? 1 : 0;
        writer.append(&flag, 1);
        if (flagged[i]) {
            writer.append(tablet.bitMaps[i].getByteArray().data(), rows / 8 + 1);
        }
    }
    writer.flush();
    return out;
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
