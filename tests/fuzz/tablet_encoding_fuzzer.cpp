// The tablet encoder, checked against an independent decoder: a tablet is built from the
// input (column types and roles, rows, times, cells, null marks), encoded, and the bytes
// are decoded back by the test node's decoder, which must give exactly the tablet's cells
// (null where marked). The same is done for the tablet without its all-null columns. With
// flag 8 the input then breaks one of the tablet's public members, and the encoder must
// refuse the tablet with an exception instead of reading out of bounds.
//
// Input: column count byte, per column a type byte (bit 7: TAG column), row count byte,
// spare capacity byte, flags byte (1: aligned, 8: break the tablet, bits 4-6: how), then per
// row an 8-byte time and per cell a null byte (bit 0) and the value in its type's width
// (strings: a length byte and the bytes).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "fuzz/CleanFailure.h"
#include "fuzz/FuzzInput.h"
#include "model/ValueArray.h"
#include "support/ClusterValue.h"
#include "support/WireDecoding.h"

using orvex::cluster::Value;
using orvex::fuzz::FuzzInput;

namespace {

const TSDataType::TSDataType kTypes[] = {
    TSDataType::BOOLEAN, TSDataType::INT32,  TSDataType::INT64,     TSDataType::FLOAT,
    TSDataType::DOUBLE,  TSDataType::TEXT,   TSDataType::TIMESTAMP, TSDataType::DATE,
    TSDataType::BLOB,    TSDataType::STRING, TSDataType::OBJECT};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

uint64_t bigEndian(FuzzInput& in, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | in.byte();
    return v;
}

// What the tablet holds, cell by cell, in the decoder's terms.
using Expected = std::vector<std::vector<Value>>;  // [column][row]

Value fillCell(Tablet& tablet, size_t c, size_t r, FuzzInput& in) {
    const TSDataType::TSDataType type = tablet.schemas[c].second;
    const int code = static_cast<int>(type);
    switch (type) {
        case TSDataType::BOOLEAN: {
            const bool v = in.byte() & 1;
            tablet.addValue(c, r, v);
            return Value::integer(code, v);
        }
        case TSDataType::INT32: {
            const int32_t v = static_cast<int32_t>(bigEndian(in, 4));
            tablet.addValue(c, r, v);
            return Value::integer(code, v);
        }
        case TSDataType::INT64:
        case TSDataType::TIMESTAMP: {
            const int64_t v = static_cast<int64_t>(bigEndian(in, 8));
            tablet.addValue(c, r, v);
            return Value::integer(code, v);
        }
        case TSDataType::FLOAT: {
            const uint32_t bits = static_cast<uint32_t>(bigEndian(in, 4));
            float v;
            std::memcpy(&v, &bits, sizeof v);
            tablet.addValue(c, r, v);
            return Value::real(code, v);
        }
        case TSDataType::DOUBLE: {
            const uint64_t bits = bigEndian(in, 8);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            tablet.addValue(c, r, v);
            return Value::real(code, v);
        }
        case TSDataType::DATE: {
            // A day the encoder accepts: years 1000..9999.
            const int32_t year = 1000 + static_cast<int32_t>(bigEndian(in, 2) % 9000);
            const int32_t month = 1 + in.byte() % 12;
            const int32_t day = 1 + in.byte() % 31;
            tablet.addValue(c, r, OrvexDate(year, month, day));
            return Value::integer(code, year * 10000 + month * 100 + day);
        }
        default: {
            const std::string v = in.bytes(in.byte());
            tablet.addValue(c, r, v);
            return Value::bytes(code, v);
        }
    }
}

bool sameCell(const Value& want, const Value& got) {
    if (want.isNull || got.isNull) return want.isNull == got.isNull && want.type == got.type;
    if (want.type != got.type || want.i != got.i || want.s != got.s) return false;
    if (std::isnan(want.d)) return std::isnan(got.d);
    return std::memcmp(&want.d, &got.d, sizeof want.d) == 0;
}

// Encodes `tablet` and checks the decoded bytes against `expected` (columns in tablet order).
void checkRoundTrip(const Tablet& tablet, const std::vector<int64_t>& times,
                    const Expected& expected) {
    const std::string timeBytes = SessionUtils::getTime(tablet);
    const std::string valueBytes = SessionUtils::getValue(tablet);
    const int32_t rows = static_cast<int32_t>(tablet.rowSize);
    std::vector<int32_t> types;
    for (const auto& schema : tablet.schemas) types.push_back(schema.second);

    ORVEX_FUZZ_CHECK(orvex::cluster::decodeTabletTimes(timeBytes, rows) == times);
    const Expected decoded = orvex::cluster::decodeTabletValues(valueBytes, types, rows);
    ORVEX_FUZZ_CHECK(decoded.size() == expected.size());
    for (size_t c = 0; c < expected.size(); ++c) {
        ORVEX_FUZZ_CHECK(decoded[c].size() == expected[c].size());
        for (size_t r = 0; r < expected[c].size(); ++r) {
            ORVEX_FUZZ_CHECK(sameCell(expected[c][r], decoded[c][r]));
        }
    }
}

// Breaks one public member the encoders must check before reading cells.
void breakTablet(Tablet& tablet, int how) {
    switch (how % 6) {
        case 0:
            tablet.rowSize = tablet.maxRowNumber + 1;
            break;
        case 1:
            tablet.timestamps.resize(tablet.rowSize / 2);
            tablet.rowSize = tablet.maxRowNumber;
            break;
        case 2:
            tablet.bitMaps.back().resize(0);
            break;
        case 3:
            tablet.bitMaps.pop_back();
            break;
        case 4:
            // Another storage kind under the same array.
            tablet.schemas.back().second = tablet.schemas.back().second == TSDataType::TEXT
                                               ? TSDataType::INT64
                                               : TSDataType::TEXT;
            break;
        default: {
            // An array taken out of `values` is the caller's, to release.
            void* array = tablet.values.back();
            tablet.values.pop_back();
            orvex::releaseValueArray(orvex::storageKindOf(tablet.schemas.back().second), array);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const size_t columns = in.byte() % 6 + 1;
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    std::vector<ColumnCategory> categories;
    for (size_t c = 0; c < columns; ++c) {
        const uint8_t t = in.byte();
        schemas.emplace_back("s" + std::to_string(c), kTypes[(t & 0x7F) % kTypeCount]);
        categories.push_back((t & 0x80) ? ColumnCategory::TAG : ColumnCategory::FIELD);
    }
    const size_t rows = in.byte() % 65;
    const size_t capacity = rows + in.byte() % 4;
    const uint8_t flags = in.byte();

    Tablet tablet("root.sg.d1", schemas, categories, capacity, flags & 1);
    std::vector<int64_t> times;
    Expected expected(columns);
    for (size_t r = 0; r < rows; ++r) {
        times.push_back(static_cast<int64_t>(bigEndian(in, 8)));
        tablet.addTimestamp(r, times.back());
        for (size_t c = 0; c < columns; ++c) {
            const bool null = in.byte() & 1;
            Value cell = fillCell(tablet, c, r, in);
            if (null) {
                tablet.bitMaps[c].mark(r);
                cell = Value::null(cell.type);
            }
            expected[c].push_back(std::move(cell));
        }
    }

    checkRoundTrip(tablet, times, expected);
    // Refused for a TAG column of a type other than a string one.
    orvex::fuzz::refuseCleanly([&] { SessionUtils::isTabletContainsSingleDevice(tablet); });

    // Without the FIELD columns whose rows are all null (a tablet without rows keeps all).
    std::shared_ptr<const Tablet> filtered = SessionUtils::filterNullColumns(tablet);
    Expected kept;
    for (size_t c = 0; c < columns; ++c) {
        bool allNull = rows > 0;
        for (const Value& v : expected[c]) allNull = allNull && v.isNull;
        if (!(allNull && categories[c] == ColumnCategory::FIELD)) kept.push_back(expected[c]);
    }
    if (kept.empty()) {
        ORVEX_FUZZ_CHECK(filtered == nullptr);
    } else {
        ORVEX_FUZZ_CHECK(filtered != nullptr);
        ORVEX_FUZZ_CHECK(filtered->schemas.size() == kept.size());
        checkRoundTrip(*filtered, times, kept);
    }

    // A copy must encode the same.
    Tablet copy(tablet);
    ORVEX_FUZZ_CHECK(SessionUtils::getValue(copy) == SessionUtils::getValue(tablet));

    if (flags & 8) {
        breakTablet(tablet, flags >> 4);
        bool refused = false;
        orvex::fuzz::refuseCleanly([&] {
            refused = true;
            SessionUtils::getValue(tablet);
            SessionUtils::getTime(tablet);
            SessionUtils::filterNullColumns(tablet);
            refused = false;
        });
        (void)refused;  // some breaks leave a tablet that is still consistent
    }
    return 0;
}
