#ifndef ORVEX_TEST_TS_BLOCK_BUILDER_H
#define ORVEX_TEST_TS_BLOCK_BUILDER_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "DataTypes.h"
#include "query/Column.h"

namespace orvex {
namespace test {

// One cell to encode. std::monostate is a null cell. Integers serve BOOLEAN (0/1), INT32,
// DATE (yyyymmdd), INT64 and TIMESTAMP; floating point serves FLOAT and DOUBLE (narrowed for
// FLOAT); strings serve TEXT, BLOB, STRING and OBJECT.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;

inline Cell nullCell() { return std::monostate{}; }
inline Cell intCell(int64_t v) { return v; }
inline Cell realCell(double v) { return v; }
inline Cell textCell(std::string v) { return v; }

// Encodes result blocks in the wire layout the client decodes: int32 value column count,
// one type byte per value column, int32 row count, one encoding byte for the time column
// and one per value column, then the column bodies; every number big-endian, bit arrays
// most significant bit first.
//
//   std::string block = TsBlockBuilder()
//       .times({1, 2, 3})
//       .column(TSDataType::INT32, {intCell(7), nullCell(), intCell(9)})
//       .runLengthColumn(TSDataType::TEXT, textCell("same"))
//       .build();
//
// Array columns get a null bitmap exactly when one of their cells is null, unless
// forceNullBitmap asks for one anyway. The encoding of an array column follows from its type
// unless given; a mismatching encoding is written as asked, for decoder error tests.
class TsBlockBuilder {
public:
    // The rows of the block: an INT64_ARRAY time column.
    TsBlockBuilder& times(std::vector<int64_t> rowTimes);
    // The rows of the block: one time standing for `rows` rows (RUN_LENGTH over INT64_ARRAY).
    TsBlockBuilder& runLengthTimes(int64_t time, int32_t rows);

    // A value column with one cell per row (the count is not checked, so short or long
    // columns can be written on purpose).
    TsBlockBuilder& column(TSDataType::TSDataType type, std::vector<Cell> cells);
    TsBlockBuilder& column(TSDataType::TSDataType type, std::vector<Cell> cells,
                           ColumnEncoding encoding, bool forceNullBitmap = false);
    // A RUN_LENGTH value column whose single inner cell stands for every row; `depth` > 1
    // nests further RUN_LENGTH encodings around the inner body.
    TsBlockBuilder& runLengthColumn(TSDataType::TSDataType type, Cell value, int depth = 1);

    std::string build() const;

    // Natural array encoding of a type code (BYTE_ARRAY for BOOLEAN, and so on); types
    // without one map to BINARY_ARRAY.
    static ColumnEncoding encodingFor(TSDataType::TSDataType type);
    // One array column body (null indicators and values) for the given cells.
    static std::string encodeArrayBody(TSDataType::TSDataType type, const std::vector<Cell>& cells,
                                       ColumnEncoding encoding, bool forceNullBitmap = false);

private:
    struct ColumnSpec {
        TSDataType::TSDataType type;
        ColumnEncoding encoding;  // RUN_LENGTH for run-length columns
        ColumnEncoding innerEncoding;
        int depth;
        bool forceNullBitmap;
        std::vector<Cell> cells;  // one per row, or the single inner cell
    };

    std::string encodeColumn(const ColumnSpec& spec) const;

    bool runLengthTime_ = false;
    std::vector<int64_t> times_;
    int32_t rows_ = 0;
    std::vector<ColumnSpec> columns_;
};

// Big-endian writers for hand-made (often malformed) blocks.
void appendInt32(std::string& out, int32_t v);
void appendInt64(std::string& out, int64_t v);

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_TS_BLOCK_BUILDER_H
