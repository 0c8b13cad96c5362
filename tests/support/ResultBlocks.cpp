#include "ResultBlocks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvex {
namespace cluster {

namespace {

enum Encoding : uint8_t { kByteArray = 0, kInt32Array = 1, kInt64Array = 2, kBinaryArray = 3, kRunLength = 4 };

class Writer {
public:
    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void i32(int32_t v) {
        for (int s = 24; s >= 0; s -= 8) u8(static_cast<uint8_t>(static_cast<uint32_t>(v) >> s));
    }
    void i64(int64_t v) {
        for (int s = 56; s >= 0; s -= 8) u8(static_cast<uint8_t>(static_cast<uint64_t>(v) >> s));
    }
    void f32(float f) {
        int32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        i32(bits);
    }
    void f64(double d) {
        int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        i64(bits);
    }
    // Bit r of the array lives in byte r/8 under the mask 0x80 >> (r % 8).
    void bits(const std::vector<bool>& flags) {
        std::string bytes((flags.size() + 7) / 8, '\0');
        for (size_t r = 0; r < flags.size(); ++r) {
            if (flags[r]) bytes[r / 8] = static_cast<char>(bytes[r / 8] | (0x80 >> (r % 8)));
        }
        out += bytes;
    }
    std::string out;
};

Encoding naturalEncoding(int type) {
    if (type == kBoolean) return kByteArray;
    if (is32BitType(type)) return kInt32Array;
    if (is64BitType(type)) return kInt64Array;
    if (isBinaryType(type)) return kBinaryArray;
    throw std::runtime_error(std::string("cannot encode a result column of type ") + typeName(type));
}

// Body of one column in its natural encoding for the given cells.
void writeBody(Writer& w, int type, const std::vector<const Value*>& cells) {
    std::vector<bool> nulls(cells.size());
    bool anyNull = false;
    for (size_t r = 0; r < cells.size(); ++r) anyNull |= (nulls[r] = cells[r]->isNull);
    w.u8(anyNull ? 1 : 0);
    if (anyNull) w.bits(nulls);
    switch (naturalEncoding(type)) {
        case kByteArray: {
            std::vector<bool> values(cells.size());
            for (size_t r = 0; r < cells.size(); ++r) values[r] = !cells[r]->isNull && cells[r]->i;
            w.bits(values);
            return;
        }
        case kInt32Array:
            for (const Value* v : cells) {
                if (v->isNull) continue;
                if (type == kFloat) w.f32(static_cast<float>(v->d)); else w.i32(static_cast<int32_t>(v->i));
            }
            return;
        case kInt64Array:
            for (const Value* v : cells) {
                if (v->isNull) continue;
                if (type == kDouble) w.f64(v->d); else w.i64(v->i);
            }
            return;
        default:
            for (const Value* v : cells) {
                if (v->isNull) continue;
                w.i32(static_cast<int32_t>(v->s.size()));
                w.out += v->s;
            }
            return;
    }
}

bool allAlike(const std::vector<const Value*>& cells) {
    return cells.size() > 1 &&
           std::all_of(cells.begin(), cells.end(), [&](const Value* v) { return *v == *cells[0]; });
}

void writeColumn(Writer& header, Writer& body, int type, const std::vector<const Value*>& cells,
                 bool runLength) {
    if (runLength && allAlike(cells)) {
        header.u8(kRunLength);
        body.u8(naturalEncoding(type));
        writeBody(body, type, {cells[0]});
    } else {
        header.u8(naturalEncoding(type));
        writeBody(body, type, cells);
    }
}

}  // namespace

std::string encodeTsBlock(const ResultSet& rs, size_t begin, size_t end, bool runLength) {
    const size_t rows = end - begin;
    Writer w;
    w.i32(static_cast<int32_t>(rs.types.size()));
    for (int t : rs.types) w.u8(static_cast<uint8_t>(t));
    w.i32(static_cast<int32_t>(rows));
    Writer encodings, bodies;
    std::vector<Value> times;
    for (size_t r = begin; r < end; ++r) times.push_back(Value::integer(kInt64, rs.times[r]));
    std::vector<const Value*> cells;
    for (const Value& t : times) cells.push_back(&t);
    writeColumn(encodings, bodies, kInt64, cells, runLength);
    for (size_t c = 0; c < rs.types.size(); ++c) {
        cells.clear();
        for (size_t r = begin; r < end; ++r) cells.push_back(&rs.rows[r][c]);
        writeColumn(encodings, bodies, rs.types[c], cells, runLength);
    }
    return w.out + encodings.out + bodies.out;
}

std::vector<std::string> encodeBatch(const ResultSet& rs, size_t begin, size_t end,
                                     const BlockOptions& options) {
    std::vector<std::string> blocks;
    if (options.emptyBlock) blocks.push_back(encodeTsBlock(rs, begin, begin, options.runLength));
    const size_t step = static_cast<size_t>(std::max(1, options.rowsPerBlock));
    for (size_t b = begin; b < end; b += step) {
        blocks.push_back(encodeTsBlock(rs, b, std::min(end, b + step), options.runLength));
    }
    return blocks;
}

}  // namespace cluster
}  // namespace orvex
