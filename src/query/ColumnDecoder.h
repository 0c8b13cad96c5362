#ifndef ORVEX_RPC_COLUMN_DECODER_H
#define ORVEX_RPC_COLUMN_DECODER_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "DataTypes.h"
#include "query/BlockReader.h"
#include "query/Column.h"

// Reads one TsBlock column body at the reader's position and leaves the position just
// after it. Decoders hold no state: one instance serves any number of concurrent decodes.
//
// The column reads its cells where the body has them (values, null bitmap, text bytes) and
// holds the reader's owner; without one, the reader's bytes must outlive the column. The
// decode checks the whole body once, so that no later read of a cell can leave it: every
// count read from the body is checked against the bytes that remain before anything is
// sized by it, and a malformed body fails with OrvexException instead of allocating memory
// its own bytes do not pay for. What a column holds beyond the body is an index: four bytes
// per bitmap byte for a column with a null row, four per TEXT cell (as its length took).
class ColumnDecoder {
public:
    virtual ~ColumnDecoder();
    virtual std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                               int32_t positionCount) const = 0;
};

// Not registered: its readColumn yields no column.
class BaseColumnDecoder : public ColumnDecoder {
public:
    std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                       int32_t positionCount) const override;
};

class ByteArrayColumnDecoder : public BaseColumnDecoder {
public:
    std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                       int32_t positionCount) const override;
};

class Int32ArrayColumnDecoder : public BaseColumnDecoder {
public:
    std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                       int32_t positionCount) const override;
};

class Int64ArrayColumnDecoder : public BaseColumnDecoder {
public:
    std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                       int32_t positionCount) const override;
};

class BinaryArrayColumnDecoder : public BaseColumnDecoder {
public:
    std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                       int32_t positionCount) const override;
};

// A run-length body may nest further run-length encodings; nesting deeper than
// kMaxRunLengthDepth levels is refused, so a chain of encoding bytes cannot recurse
// without bound.
class RunLengthColumnDecoder : public BaseColumnDecoder {
public:
    static constexpr int kMaxRunLengthDepth = 4;

    std::unique_ptr<Column> readColumn(BlockReader& buffer, TSDataType::TSDataType dataType,
                                       int32_t positionCount) const override;

private:
    std::unique_ptr<Column> readAtDepth(BlockReader& buffer, TSDataType::TSDataType dataType,
                                        int32_t positionCount, int depth) const;
};

// The decoder registered for an encoding; OrvexException "Unsupported column encoding" for
// a byte without one.
std::shared_ptr<ColumnDecoder> getColumnDecoder(ColumnEncoding encoding);

// The null flag byte and, when it is not 0, the bitmap: one flag byte per row (1 = null), or
// no flags when the flag byte is 0.
orvex::NullFlags deserializeNullIndicators(BlockReader& buffer, int32_t positionCount);

// (count + 7) / 8 bytes, most significant bit first, as count flags.
std::vector<bool> deserializeBooleanArray(BlockReader& buffer, int32_t count);

#endif  // ORVEX_RPC_COLUMN_DECODER_H
