// The query replies' own reader against the stub's generated one: on every reply, well-formed
// or not, both end the same way (the same fields, or the same failure), and the result
// blocks it leaves in the frame are the bytes the generated reader copies out.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "rpc/QueryReplyReader.h"
#include "rpc/ThriftFactory.h"
#include "support/ScriptedRpc.h"
#include "support/WireBytes.h"

namespace {

using orvex::ReplyBlocks;
using orvex::test::ScriptedRpc;
using orvex::wiretest::be32;
using orvex::wiretest::writeBytes;

// Binary-protocol type bytes, each written in front of a field id or as a list's element type;
// they give each case its wire layout by hand.
const char T_BOOL = 2;
const char T_I32 = 8;
const char T_I64 = 10;
const char T_STRING = 11;
const char T_STRUCT = 12;
const char T_LIST = 15;
// The zero byte that ends a struct's field list.
const std::string STOP(1, '\0');

// A field header: the type byte, then the id as a big-endian 16-bit number, so field(T_LIST, 6) is
// the bytes 0x0F 0x00 0x06.
std::string field(char type, int16_t id) {
    return {type, static_cast<char>(id >> 8), static_cast<char>(id)};
}
// A bool field is its header followed by a single byte, 1 for true and 0 for false.
std::string boolField(int16_t id, bool value) { return field(T_BOOL, id) + char(value ? 1 : 0); }
// The binary protocol's form of a string or binary value: a big-endian 32-bit length, then the
// bytes, so binary("abc") is 00 00 00 03 followed by abc.
std::string binary(const std::string& bytes) {
    return be32(static_cast<uint32_t>(bytes.size())) + bytes;
}
// A list<binary> field: its header, the element type T_STRING, the big-endian element count, then
// every block with its own length prefix; an empty vector gives a list of zero elements.
std::string blockList(int16_t id, const std::vector<std::string>& blocks) {
    std::string out = field(T_LIST, id) + T_STRING + be32(static_cast<uint32_t>(blocks.size()));
    for (const auto& block : blocks) out += binary(block);
    return out;
}
// Field 1 of a response, a status with code 200; writeBytes supplies the struct's bytes, which the
// fetch cases treat as already closed by their own stop byte.
std::string statusField() {
    TSStatus status;
    status.__set_code(200);
    status.__set_message("fine");
    return field(T_STRUCT, 1) + writeBytes(status);
}

// A reply message whose result's field 0 holds `success` (struct bytes with their stop).
std::string replyBody(const std::string& name, const std::string& success, uint32_t type = 2) {
    // 0x80010000 is the strict binary version word, with the message type in its low byte (1 call,
    // 2 reply, 3 exception). After it come the method name and a sequence id of 0, then the result
    // struct. Its field 0 holds success, and STOP closes the result.
    return be32(0x80010000 | type) + binary(name) + be32(0) + field(T_STRUCT, 0) + success + STOP;
}

// A block larger than a frame read with one receive, so that the frame is handed over.
const std::string kLargeBlock(10000, 'L');

// Picks both the generated receive method and the reader entry point that a case runs.
enum class Op { FETCH, EXECUTE };

struct Outcome {
    std::string failure;  // exception type and text; empty when the reply was read
    TSFetchResultsResp fetch;
    TSExecuteStatementResp execute;
};

// The failure text holds the exception's type name as well as its message, so two failures match
// only if both the class and the text agree.
std::string describe(const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
}

// A protocol that reads `body`: the scripted stub's own (a framed transport) when `framed`,
// else one over a memory buffer holding the body alone.
std::shared_ptr<apache::thrift::protocol::TProtocol> replyProtocol(ScriptedRpc& rpc,
                                                                   const std::string& body,
                                                                   bool framed) {
    // The frame is queued on the stub in either case; only the framed branch reads it, through the
    // stub's own input protocol.
    rpc.replyFrame(body);
    if (framed) {
        return rpc.client()->getInputProtocol();
    }
    // This buffer holds the body with no frame length in front of it, so the reader sees one bare
    // message.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t*>(body.data()),
                  static_cast<uint32_t>(body.size()));
    return orvex::newProtocol(buffer);
}

// The stub's generated reader.
Outcome generated(Op op, const std::string& body, bool framed = true) {
    ScriptedRpc rpc;
    // The output protocol is needed only to build the client; only the recv_ half runs, so nothing
    // is sent.
    IClientRPCServiceClient stub(replyProtocol(rpc, body, framed),
                                 rpc.client()->getOutputProtocol());
    Outcome out;
    try {
        if (op == Op::FETCH) {
            stub.recv_fetchResultsV2(out.fetch);
        } else {
            stub.recv_executeQueryStatementV2(out.execute);
        }
    } catch (const std::exception& e) {
        out.failure = describe(e);
    }
    return out;
}

// The reader under test, over a framed transport (blocks in place) or over a memory buffer
// (blocks read as strings); the blocks are put back into queryResult to compare.
Outcome inPlace(Op op, const std::string& body, bool framed) {
    ScriptedRpc rpc;
    std::shared_ptr<apache::thrift::protocol::TProtocol> in = replyProtocol(rpc, body, framed);
    Outcome out;
    ReplyBlocks blocks;
    // Points at the queryResult of whichever response was read, so the spans can be turned back
    // into strings the same way for both operations.
    std::vector<std::string>* result = nullptr;
    try {
        if (op == Op::FETCH) {
            orvex::receiveFetchReply(*in, "fetchResultsV2", out.fetch, blocks);
            result = &out.fetch.queryResult;
        } else {
            orvex::receiveQueryReply(*in, "executeQueryStatementV2", out.execute, blocks);
            result = &out.execute.queryResult;
        }
    } catch (const std::exception& e) {
        out.failure = describe(e);
        // After a failure no blocks are copied back; expectSameOutcome compares only the failure
        // text in that case.
        return out;
    }
    // The reader under test must leave queryResult empty and report the blocks only as spans; the
    // strings rebuilt from each span's data and size make up the list the generated reader would
    // have filled.
    EXPECT_TRUE(result->empty());
    for (const auto& span : blocks.spans) result->emplace_back(span.data, span.size);
    return out;
}

void expectSameOutcome(Op op, const std::string& body) {
    // Both readers read every body twice, from a frame and from a memory buffer, and each pair
    // must agree on the same transport.
    for (bool framed : {true, false}) {
        SCOPED_TRACE(framed ? "framed" : "memory buffer");
        const Outcome expected = generated(op, body, framed);
        const Outcome actual = inPlace(op, body, framed);
        // When both sides have an empty string, both read the reply without a failure.
        EXPECT_EQ(actual.failure, expected.failure);
        if (!expected.failure.empty()) {
            continue;  // what a failed read left behind is nobody's to use
        }
        if (op == Op::FETCH) {
            EXPECT_TRUE(actual.fetch == expected.fetch);
            // This repeats the block comparison so that a mismatch shows both lists in the failure
            // message.
            EXPECT_EQ(actual.fetch.queryResult, expected.fetch.queryResult);
        } else {
            EXPECT_TRUE(actual.execute == expected.execute);
            EXPECT_EQ(actual.execute.queryResult, expected.execute.queryResult);
        }
    }
}

// A label for SCOPED_TRACE, the operation to receive, and the complete message body.
struct ReplyCase {
    const char* what;
    Op op;
    std::string body;
};

// Each case ends the same way under both readers; `wellFormed` says which way that is.
template <size_t N>
void expectSameOutcomes(const ReplyCase (&cases)[N], bool wellFormed) {
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT_EQ leaves this helper at the first case put in the wrong table, so the rest go
        // unchecked until it is moved.
        ASSERT_EQ(generated(c.op, c.body).failure.empty(), wellFormed);
        expectSameOutcome(c.op, c.body);
    }
}

// Sets every optional field of an execute response, so the reader must pass over each kind on the
// way to queryResult. The blocks include an empty one and one too large for a single receive.
TSExecuteStatementResp everyExecuteField() {
    TSExecuteStatementResp r;
    r.status.__set_code(200);
    r.__set_queryId(42);
    r.__set_columns({"root.sg.d1.s1", "root.sg.d1.s2"});
    r.__set_operationType("QUERY");
    r.__set_ignoreTimeStamp(false);
    r.__set_dataTypeList({"INT64", "TEXT"});
    TSQueryDataSet old;
    old.time = "tt";
    old.valueList = {"a", "b"};
    old.bitmapList = {"c"};
    r.__set_queryDataSet(old);
    TSQueryNonAlignDataSet nonAlign;
    nonAlign.timeList = {"x"};
    nonAlign.valueList = {"y"};
    r.__set_nonAlignQueryDataSet(nonAlign);
    r.__set_columnNameIndexMap({{"root.sg.d1.s1", 0}, {"root.sg.d1.s2", 1}});
    r.__set_sgColumns({"root.sg"});
    r.__set_aliasColumns({1, -2});
    TSTracingInfo tracing;
    tracing.activityList = {"parse"};
    tracing.elapsedTimeList = {7};
    tracing.__set_totalPageNum(3);
    r.__set_tracingInfo(tracing);
    r.__set_queryResult({"first", "", kLargeBlock});
    r.__set_moreData(true);
    r.__set_database("root.sg");
    r.__set_tableModel(false);
    r.__set_columnIndex2TsBlockColumnIndexList({1, 0});
    return r;
}

// Without arguments, writeBytes output is taken as the success struct, stop byte included.
std::string executeBody(const TSExecuteStatementResp& r) {
    return replyBody("executeQueryStatementV2", writeBytes(r));
}

// A fetch reply's struct bytes, the fields given in order.
std::string fetchStruct(const std::string& fields) { return fields + STOP; }
std::string fetchBody(const std::string& fields) {
    return replyBody("fetchResultsV2", fetchStruct(fields));
}
// The fetch response's fields 1 to 3: status, hasResultSet and isAlign. The malformed cases fail
// when status or isAlign is missing; blocks go in field 6.
const std::string kRequiredFetchFields = statusField() + boolField(2, true) + boolField(3, true);

TEST(QueryReplyReaderTest, WellFormedRepliesReadLikeTheGeneratedReader) {
    TSFetchResultsResp fetch;
    fetch.status.__set_code(200);
    fetch.hasResultSet = true;
    fetch.isAlign = true;
    fetch.__set_queryResult({kLargeBlock, "b", std::string("\0\1\2", 3)});
    fetch.__set_moreData(false);
    TSExecuteStatementResp execute = everyExecuteField();
    std::string withoutBlocks = writeBytes(execute);
    TSExecuteStatementResp noBlocks = execute;
    // The vector keeps its contents, but with the flag cleared the written response carries no
    // queryResult field.
    noBlocks.__isset.queryResult = false;
    // Field 13 is where execute blocks go as a list; sent as a string, both readers must skip it.
    const std::string blocksAsString = field(T_STRING, 13) + binary("not a list");
    // An i64 field with id 99, eight payload bytes, that neither response defines.
    const std::string unknownField = field(T_I64, 99) + std::string(8, '\7');
    const std::string executeFields = writeBytes(execute);
    // The struct's fields without its stop byte, to append more after them.
    const std::string executeOpen = executeFields.substr(0, executeFields.size() - 1);

    // Notable cases: a second block list replaces the first, so "two" and "2" are read; a result
    // struct whose first field is an unknown i32 with id 5 must be skipped before field 0.
    const ReplyCase cases[] = {
        {"fetch, every field", Op::FETCH, replyBody("fetchResultsV2", writeBytes(fetch))},
        {"fetch, required fields only", Op::FETCH, fetchBody(kRequiredFetchFields)},
        {"fetch, empty block list", Op::FETCH, fetchBody(kRequiredFetchFields + blockList(6, {}))},
        {"fetch, blocks sent twice: the last list holds", Op::FETCH,
         fetchBody(kRequiredFetchFields + blockList(6, {"one"}) + blockList(6, {"two", "2"}))},
        {"fetch, blocks of the wrong type are skipped", Op::FETCH,
         fetchBody(kRequiredFetchFields + field(T_STRING, 6) + binary("x"))},
        {"fetch, unknown fields are skipped", Op::FETCH,
         fetchBody(unknownField + kRequiredFetchFields + blockList(6, {"b"}) + unknownField)},
        {"execute, every field", Op::EXECUTE, executeBody(execute)},
        {"execute, no blocks", Op::EXECUTE, executeBody(noBlocks)},
        {"execute, unknown field and blocks of the wrong type", Op::EXECUTE,
         replyBody("executeQueryStatementV2", executeOpen + unknownField + blocksAsString + STOP)},
        {"execute, result struct with an unknown field before the reply", Op::EXECUTE,
         be32(0x80010002) + binary("executeQueryStatementV2") + be32(0) + field(T_I32, 5) +
             be32(1) + field(T_STRUCT, 0) + executeFields + STOP},
    };
    // Every case must be read, not refused, by the generated reader as well.
    expectSameOutcomes(cases, /*wellFormed=*/true);
}

TEST(QueryReplyReaderTest, MalformedRepliesFailLikeTheGeneratedReader) {
    // The large block is last, followed only by the fetch struct's stop and the result's stop.
    const std::string oneBlock = kRequiredFetchFields + blockList(6, {"abc", kLargeBlock});
    std::string cutInsideBlock = fetchBody(oneBlock);
    // After the block come just two stop bytes, so losing 100 bytes ends the body 98 bytes before
    // the block's end.
    cutInsideBlock.resize(cutInsideBlock.size() - 100);
    // The list announces 0x10000000 (268,435,456) blocks but carries only one.
    std::string tooManyBlocks =
        kRequiredFetchFields + field(T_LIST, 6) + T_STRING + be32(0x10000000) + binary("abc");
    // 0xFFFFFFF0 read as a signed 32-bit length is -16, and 0x20 is used as an element type byte
    // that no wire type has. A status sent as an i32 is skipped, which leaves the required status
    // unset.
    const ReplyCase cases[] = {
        {"frame ends inside a block", Op::FETCH, cutInsideBlock},
        {"block longer than the frame", Op::FETCH,
         fetchBody(kRequiredFetchFields + field(T_LIST, 6) + T_STRING + be32(1) + be32(5000) +
                   "short")},
        {"list count beyond the frame", Op::FETCH, fetchBody(tooManyBlocks)},
        {"negative block length", Op::FETCH,
         fetchBody(kRequiredFetchFields + field(T_LIST, 6) + T_STRING + be32(1) +
                   be32(0xFFFFFFF0))},
        {"element type naming no wire type", Op::FETCH,
         fetchBody(kRequiredFetchFields + field(T_LIST, 6) + char(0x20) + be32(1) + binary("a"))},
        {"status of the wrong type: a required field missing", Op::FETCH,
         fetchBody(field(T_I32, 1) + be32(200) + boolField(2, true) + boolField(3, true))},
        {"isAlign missing", Op::FETCH, fetchBody(statusField() + boolField(2, true))},
        {"execute without status", Op::EXECUTE,
         replyBody("executeQueryStatementV2", blockList(13, {"abc"}) + STOP)},
        {"reply naming another operation", Op::FETCH,
         replyBody("closeOperation", fetchStruct(kRequiredFetchFields))},
        {"a call instead of a reply", Op::FETCH,
         replyBody("fetchResultsV2", fetchStruct(kRequiredFetchFields), 1)},
        {"an exception instead of a reply", Op::FETCH,
         be32(0x80010003) + binary("fetchResultsV2") + be32(0) + field(T_STRING, 1) +
             binary("server says no") + field(T_I32, 2) + be32(6) + STOP},
        {"no result in the reply", Op::FETCH,
         be32(0x80010002) + binary("fetchResultsV2") + be32(0) + STOP},
        {"bytes after the reply in its frame", Op::FETCH, fetchBody(oneBlock) + "trailing"},
    };
    // Every case must fail under the generated reader, and the reader under test must fail with
    // the same type and text.
    expectSameOutcomes(cases, /*wellFormed=*/false);
}

// The blocks stay readable, unchanged, while the transport reads the frames after theirs;
// once they are let go, the transport reads into the same buffer again.
TEST(QueryReplyReaderTest, BlocksOutliveTheFramesReadAfterThem) {
    ScriptedRpc rpc;
    // Two large blocks around a small one, so the first frame is too large for a single receive
    // and is handed over.
    std::vector<std::string> first(3, kLargeBlock);
    first[1] = "small";
    const std::string second(20000, 'S');
    rpc.replyFrame(fetchBody(kRequiredFetchFields + blockList(6, first)));
    rpc.replyFrame(fetchBody(kRequiredFetchFields + blockList(6, {second})));
    rpc.replyFrame(fetchBody(kRequiredFetchFields + blockList(6, {"small frame"})));
    rpc.replyFrame(fetchBody(kRequiredFetchFields + blockList(6, {second})));
    auto& in = *rpc.client()->getInputProtocol();

    TSFetchResultsResp reply;
    ReplyBlocks held;
    // held keeps spans into the first frame; reading the second frame must not disturb them.
    orvex::receiveFetchReply(in, "fetchResultsV2", reply, held);
    ReplyBlocks next;
    orvex::receiveFetchReply(in, "fetchResultsV2", reply, next);
    ASSERT_EQ(held.size(), 3u);
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(std::string(held.spans[i].data, held.spans[i].size), first[i]);
    }
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(std::string(next.spans[0].data, next.spans[0].size), second);
    // The second frame went into a different buffer from the one held still uses.
    EXPECT_NE(next.owner, held.owner);

    // A frame read with one receive is copied out, so the next one does not overwrite it.
    ReplyBlocks small;
    orvex::receiveFetchReply(in, "fetchResultsV2", reply, small);
    // The address of the second frame's block, inside the buffer next owns.
    const char* const reused = next.spans[0].data;
    // Once both are released, the fourth frame, which is as large as the second, lands at the same
    // address.
    held.clear();
    next.clear();
    orvex::receiveFetchReply(in, "fetchResultsV2", reply, next);
    EXPECT_EQ(next.spans[0].data, reused);
    // The small third frame survives the fourth read because it was copied out of the transport's
    // buffer.
    EXPECT_EQ(std::string(small.spans[0].data, small.spans[0].size), "small frame");
}

}  // namespace
