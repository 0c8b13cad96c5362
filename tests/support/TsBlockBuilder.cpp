/*
 * Writes result blocks byte by byte in the layout given in the header. build() writes the header,
 * then the time column, then each value column through encodeColumn. encodeColumn either writes an
 * array body directly or puts RUN_LENGTH marker bytes before one. encodeArrayBody is the shared
 * core: a null flag byte with an optional bitmap, then the values in the chosen encoding. Cells
 * are converted loosely, so a cell of the wrong kind is written as 0 or as empty bytes rather than
 * rejected.
 */
#include "support/TsBlockBuilder.h"

#include <cstring>

#include "model/ByteOrder.h"

namespace orvex {
namespace test {

// The cast to unsigned writes negative values as two's complement; -1 becomes FF FF FF FF.
void appendInt32(std::string& out, int32_t v) {
    char bytes[4];
    storeBigEndian32(bytes, static_cast<uint32_t>(v));
    out.append(bytes, 4);
}

void appendInt64(std::string& out, int64_t v) {
    char bytes[8];
    storeBigEndian64(bytes, static_cast<uint64_t>(v));
    out.append(bytes, 8);
}

namespace {

bool isNull(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

int64_t asInteger(const Cell& c) {
    if (auto* i = std::get_if<int64_t>(&c)) return *i;
    // A double is truncated toward zero (2.9 gives 2); strings and nulls give 0.
    if (auto* d = std::get_if<double>(&c)) return static_cast<int64_t>(*d);
    return 0;
}

double asReal(const Cell& c) {
    if (auto* d = std::get_if<double>(&c)) return *d;
    if (auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
    return 0;
}

// Any cell that is not a string is written as zero bytes of content.
std::string asBytes(const Cell& c) {
    if (auto* s = std::get_if<std::string>(&c)) return *s;
    return {};
}

// Most significant bit first; row r is bit 7 - r % 8 of byte r / 8.
std::string packBits(const std::vector<bool>& bits) {
    // Ten bits with rows 0, 8 and 9 set take (10+7)/8 = 2 bytes: 0x80 and 0xC0.
    std::string out((bits.size() + 7) / 8, '\0');
    for (size_t r = 0; r < bits.size(); ++r) {
        if (bits[r]) out[r / 8] = static_cast<char>(out[r / 8] | (0x80 >> (r % 8)));
    }
    return out;
}

}  // namespace

// FLOAT and DATE share the 4-byte array with INT32, and DOUBLE and TIMESTAMP share the 8-byte
// array with INT64; TEXT, BLOB, STRING, OBJECT and any unknown code fall to the default.
ColumnEncoding TsBlockBuilder::encodingFor(TSDataType::TSDataType type) {
    switch (type) {
        case TSDataType::BOOLEAN:
            return ColumnEncoding::BYTE_ARRAY;
        case TSDataType::INT32:
        case TSDataType::DATE:
        case TSDataType::FLOAT:
            return ColumnEncoding::INT32_ARRAY;
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP:
        case TSDataType::DOUBLE:
            return ColumnEncoding::INT64_ARRAY;
        default:
            return ColumnEncoding::BINARY_ARRAY;
    }
}

std::string TsBlockBuilder::encodeArrayBody(TSDataType::TSDataType type,
                                            const std::vector<Cell>& cells, ColumnEncoding encoding,
                                            bool forceNullBitmap) {
    // A first pass finds the null rows, because the flag byte has to come before any value.
    std::vector<bool> nulls(cells.size());
    bool anyNull = false;
    for (size_t r = 0; r < cells.size(); ++r) {
        nulls[r] = isNull(cells[r]);
        anyNull = anyNull || nulls[r];
    }
    std::string out;
    // Flag 1 is followed by a bitmap whose set bits mark null rows; flag 0 has no bitmap. For {7,
    // null, 9} this gives 01 40, then the values 7 and 9 only.
    if (anyNull || forceNullBitmap) {
        out.push_back(1);
        out += packBits(nulls);
    } else {
        out.push_back(0);
    }
    switch (encoding) {
        case ColumnEncoding::BYTE_ARRAY: {
            // Value bits for every row, null rows included (written as 0).
            std::vector<bool> bits(cells.size());
            // BYTE_ARRAY keeps a bit for every row, null rows included, unlike the other
            // encodings, which skip null rows.
            for (size_t r = 0; r < cells.size(); ++r) bits[r] = asInteger(cells[r]) != 0;
            out += packBits(bits);
            break;
        }
        case ColumnEncoding::INT32_ARRAY:
            for (const Cell& c : cells) {
                // A null row gets no value bytes; the bitmap tells which rows the values that
                // follow belong to.
                if (isNull(c)) continue;
                if (type == TSDataType::FLOAT) {
                    // FLOAT is narrowed to float, and floatBits gives the 32 bits that are
                    // written.
                    appendInt32(out,
                                static_cast<int32_t>(floatBits(static_cast<float>(asReal(c)))));
                } else {
                    appendInt32(out, static_cast<int32_t>(asInteger(c)));
                }
            }
            break;
        case ColumnEncoding::INT64_ARRAY:
            for (const Cell& c : cells) {
                if (isNull(c)) continue;
                if (type == TSDataType::DOUBLE) {
                    appendInt64(out, static_cast<int64_t>(doubleBits(asReal(c))));
                } else {
                    appendInt64(out, asInteger(c));
                }
            }
            break;
        // Each value is length-prefixed, so "ab" becomes 00 00 00 02 61 62.
        default:  // BINARY_ARRAY, and any other byte asked for on purpose
            for (const Cell& c : cells) {
                if (isNull(c)) continue;
                const std::string bytes = asBytes(c);
                appendInt32(out, static_cast<int32_t>(bytes.size()));
                out += bytes;
            }
            break;
    }
    return out;
}

// The row count follows from the number of times given.
TsBlockBuilder& TsBlockBuilder::times(std::vector<int64_t> rowTimes) {
    runLengthTime_ = false;
    rows_ = static_cast<int32_t>(rowTimes.size());
    times_ = std::move(rowTimes);
    return *this;
}

// Only one time is stored, while rows may be any count; this is not checked against the columns.
TsBlockBuilder& TsBlockBuilder::runLengthTimes(int64_t time, int32_t rows) {
    runLengthTime_ = true;
    rows_ = rows;
    times_ = {time};
    return *this;
}

TsBlockBuilder& TsBlockBuilder::column(TSDataType::TSDataType type, std::vector<Cell> cells) {
    return column(type, std::move(cells), encodingFor(type));
}

TsBlockBuilder& TsBlockBuilder::column(TSDataType::TSDataType type, std::vector<Cell> cells,
                                       ColumnEncoding encoding, bool forceNullBitmap) {
    // For an array column, encoding and innerEncoding are the same and depth is 0; only run-length
    // columns read innerEncoding.
    columns_.push_back({type, encoding, encoding, 0, forceNullBitmap, std::move(cells)});
    return *this;
}

TsBlockBuilder& TsBlockBuilder::runLengthColumn(TSDataType::TSDataType type, Cell value,
                                                int depth) {
    // The inner body uses the type's natural encoding and holds only the one cell.
    columns_.push_back(
        {type, ColumnEncoding::RUN_LENGTH, encodingFor(type), depth, false, {std::move(value)}});
    return *this;
}

std::string TsBlockBuilder::encodeColumn(const ColumnSpec& spec) const {
    if (spec.encoding != ColumnEncoding::RUN_LENGTH) {
        return encodeArrayBody(spec.type, spec.cells, spec.encoding, spec.forceNullBitmap);
    }
    std::string out;
    // Depth d writes d-1 extra RUN_LENGTH bytes and then the inner encoding byte; with the
    // RUN_LENGTH byte in the block header, depth 3 comes to three markers in all. Depth 0 or less
    // writes like depth 1.
    for (int level = 0; level < spec.depth - 1; ++level) {
        out.push_back(static_cast<char>(ColumnEncoding::RUN_LENGTH));
    }
    out.push_back(static_cast<char>(spec.innerEncoding));
    // Inner bodies never force a bitmap; only a null inner cell adds one.
    out += encodeArrayBody(spec.type, spec.cells, spec.innerEncoding);
    return out;
}

std::string TsBlockBuilder::build() const {
    std::string out;
    appendInt32(out, static_cast<int32_t>(columns_.size()));
    for (const ColumnSpec& c : columns_) out.push_back(static_cast<char>(c.type));
    // rows_ is written as set and is not checked against the length of any column.
    appendInt32(out, rows_);
    out.push_back(static_cast<char>(runLengthTime_ ? ColumnEncoding::RUN_LENGTH
                                                   : ColumnEncoding::INT64_ARRAY));
    for (const ColumnSpec& c : columns_) out.push_back(static_cast<char>(c.encoding));

    // Times go through the same array encoder; as they are never null, no bitmap is written.
    std::vector<Cell> timeCells(times_.begin(), times_.end());
    if (runLengthTime_) {
        // A run-length time column puts its inner encoding byte before the single-time body,
        // matching the RUN_LENGTH byte in the header.
        out.push_back(static_cast<char>(ColumnEncoding::INT64_ARRAY));
    }
    out += encodeArrayBody(TSDataType::INT64, timeCells, ColumnEncoding::INT64_ARRAY);
    for (const ColumnSpec& c : columns_) out += encodeColumn(c);
    return out;
}

}  // namespace test
}  // namespace orvex
