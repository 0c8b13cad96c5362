// Result blocks and the cursor over them. The input describes a query result (column types,
// optionally the server's column index list, whether a fetch follows) and carries the
// serialized blocks; every block is decoded on its own and read through every column
// getter, then the whole result goes through the cursor, the row records and the iterator
// with every typed getter. Cells are read where the block has them, so each block sits in an
// allocation of its exact size, as it would at the end of a reply's frame: a cell read that
// leaves its block shows under AddressSanitizer.
//
// Input: flags byte (1: no time column, 2: server index list, 4: more data in one fetch),
// column count byte, one type byte per column, with flag 2 one index byte per column, then
// blocks as u16-length pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SessionDataSet.h"
#include "fuzz/CleanFailure.h"
#include "fuzz/FuzzInput.h"
#include "query/OrvexRpcDataSet.h"
#include "query/SessionDataSetFactory.h"
#include "query/TsBlock.h"
#include "support/ScriptedRpc.h"

using orvex::fuzz::FuzzInput;
using orvex::fuzz::refuseCleanly;
using orvex::test::ScriptedRpc;

namespace {

// Type names a server may announce, and a few it should not.
const char* const kTypeNames[] = {"BOOLEAN", "INT32",     "INT64", "FLOAT",  "DOUBLE",
                                  "TEXT",    "TIMESTAMP", "DATE",  "BLOB",   "STRING",
                                  "OBJECT",  "VECTOR",    "",      "UNKNOWN"};
constexpr size_t kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);

// Rows read through every getter per pass (refused reads throw, which is slow under the
// sanitizers); the passes then only move on, up to kRowsWalked rows, to reach later blocks
// and the fetch. Decoding itself is not capped.
constexpr int kRowsRead = 16;
constexpr int kRowsWalked = 4096;

void readColumn(const Column& column) {
    const int32_t rows = column.getPositionCount();
    const int32_t probe = rows < 8 ? rows : 8;
    for (int32_t i = 0; i < probe; ++i) {
        column.isNull(i);
        refuseCleanly([&] { column.getBoolean(i); });
        refuseCleanly([&] { column.getInt(i); });
        refuseCleanly([&] { column.getLong(i); });
        refuseCleanly([&] { column.getFloat(i); });
        refuseCleanly([&] { column.getDouble(i); });
        refuseCleanly([&] {
            if (auto b = column.getBinary(i)) b->getStringValue();
        });
    }
    column.isNulls();
    column.mayHaveNull();
    refuseCleanly([&] { column.getBooleans(); });
    refuseCleanly([&] { column.getInts(); });
    refuseCleanly([&] { column.getLongs(); });
    refuseCleanly([&] { column.getFloats(); });
    refuseCleanly([&] { column.getDoubles(); });
    refuseCleanly([&] { column.getBinaries(); });
}

// What a decoded block holds must be paid for by its bytes (see TsBlock::deserialize): the
// columns' indexes within 4 times the block's size, plus their objects.
void checkHeldBytes(const TsBlock& block, size_t size) {
    const uint64_t objects =
        static_cast<uint64_t>(block.getValueColumnCount() + 1) * TsBlock::kHeldBytesPerColumn;
    if (block.retainedBytes() > 4 * static_cast<uint64_t>(size) + objects) {
        __builtin_trap();
    }
}

// The bytes of each block in an allocation of their own exact size, held like a reply frame.
orvex::ReplyBlocks exactAllocations(const std::vector<std::string>& blocks) {
    auto held = std::make_shared<std::vector<std::unique_ptr<char[]>>>();
    orvex::ReplyBlocks result;
    for (const std::string& bytes : blocks) {
        held->push_back(std::make_unique<char[]>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), held->back().get());
        result.spans.push_back({held->back().get(), static_cast<uint32_t>(bytes.size())});
    }
    result.owner = std::move(held);
    return result;
}

void readBlock(const std::string& bytes) {
    refuseCleanly([&] {
        const orvex::ReplyBlocks frame = exactAllocations({bytes});
        auto block = TsBlock::deserialize(frame.spans[0].data, frame.spans[0].size, frame.owner);
        checkHeldBytes(*block, bytes.size());
        readColumn(*block->getTimeColumn());
        for (const auto& column : block->getValueColumns()) readColumn(*column);
        if (!block->isEmpty()) {
            block->getStartTime();
            block->getEndTime();
        }
    });
}

struct Result {
    bool ignoreTimeStamp = false;
    bool moreData = false;
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<int32_t> indexList;
    std::vector<std::string> blocks;
    std::vector<std::string> fetched;
};

// The server side of the cursor: one fetch answer when more data was announced, and a
// close answer for every close the cursor may send.
void script(ScriptedRpc& rpc, const Result& result) {
    if (result.moreData) rpc.replyFetch(ScriptedRpc::fetchResp(result.fetched, false));
    rpc.replyClose(ScriptedRpc::status(200));
}

template <typename Read>
void eachGetter(int32_t columns, Read&& read) {
    for (int32_t c = -1; c <= columns; ++c) read(c);
}

void throughCursor(const Result& result) {
    ScriptedRpc rpc;
    script(rpc, result);
    std::vector<int32_t> indexList = result.indexList;
    refuseCleanly([&] {
        OrvexRpcDataSet cursor("select", result.names, result.types, {}, result.ignoreTimeStamp,
                               result.moreData, 1, 2, rpc.client(), 3,
                               exactAllocations(result.blocks), 100, -1, "+00:00",
                               OrvexRpcDataSet::DEFAULT_TIME_FORMAT, 1000, indexList);
        const int32_t size = cursor.getColumnSize();
        for (int row = 0; row < kRowsWalked; ++row) {
            bool more = false;
            refuseCleanly([&] { more = cursor.next(); });
            if (!more) break;
            if (row >= kRowsRead) continue;
            eachGetter(size, [&](int32_t c) {
                refuseCleanly([&] { cursor.isNullByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getDataTypeByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getBooleanByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getIntByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getLongByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getFloatByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getDoubleByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getBinaryByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getStringByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getDateByTsBlockColumnIndex(c); });
                refuseCleanly([&] { cursor.getBinaryByIndex(c + 1); });
                refuseCleanly([&] { cursor.isNullByIndex(c + 1); });
            });
            for (const std::string& name : cursor.getColumnNameList()) {
                refuseCleanly([&] { cursor.getBinary(name); });
                refuseCleanly([&] { cursor.isNullByColumnName(name); });
                refuseCleanly([&] { cursor.getDataType(name); });
            }
        }
        cursor.close();
    });
}

// The set over `result`'s blocks, each in an allocation of its own exact size.
std::unique_ptr<SessionDataSet> openSet(ScriptedRpc& rpc, const Result& result) {
    orvex::DataSetSource source;
    source.sql = "select";
    source.columnNames = result.names;
    source.columnTypes = result.types;
    source.queryId = 1;
    source.statementId = 2;
    source.client = rpc.client();
    source.sessionId = 3;
    source.firstBatch = exactAllocations(result.blocks);
    source.ignoreTimeStamp = result.ignoreTimeStamp;
    source.timeout = -1;
    source.moreData = result.moreData;
    source.fetchSize = 100;
    source.zoneId = "+00:00";
    source.columnIndex2TsBlockColumnIndexList = result.indexList;
    return orvex::makeSessionDataSet(source);
}

void throughRows(const Result& result) {
    ScriptedRpc rpc;
    script(rpc, result);
    refuseCleanly([&] {
        auto set = openSet(rpc, result);
        for (int row = 0; row < kRowsWalked; ++row) {
            std::shared_ptr<RowRecord> record;
            refuseCleanly([&] { record = set->next(); });
            if (record) record->toString();
            bool more = false;
            refuseCleanly([&] { more = set->hasNext(); });
            if (!more) break;
        }
    });
}

void throughIterator(const Result& result) {
    ScriptedRpc rpc;
    script(rpc, result);
    refuseCleanly([&] {
        auto set = openSet(rpc, result);
        SessionDataSet::DataIterator it = set->getIterator();
        const auto names = it.getColumnNames();
        const int32_t size = static_cast<int32_t>(names.size());
        for (int row = 0; row < kRowsWalked; ++row) {
            bool more = false;
            refuseCleanly([&] { more = it.next(); });
            if (!more) break;
            if (row >= kRowsRead) continue;
            for (int32_t i = 0; i <= size + 1; ++i) {
                refuseCleanly([&] { it.getBooleanByIndex(i); });
                refuseCleanly([&] { it.getIntByIndex(i); });
                refuseCleanly([&] { it.getLongByIndex(i); });
                refuseCleanly([&] { it.getTimestampByIndex(i); });
                refuseCleanly([&] { it.getFloatByIndex(i); });
                refuseCleanly([&] { it.getDoubleByIndex(i); });
                refuseCleanly([&] { it.getStringByIndex(i); });
                refuseCleanly([&] { it.getDateByIndex(i); });
                refuseCleanly([&] { it.isNullByIndex(i); });
            }
            for (const std::string& name : names) {
                refuseCleanly([&] { it.getBoolean(name); });
                refuseCleanly([&] { it.getInt(name); });
                refuseCleanly([&] { it.getLong(name); });
                refuseCleanly([&] { it.getTimestamp(name); });
                refuseCleanly([&] { it.getFloat(name); });
                refuseCleanly([&] { it.getDouble(name); });
                refuseCleanly([&] { it.getString(name); });
                refuseCleanly([&] { it.getDate(name); });
                refuseCleanly([&] { it.isNull(name); });
                it.findColumn(name);
            }
        }
        set->closeOperationHandle();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Result result;
    const uint8_t flags = in.byte();
    result.ignoreTimeStamp = flags & 1;
    result.moreData = flags & 4;
    const int columns = in.byte() % 8 + 1;
    for (int c = 0; c < columns; ++c) {
        // Names repeat on purpose ("s0".."s5", and "Time"): first occurrence wins.
        const uint8_t t = in.byte();
        result.types.push_back(kTypeNames[t % kTypeCount]);
        result.names.push_back((t & 0x80) ? "Time" : "s" + std::to_string(t % 6));
    }
    if (flags & 2) {
        for (int c = 0; c < columns; ++c) {
            result.indexList.push_back(static_cast<int8_t>(in.byte()));
        }
    }
    std::vector<std::string> pieces;
    while (!in.empty()) pieces.push_back(in.piece());
    for (const std::string& piece : pieces) readBlock(piece);
    // With more data announced, the second half of the blocks comes in the fetch.
    const size_t first = result.moreData ? (pieces.size() + 1) / 2 : pieces.size();
    result.blocks.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
    result.fetched.assign(pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());

    throughCursor(result);
    throughRows(result);
    throughIterator(result);
    return 0;
}
