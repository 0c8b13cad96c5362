/*
 * Decodes the big-endian byte layouts of tablets, records and templates that the test server
 * receives, and converts the text values of string records. ByteReader keeps a cursor over a
 * borrowed byte string, and each typed read first asks need() whether enough bytes remain, so
 * every decoder fails with std::runtime_error instead of reading past the end. readCell maps a
 * type code to the read of its width and is shared by the tablet and record decoders. Because a
 * ByteReader holds a reference, the byte string must outlive the reader.
 */
#include "support/WireDecoding.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace orvex {
namespace cluster {

void ByteReader::need(size_t n, const char* what) const {
    // The check compares n with what remains rather than testing pos_ + n > size, so a huge n from
    // a length prefix cannot wrap around and pass. pos_ only advances after this check, so it
    // never exceeds the size and the subtraction cannot underflow.
    if (n > bytes_.size() - pos_) {
        throw std::runtime_error(std::string("truncated input while reading ") + what +
                                 " at byte " + std::to_string(pos_) + " of " +
                                 std::to_string(bytes_.size()));
    }
}

uint8_t ByteReader::u8() {
    need(1, "a byte");
    return static_cast<uint8_t>(bytes_[pos_++]);
}

int32_t ByteReader::i32() {
    need(4, "a 32-bit number");
    uint32_t v = 0;
    // The most significant byte comes first, so 00 00 01 02 gives 258. Shifting happens on an
    // unsigned value and only the final cast reinterprets it, so FF FF FF FE comes out as -2.
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(bytes_[pos_++]);
    return static_cast<int32_t>(v);
}

int64_t ByteReader::i64() {
    need(8, "a 64-bit number");
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | static_cast<uint8_t>(bytes_[pos_++]);
    return static_cast<int64_t>(v);
}

float ByteReader::f32() {
    // Reuses i32 for the bounds check and byte order, then copies the bit pattern into a float;
    // memcpy avoids the aliasing problem a pointer cast would have.
    uint32_t bits = static_cast<uint32_t>(i32());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double ByteReader::f64() {
    uint64_t bits = static_cast<uint64_t>(i64());
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::string ByteReader::raw(size_t n) {
    need(n, "bytes");
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
}

std::string ByteReader::lengthPrefixed() {
    int32_t len = i32();
    // A length with the top bit set would otherwise become a huge size_t, and the error would then
    // name the wrong cause.
    if (len < 0) throw std::runtime_error("negative length " + std::to_string(len));
    return raw(static_cast<size_t>(len));
}

std::vector<int64_t> decodeTabletTimes(const std::string& bytes, int32_t rows) {
    if (rows < 0) throw std::runtime_error("negative tablet size " + std::to_string(rows));
    // Each timestamp is exactly eight bytes, so anything other than rows * 8 bytes is refused up
    // front; for example, 3 rows need 24 bytes. Widening to size_t before multiplying keeps the
    // product from overflowing.
    if (bytes.size() != static_cast<size_t>(rows) * 8) {
        throw std::runtime_error("tablet timestamps hold " + std::to_string(bytes.size()) +
                                 " bytes for " + std::to_string(rows) + " rows");
    }
    ByteReader in(bytes);
    std::vector<int64_t> times(static_cast<size_t>(rows));
    // The size check above guarantees that none of these reads throws.
    for (auto& t : times) t = in.i64();
    return times;
}

namespace {

Value readCell(ByteReader& in, int type) {
    switch (type) {
        case kBoolean:
            // Booleans take one byte, and any nonzero byte counts as true.
            return Value::integer(type, in.u8() != 0);
        case kInt32:
        case kDate:
            return Value::integer(type, in.i32());
        case kFloat:
            return Value::real(type, in.f32());
        case kInt64:
        case kTimestamp:
            return Value::integer(type, in.i64());
        case kDouble:
            return Value::real(type, in.f64());
        default:
            // Every type that isBinaryType accepts shares one layout: an int32 length, then that
            // many bytes.
            if (isBinaryType(type)) return Value::bytes(type, in.lengthPrefixed());
            throw std::runtime_error("Data type " + std::to_string(type) + " is not supported.");
    }
}

}  // namespace

std::vector<std::vector<Value>> decodeTabletValues(const std::string& bytes,
                                                   const std::vector<int32_t>& types,
                                                   int32_t rows) {
    if (rows < 0) throw std::runtime_error("negative tablet size " + std::to_string(rows));
    // Every cell takes at least one byte, so a row count the bytes cannot hold is refused
    // before anything is allocated for it.
    if (!types.empty() && static_cast<uint64_t>(rows) * types.size() > bytes.size()) {
        throw std::runtime_error("tablet values too short for " + std::to_string(rows) +
                                 " rows of " + std::to_string(types.size()) + " columns");
    }
    ByteReader in(bytes);
    std::vector<std::vector<Value>> columns(types.size());
    // Cells are column-major: all rows of column 0, then all rows of column 1, and so on. The
    // null-bitmap sections come only after every column, one per column in the same order.
    for (size_t c = 0; c < types.size(); ++c) {
        columns[c].reserve(static_cast<size_t>(rows));
        for (int32_t r = 0; r < rows; ++r) columns[c].push_back(readCell(in, types[c]));
    }
    for (size_t c = 0; c < types.size(); ++c) {
        // Each column's bitmap section starts with a flag byte; zero means the column has no nulls
        // and no mask bytes follow.
        if (in.u8() == 0) continue;
        // A mask holds rows / 8 + 1 bytes, one more than needed when rows is a multiple of 8: 8
        // rows give 2 bytes, and 0 rows give 1 byte.
        std::string mask = in.raw(static_cast<size_t>(rows) / 8 + 1);
        for (int32_t r = 0; r < rows; ++r) {
            // Row r is bit r % 8 of byte r / 8, least significant bit first, so row 9 is bit 1 of
            // the second byte. The cell read earlier is overwritten, so a null cell still took up
            // its placeholder bytes in the value section.
            if (static_cast<uint8_t>(mask[r / 8]) & (1u << (r % 8))) {
                columns[c][r] = Value::null(types[c]);
            }
        }
    }
    // Leftover bytes mean the column types or the row count do not match what was written, so they
    // are an error rather than being ignored.
    if (in.remaining() != 0) {
        throw std::runtime_error(std::to_string(in.remaining()) +
                                 " unexpected bytes after the tablet's null bitmaps");
    }
    return columns;
}

std::vector<Value> decodeRecordValues(const std::string& bytes) {
    ByteReader in(bytes);
    std::vector<Value> values;
    while (in.remaining() > 0) {
        // Every value carries its own type byte, so no outside schema is needed; empty input
        // yields an empty vector.
        int type = in.u8();
        if (type == kNoType) {
            // The no-type marker has no payload, and reading continues with the next type byte.
            values.push_back(Value::null(kNoType));
        } else if (isKnownType(type)) {
            values.push_back(readCell(in, type));
        } else {
            throw std::runtime_error("record value of unknown type " + std::to_string(type));
        }
    }
    return values;
}

namespace {

std::string lowered(std::string text) {
    for (char& c : text) {
        // Only ASCII letters are lowered, independent of locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<Value> valueFromText(const std::string& text, int type) {
    // Number parsers stop at the first character they cannot use and skip leading blanks;
    // a value is only a value when all of its text was read.
    size_t used = 0;
    try {
        switch (type) {
            case kBoolean: {
                const std::string word = lowered(text);
                // The comparison happens after lowering, so TRUE and True are accepted, while
                // other words such as yes give no value.
                if (word == "true" || word == "1") return Value::integer(type, 1);
                if (word == "false" || word == "0") return Value::integer(type, 0);
                return std::nullopt;
            }
            case kInt32:
            case kDate: {
                // The value is read as long long and range-checked afterwards, so 3000000000 is
                // refused for INT32 instead of being truncated.
                const long long v = std::stoll(text, &used);
                if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
                return Value::integer(type, v);
            }
            case kInt64:
            case kTimestamp: {
                const long long v = std::stoll(text, &used);
                // Numbers beyond long long make stoll throw std::out_of_range, which the handler
                // below catches.
                if (used != text.size()) return std::nullopt;
                return Value::integer(type, v);
            }
            case kFloat:
            case kDouble: {
                const double v = std::stod(text, &used);
                if (used != text.size()) return std::nullopt;
                return Value::real(type, v);
            }
            default:
                // Any other type code, including unknown ones, keeps the text unchanged, typed as
                // TEXT unless it is a binary type.
                return Value::bytes(isBinaryType(type) ? type : kText, text);
        }
    } catch (const std::logic_error&) {  // no number at all, or out of range
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so this
        // one handler covers text with no leading number and numbers too large to hold.
        return std::nullopt;
    }
}

DecodedTemplate decodeTemplate(const std::string& bytes) {
    ByteReader in(bytes);
    DecodedTemplate t;
    // The layout is the template name and its aligned flag, then measurements until the bytes run
    // out; a measurement that is cut short throws rather than being dropped.
    t.name = in.lengthPrefixed();
    t.aligned = in.u8() != 0;
    while (in.remaining() > 0) {
        TemplateMeasurement m;
        std::string prefix = in.lengthPrefixed();
        m.aligned = in.u8() != 0;
        std::string name = in.lengthPrefixed();
        // An empty prefix leaves the name alone; prefix "a" with name "b" gives "a.b".
        m.path = prefix.empty() ? name : prefix + "." + name;
        m.type = in.u8();
        m.encoding = in.u8();
        m.compressor = in.u8();
        t.measurements.push_back(std::move(m));
    }
    return t;
}

}  // namespace cluster
}  // namespace orvex
