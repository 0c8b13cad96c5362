/*
 * Encodes a tablet into the byte layouts an insert request carries, and prepares tablets for it.
 * getTime writes each timestamp as 8 big-endian bytes. getValue writes every column's value
 * section in schema order, then, for each column, a flag byte followed by its null bitmap when the
 * flag is set. Null cells are written as fixed placeholder values, so a section's size depends
 * only on the column kind and the row count, except for strings. filterNullColumns drops field
 * columns that are null in every row, and isTabletContainsSingleDevice tells whether all rows
 * share one device.
 */
#include "SessionUtils.h"

#include <cstring>
#include <limits>

#include "ByteOrder.h"
#include "Exceptions.h"

namespace {

using orvex::StorageKind;

// Placeholders written for null cells.
constexpr int32_t kNullInt32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kNullInt64 = std::numeric_limits<int64_t>::min();
constexpr uint32_t kNullFloatBits = 0x00800000u;           // 2^-126
constexpr uint64_t kNullDoubleBits = 0x0010000000000000u;  // 2^-1022
constexpr int32_t kNullDate = 10000101;                    // 1000-01-01

// Null bits of one column, or none when the column has no null row in use.
struct NullMask {
    const unsigned char* bytes = nullptr;
    // Bits are read least-significant first within a byte. Row 10, for example, is bit 2 of byte
    // 1. Callers test bytes for null before calling this.
    bool isNull(size_t row) const { return ((bytes[row >> 3] >> (row & 7)) & 1) != 0; }
};

// Null and value share one store, so the loops with nulls stay branch-free.
char* writeInt64(char* out, const void* array, size_t rows, NullMask nulls) {
    const int64_t* cells = static_cast<const int64_t*>(array);
    // Two loops keep the mask test out of the common case with no nulls.
    if (nulls.bytes == nullptr) {
        for (size_t r = 0; r < rows; ++r) {
            orvex::storeBigEndian64(out + 8 * r, static_cast<uint64_t>(cells[r]));
        }
    } else {
        for (size_t r = 0; r < rows; ++r) {
            const int64_t v = nulls.isNull(r) ? kNullInt64 : cells[r];
            orvex::storeBigEndian64(out + 8 * r, static_cast<uint64_t>(v));
        }
    }
    return out + 8 * rows;
}

char* writeDouble(char* out, const void* array, size_t rows, NullMask nulls) {
    const double* cells = static_cast<const double*>(array);
    if (nulls.bytes == nullptr) {
        for (size_t r = 0; r < rows; ++r) {
            orvex::storeBigEndian64(out + 8 * r, orvex::doubleBits(cells[r]));
        }
    } else {
        for (size_t r = 0; r < rows; ++r) {
            const uint64_t v = nulls.isNull(r) ? kNullDoubleBits : orvex::doubleBits(cells[r]);
            orvex::storeBigEndian64(out + 8 * r, v);
        }
    }
    return out + 8 * rows;
}

char* writeInt32(char* out, const void* array, size_t rows, NullMask nulls) {
    const int32_t* cells = static_cast<const int32_t*>(array);
    for (size_t r = 0; r < rows; ++r) {
        const int32_t v = (nulls.bytes != nullptr && nulls.isNull(r)) ? kNullInt32 : cells[r];
        orvex::storeBigEndian32(out + 4 * r, static_cast<uint32_t>(v));
    }
    return out + 4 * rows;
}

char* writeFloat(char* out, const void* array, size_t rows, NullMask nulls) {
    const float* cells = static_cast<const float*>(array);
    for (size_t r = 0; r < rows; ++r) {
        const uint32_t v = (nulls.bytes != nullptr && nulls.isNull(r)) ? kNullFloatBits
                                                                        : orvex::floatBits(cells[r]);
        orvex::storeBigEndian32(out + 4 * r, v);
    }
    return out + 4 * rows;
}

char* writeBoolean(char* out, const void* array, size_t rows, NullMask nulls) {
    const bool* cells = static_cast<const bool*>(array);
    for (size_t r = 0; r < rows; ++r) {
        // A null row is written as 0 (false), not as a separate placeholder.
        const bool v = (nulls.bytes == nullptr || !nulls.isNull(r)) && cells[r];
        out[r] = v ? 1 : 0;
    }
    return out + rows;
}

char* writeDate(char* out, const void* array, size_t rows, NullMask nulls) {
    const OrvexDate* cells = static_cast<const OrvexDate*>(array);
    for (size_t r = 0; r < rows; ++r) {
        // Only non-null rows go through parseDateExpressionToInt. Null rows get kNullDate without
        // conversion.
        const int32_t v = (nulls.bytes != nullptr && nulls.isNull(r))
                              ? kNullDate
                              : parseDateExpressionToInt(cells[r]);
        orvex::storeBigEndian32(out + 4 * r, static_cast<uint32_t>(v));
    }
    return out + 4 * rows;
}

char* writeStrings(char* out, const void* array, size_t rows, NullMask nulls) {
    const std::string* cells = static_cast<const std::string*>(array);
    for (size_t r = 0; r < rows; ++r) {
        if (nulls.bytes != nullptr && nulls.isNull(r)) {
            // A null string is written as a zero length with no bytes after it, the same four
            // bytes an empty string gives.
            std::memset(out, 0, 4);
            out += 4;
            continue;
        }
        const std::string& s = cells[r];
        // The length prefix is 4 big-endian bytes. valueSectionSize has already refused any string
        // over INT32_MAX bytes, so the cast keeps the size.
        orvex::storeBigEndian32(out, static_cast<uint32_t>(s.size()));
        std::memcpy(out + 4, s.data(), s.size());
        out += 4 + s.size();
    }
    return out;
}

// Bytes the value section of one column takes; checks string lengths against the int32
// length field.
size_t valueSectionSize(StorageKind kind, const void* array, size_t rows, NullMask nulls,
                        const std::string& columnName) {
    switch (kind) {
        case StorageKind::Boolean: return rows;
        case StorageKind::Int32:
        case StorageKind::Float:
        case StorageKind::Date: return 4 * rows;
        case StorageKind::Int64:
        case StorageKind::Double: return 8 * rows;
        case StorageKind::ByteString: {
            const std::string* cells = static_cast<const std::string*>(array);
            // Every row costs its 4-byte length, null or not, and only non-null rows add their
            // bytes. Example: "ab", null, "xyz" give 12 + 2 + 3 = 17 bytes.
            size_t total = 4 * rows;
            for (size_t r = 0; r < rows; ++r) {
                if (nulls.bytes != nullptr && nulls.isNull(r)) {
                    continue;
                }
                if (cells[r].size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
                    throw OrvexException("SessionUtils::getValue: string of " +
                                         std::to_string(cells[r].size()) + " bytes in column " +
                                         columnName + " does not fit a 32-bit length.");
                }
                total += cells[r].size();
            }
            return total;
        }
        // None falls through to 0, so such a column is given no value section.
        case StorageKind::None: break;
    }
    return 0;
}

std::shared_ptr<const Tablet> nonOwning(const Tablet& tablet) {
    // The no-op deleter makes the result an alias: it never frees the tablet and is only valid
    // while the caller's tablet lives.
    return std::shared_ptr<const Tablet>(&tablet, [](const Tablet*) {});
}

}  // namespace

std::string SessionUtils::getTime(const Tablet& tablet) {
    // Row bounds are checked before any timestamp is read. The row count comes from rowSize, not
    // from the size of the timestamps vector.
    tablet.checkRowBounds();
    const size_t rows = tablet.rowSize;
    std::string out;
    // Sized exactly at 8 bytes a row, so 3 rows give 24 bytes.
    out.resize(rows * 8);
    char* p = &out[0];
    const int64_t* ts = tablet.timestamps.data();
    for (size_t r = 0; r < rows; ++r) {
        orvex::storeBigEndian64(p + 8 * r, static_cast<uint64_t>(ts[r]));
    }
    return out;
}

std::string SessionUtils::getValue(const Tablet& tablet) {
    tablet.checkConsistency();
    const size_t rows = tablet.rowSize;
    const size_t columns = tablet.schemas.size();

    // Size the output once: a column's kind, masks and strings are visited here and then
    // written without further checks.
    std::vector<NullMask> masks(columns);
    // A column is flagged when its bitmap has any mark. Only flagged columns get a mask and a
    // bitmap section.
    std::vector<bool> flagged(columns);
    size_t total = 0;
    for (size_t i = 0; i < columns; ++i) {
        const BitMap& bitMap = tablet.bitMaps[i];
        flagged[i] = !bitMap.isAllUnmarked();
        // With zero rows no mask is taken, so the writers see no nulls and write nothing.
        if (flagged[i] && rows > 0) {
            masks[i].bytes = reinterpret_cast<const unsigned char*>(bitMap.getByteArray().data());
        }
        const StorageKind kind = orvex::storageKindOf(tablet.schemas[i].second);
        total += valueSectionSize(kind, tablet.values[i], rows, masks[i], tablet.schemas[i].first);
        // Counts the flag byte plus, when flagged, rows/8+1 bitmap bytes. Example: a flagged INT32
        // column of 10 rows costs 40 + 1 + 2 = 43 bytes.
        total += 1 + (flagged[i] ? rows / 8 + 1 : 0);
    }

    std::string out;
    out.resize(total);
    char* p = &out[0];
    // The value sections of all columns come first, in schema order. Each writer returns the
    // position just after its section.
    for (size_t i = 0; i < columns; ++i) {
        const void* array = tablet.values[i];
        switch (orvex::storageKindOf(tablet.schemas[i].second)) {
            case StorageKind::Boolean: p = writeBoolean(p, array, rows, masks[i]); break;
            case StorageKind::Int32: p = writeInt32(p, array, rows, masks[i]); break;
            case StorageKind::Int64: p = writeInt64(p, array, rows, masks[i]); break;
            case StorageKind::Float: p = writeFloat(p, array, rows, masks[i]); break;
            case StorageKind::Double: p = writeDouble(p, array, rows, masks[i]); break;
            case StorageKind::ByteString: p = writeStrings(p, array, rows, masks[i]); break;
            case StorageKind::Date: p = writeDate(p, array, rows, masks[i]); break;
            case StorageKind::None: break;  // refused by checkConsistency
        }
    }
    // Flag bytes and bitmaps follow all value sections, again in schema order, matching the sizes
    // counted in the first loop.
    for (size_t i = 0; i < columns; ++i) {
        *p++ = flagged[i] ? 1 : 0;
        if (flagged[i]) {
            const size_t n = rows / 8 + 1;
            // Copies the same rows/8+1 bytes per flagged column that the sizing loop counted.
            std::memcpy(p, tablet.bitMaps[i].getByteArray().data(), n);
            p += n;
        }
    }
    return out;
}

std::shared_ptr<const Tablet> SessionUtils::filterNullColumns(const Tablet& tablet) {
    const size_t columns = tablet.schemas.size();
    // An empty schema is returned unchecked, as an alias of the input.
    if (columns == 0) {
        return nonOwning(tablet);
    }
    tablet.checkConsistency();

    std::vector<size_t> kept;
    kept.reserve(columns);
    for (size_t i = 0; i < columns; ++i) {
        // Columns past the end of columnTypes count as field columns. Columns of any other
        // category are always kept.
        const bool fieldColumn = i >= tablet.columnTypes.size() || tablet.columnTypes[i] == FIELD;
        // A tablet with no rows has no all-null column, so nothing is dropped from it.
        const bool allNull = tablet.rowSize > 0 &&
                             tablet.bitMaps[i].isRangeAllMarked(0, tablet.rowSize);
        if (!(fieldColumn && allNull)) {
            kept.push_back(i);
        }
    }
    // When nothing is dropped, the input is returned as an alias, without a copy.
    if (kept.size() == columns) {
        return nonOwning(tablet);
    }
    if (kept.empty()) {
        // When every column is dropped, null tells the caller there is nothing to send.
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
    // The reduced tablet owns its data. Timestamps, each kept column's cells and its bitmap are
    // copied from the input, with column j taking input column kept[j].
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
    // One row counts as a single device without a lookup. Otherwise each row's device is compared
    // by value with row 0's.
    if (tablet.rowSize == 1) {
        return true;
    }
    const std::shared_ptr<storage::IDeviceID> first = tablet.getDeviceID(0);
    for (size_t r = 1; r < tablet.rowSize; ++r) {
        if (*tablet.getDeviceID(static_cast<int>(r)) != *first) {
            return false;
        }
    }
    return true;
}
