#ifndef ORVEX_TEST_WIRE_DECODING_H
#define ORVEX_TEST_WIRE_DECODING_H

// Decoders for the byte layouts that clients send to the test server: tablet time and
// value bytes, record values and serialized schema templates. Every reader is bounded by
// the bytes it was given and throws std::runtime_error on malformed or truncated input,
// which the handler answers with a failing status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/ClusterValue.h"

namespace orvex {
namespace cluster {

// Big-endian reader over a byte string that refuses to read past its end.
class ByteReader {
public:
    explicit ByteReader(const std::string& bytes) : bytes_(bytes) {}

    uint8_t u8();
    int32_t i32();
    int64_t i64();
    float f32();
    double f64();
    std::string lengthPrefixed();  // int32 length, then that many bytes
    std::string raw(size_t n);
    size_t remaining() const { return bytes_.size() - pos_; }

private:
    void need(size_t n, const char* what) const;

    const std::string& bytes_;
    size_t pos_ = 0;
};

std::vector<int64_t> decodeTabletTimes(const std::string& bytes, int32_t rows);

// Column-major cells of a tablet: result[column][row]. Null cells come from the null
// bitmaps (least significant bit first within each byte).
std::vector<std::vector<Value>> decodeTabletValues(const std::string& bytes,
                                                   const std::vector<int32_t>& types, int32_t rows);

// Values of one record: a type byte, then the value, per measurement. Type byte 0xFF
// yields a null Value without type.
std::vector<Value> decodeRecordValues(const std::string& bytes);

// A value given as text (string records), converted to the series' type when one is
// known; without a known type it is kept as TEXT. Empty when the whole text is not a value
// of that type ("12abc" is no INT64, 3000000000 no INT32).
std::optional<Value> valueFromText(const std::string& text, int type);

struct TemplateMeasurement {
    std::string path;  // prefix and name joined by '.'
    int type = 0;
    int encoding = 0;
    int compressor = 0;
    bool aligned = false;
};

struct DecodedTemplate {
    std::string name;
    bool aligned = false;
    std::vector<TemplateMeasurement> measurements;
};

DecodedTemplate decodeTemplate(const std::string& bytes);

}  // namespace cluster
}  // namespace orvex

#endif
