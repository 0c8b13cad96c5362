// Writes the seed corpus of every fuzz target: a handful of small, well-formed inputs each,
// in the layouts the targets read (see the comment at the top of each *_fuzzer.cpp).
//
//   orvex_fuzz_seeds tests/fuzz/corpus
//
// Run through `scripts/fuzz.sh --seeds` when an input layout changes; the files are committed.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/StubReplies.h"
#include "query/TsBlock.h"
#include "rpc/ThriftFactory.h"
#include "support/ScriptedRpc.h"
#include "support/TsBlockBuilder.h"

namespace fs = std::filesystem;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using orvex::fuzz::appendPiece;
using orvex::fuzz::appendU16;
using orvex::test::intCell;
using orvex::test::nullCell;
using orvex::test::realCell;
using orvex::test::ScriptedRpc;
using orvex::test::textCell;
using orvex::test::TsBlockBuilder;

namespace {

fs::path root;

// Creates root/target when missing and truncates any seed of the same name, so a rerun replaces
// each file in place.
void write(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream's fail state persists, so this one check covers both a failed open and a failed
    // write, and either ends the run with status 1.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}

// What a client or a server sends, as bytes of the binary protocol.
std::string messageBytes(const std::function<void(TProtocol&)>& writeMessage) {
    // The buffer is shared because the protocol keeps its own reference to it; what comes back is
    // only what the protocol wrote, and stub_reply_fuzzer adds the frame itself.
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    writeMessage(*protocol);
    return buffer->getBufferAsString();
}

// Writes a whole reply as a server sends it: a T_REPLY header with sequence id 0, then the result
// struct, then the message end.
template <typename Result>
std::string replyBody(const std::string& operation, const Result& result) {
    return messageBytes([&](TProtocol& p) {
        p.writeMessageBegin(operation, apache::thrift::protocol::T_REPLY, 0);
        result.write(&p);
        p.writeMessageEnd();
    });
}

// Each send_ call writes its request into the buffer and reads no reply, so several calls in a row
// concatenate into one request stream.
std::string calls(const std::function<void(IClientRPCServiceClient&)>& send) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    IClientRPCServiceClient client(orvex::newProtocol(buffer));
    send(client);
    return buffer->getBufferAsString();
}

// Linear search of kStubReplies; the index becomes the seed's first byte, which the target reduces
// modulo kStubReplyCount. An operation with no entry stops the run with status 1.
size_t replyIndex(const std::string& operation) {
    for (size_t i = 0; i < orvex::fuzz::kStubReplyCount; ++i) {
        if (operation == orvex::fuzz::kStubReplies[i].operation) return i;
    }
    std::fprintf(stderr, "no stub reply for %s\n", operation.c_str());
    std::exit(1);
}

TSStatus status(int32_t code) { return ScriptedRpc::status(code); }

// The generated result structs declare no setter for their success field.
template <typename Result, typename Value>
void succeed(Result& result, const Value& value) {
    result.success = value;
    // Without this flag the generated write leaves out the success field, and the seed would carry
    // a reply with no value.
    result.__isset.success = true;
}

// tsblock_fuzzer: flags, column count - 1, type bytes, [index bytes], blocks.
std::string tsblockInput(uint8_t flags, const std::vector<uint8_t>& typeBytes,
                         const std::vector<int8_t>& indexes,
                         const std::vector<std::string>& blocks) {
    std::string in;
    in.push_back(static_cast<char>(flags));
    // The column count is stored minus one, which the target undoes with `% 8 + 1`; an empty
    // typeBytes would wrap to 255 and be read as 8 columns.
    in.push_back(static_cast<char>(typeBytes.size() - 1));
    for (uint8_t t : typeBytes) in.push_back(static_cast<char>(t));
    // The target reads index bytes only under flag 2 and sign-extends each one as int8_t, so
    // callers pass indexes only together with that flag.
    for (int8_t i : indexes) in.push_back(static_cast<char>(i));
    // Each block goes in as a u16-length piece, which the target reads back with in.piece() until
    // the input runs out.
    for (const std::string& b : blocks) appendPiece(in, b);
    return in;
}

void tsblockSeeds() {
    // Type byte t: kTypeNames[t % 14], named "s" + t % 6 (t below 0x80).
    const std::string ints = TsBlockBuilder()
                                 .times({10, 20, 30})
                                 .column(TSDataType::INT32, {intCell(1), nullCell(), intCell(3)})
                                 .column(TSDataType::INT64, {intCell(-4), intCell(5), nullCell()})
                                 .build();
    // Type bytes 1 and 2 pick INT32 and INT64 from kTypeNames, named s1 and s2 by t % 6, which
    // matches the block's two columns.
    write("tsblock_fuzzer", "two_numeric_columns", tsblockInput(0, {1, 2}, {}, {ints}));

    const std::string all = TsBlockBuilder()
                                .times({7})
                                .column(TSDataType::BOOLEAN, {intCell(1)})
                                .column(TSDataType::FLOAT, {realCell(0.5)})
                                .column(TSDataType::DOUBLE, {realCell(2.25)})
                                .column(TSDataType::TEXT, {textCell("txt")})
                                .column(TSDataType::TIMESTAMP, {intCell(1700000000000)})
                                .column(TSDataType::DATE, {intCell(20000101)})
                                .column(TSDataType::BLOB, {textCell(std::string("\0\1", 2))})
                                .column(TSDataType::STRING, {textCell("str")})
                                .build();
    // Names s0..s5 with two repeats; types BOOLEAN..STRING in block order.
    write("tsblock_fuzzer", "every_type", tsblockInput(0, {0, 3, 4, 5, 6, 7, 8, 9}, {}, {all}));

    // Type bytes {5, 1} give TEXT s5 and INT32 s1 to match these two columns, and flag 1 drops the
    // time column.
    const std::string runs = TsBlockBuilder()
                                 .runLengthTimes(5, 4)
                                 .runLengthColumn(TSDataType::TEXT, textCell("same"))
                                 .runLengthColumn(TSDataType::INT32, intCell(9), 2)
                                 .build();
    // No time column, and the server's index list swapping the two columns.
    write("tsblock_fuzzer", "run_length_with_index_list",
          tsblockInput(1 | 2, {5, 1}, {1, 0}, {runs}));

    // Tiny run-length blocks at the most rows a block of their size may claim, and one
    // claiming a row more: many cheap blocks each walked row by row.
    const auto claiming = [](int32_t rows) {
        // Builds a one-column INT32 run-length block that claims `rows` rows while its bytes stay
        // the same size for any count.
        return TsBlockBuilder()
            .runLengthTimes(1, rows)
            .runLengthColumn(TSDataType::INT32, intCell(4))
            .build();
    };
    // The limit is a TsBlock constant, so these seeds keep up if it changes; the third block
    // claims allowed + 1 rows.
    const auto allowed = static_cast<int32_t>(TsBlock::kClaimedRowsAlwaysAllowed);
    write("tsblock_fuzzer", "run_length_row_bound",
          tsblockInput(0, {1}, {}, {claiming(allowed), claiming(allowed), claiming(allowed + 1)}));

    // Two blocks now, one in the fetch that follows.
    write("tsblock_fuzzer", "fetch_after_first_batch", tsblockInput(4, {1, 2}, {}, {ints, ints}));

    // A block with no rows placed before `ints`, so the result has to step over a zero-row block
    // to reach the rows after it.
    const std::string empty = TsBlockBuilder().times({}).column(TSDataType::INT32, {}).build();
    write("tsblock_fuzzer", "empty_block_first", tsblockInput(0, {1}, {}, {empty, ints}));

    // Node-list answers of "SHOW AVAILABLE URLS" (TEXT address, INT32 port, no time column)
    // as a hostile node sends them: one run-length block claiming the most rows a block may
    // hold, and a batch of one node and an empty block with more data promised after it.
    const std::string claimedNodes =
        TsBlockBuilder()
            .runLengthTimes(0, static_cast<int32_t>(TsBlock::kClaimedRowsAlwaysAllowed))
            .runLengthColumn(TSDataType::TEXT, textCell("127.0.0.1"))
            .runLengthColumn(TSDataType::INT32, intCell(6667))
            .build();
    // Flag 1 means no time column, and types {5, 1} give the TEXT address and INT32 port columns.
    write("tsblock_fuzzer", "node_list_run_length", tsblockInput(1, {5, 1}, {}, {claimedNodes}));
    const std::string oneNode = TsBlockBuilder()
                                    .times({0})
                                    .column(TSDataType::TEXT, {textCell("127.0.0.1")})
                                    .column(TSDataType::INT32, {intCell(6667)})
                                    .build();
    const std::string noNodes = TsBlockBuilder()
                                    .times({})
                                    .column(TSDataType::TEXT, {})
                                    .column(TSDataType::INT32, {})
                                    .build();
    // With flag 4 the target keeps (2 + 1) / 2 = 1 piece, oneNode, in the first batch and returns
    // noNodes in the scripted fetch.
    write("tsblock_fuzzer", "node_list_more_data",
          tsblockInput(1 | 4, {5, 1}, {}, {oneNode, noNodes}));
}

void stubReplySeeds() {
    auto seed = [](const std::string& name, const std::string& operation, const std::string& body) {
        // One byte selecting the operation, followed by the unframed reply body.
        std::string in(1, static_cast<char>(replyIndex(operation)));
        write("stub_reply_fuzzer", name, in + body);
    };

    IClientRPCService_closeOperation_result close;
    succeed(close, status(200));
    seed("close_operation", "closeOperation", replyBody("closeOperation", close));

    IClientRPCService_openSession_result open;
    TSOpenSessionResp openResp;
    // Each reply struct is filled through its __set_ methods, so the generated writer emits every
    // field set here.
    openResp.__set_status(status(200));
    openResp.__set_serverProtocolVersion(TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3);
    openResp.__set_sessionId(1000);
    openResp.__set_configuration({{"timestamp_precision", "ms"}});
    succeed(open, openResp);
    seed("open_session", "openSession", replyBody("openSession", open));

    // One TEXT column whose second row is null, shared by the query, fetch and query_reply seeds.
    const std::string block = TsBlockBuilder()
                                  .times({1, 2})
                                  .column(TSDataType::TEXT, {textCell("a"), nullCell()})
                                  .build();
    IClientRPCService_executeQueryStatementV2_result query;
    TSExecuteStatementResp queryResp;
    queryResp.__set_status(status(200));
    queryResp.__set_queryId(4);
    // Column name, type list, index map and block agree on a single column at index 0, giving the
    // readers a consistent reply to mutate.
    queryResp.__set_columns({"root.sg.d1.s1"});
    queryResp.__set_dataTypeList({"TEXT"});
    queryResp.__set_columnNameIndexMap({{"root.sg.d1.s1", 0}});
    queryResp.__set_queryResult({block});
    queryResp.__set_moreData(false);
    succeed(query, queryResp);
    seed("query", "executeQueryStatementV2", replyBody("executeQueryStatementV2", query));

    // Fetch bodies come from ScriptedRpc, the same source the tsblock target uses for its scripted
    // fetch answers.
    seed("fetch", "fetchResultsV2",
         ScriptedRpc::fetchReplyBody(ScriptedRpc::fetchResp({block}, true)));

    // query_reply_fuzzer: even first byte a fetch reply, odd an execute reply.
    const std::string large = TsBlockBuilder()
                                  .times(std::vector<int64_t>(600, 7))
                                  .column(TSDataType::INT64, std::vector<orvex::test::Cell>(600, intCell(3)))
                                  .build();
    // A first byte of 0 is even, so the target reads the rest as a fetch reply.
    write("query_reply_fuzzer", "fetch_two_blocks",
          std::string(1, '\0') +
              ScriptedRpc::fetchReplyBody(ScriptedRpc::fetchResp({block, large}, true)));
    write("query_reply_fuzzer", "fetch_no_result_set",
          std::string(1, '\0') +
              ScriptedRpc::fetchReplyBody(ScriptedRpc::fetchResp({}, false, false)));
    // A first byte of 1 is odd, so this body is read as an execute reply; it reuses the query
    // seed's body.
    write("query_reply_fuzzer", "query",
          std::string(1, '\1') + replyBody("executeQueryStatementV2", query));

    IClientRPCService_insertTablets_result insert;
    TSStatus multiple = status(302);
    // A status that carries two sub-statuses, so the reader has to walk a nested list inside the
    // result.
    multiple.__set_subStatus({status(200), status(507)});
    succeed(insert, multiple);
    seed("insert_substatus", "insertTablets", replyBody("insertTablets", insert));

    // A T_EXCEPTION message holding a TApplicationException instead of a result, so the stub has
    // to handle an error message where a reply was expected.
    seed("application_exception", "getProperties", messageBytes([](TProtocol& p) {
             apache::thrift::TApplicationException e(
                 apache::thrift::TApplicationException::INTERNAL_ERROR, "boom");
             p.writeMessageBegin("getProperties", apache::thrift::protocol::T_EXCEPTION, 0);
             e.write(&p);
             p.writeMessageEnd();
         }));
}

void framedSeeds() {
    // framed_transport_fuzzer: script length, script, wire bytes.
    auto seed = [](const std::string& name, const std::string& script, const std::string& wire) {
        // The length fits in one byte, so a script can hold at most 255 bytes.
        std::string in(1, static_cast<char>(script.size()));
        write("framed_transport_fuzzer", name, in + script + wire);
    };
    // An immediately invoked lambda fills the result struct, letting `frame` be a const built in
    // one expression.
    const std::string frame = ScriptedRpc::frame(replyBody("closeOperation", [] {
        IClientRPCService_closeOperation_result r;
        succeed(r, status(200));
        return r;
    }()));
    // Reads of 1..32 bytes (op 1), a message end (op 2), protocol reads (ops 4-6).
    seed("one_reply", std::string("\x05\x0e\x02\x29", 4), frame);
    // The second frame's payload "xyz" is not a message, so a read that runs past the first reply
    // meets bytes it cannot parse.
    seed("two_frames", std::string("\x01\x39\x02\x00\x02", 5), frame + ScriptedRpc::frame("xyz"));
    // A zero-length frame comes before the real reply.
    seed("empty_frame_then_data", std::string("\x03\x02", 2), ScriptedRpc::frame("") + frame);
}

// Each seed is a stream of client requests with no replies, built by calls().
void dispatcherSeeds() {
    const int64_t session = 1000;  // the session the target logs in first
    write("dispatcher_fuzzer", "query_then_fetch", calls([&](IClientRPCServiceClient& c) {
              TSExecuteStatementReq create;
              create.__set_sessionId(session);
              create.__set_statement("CREATE DATABASE root.sg");
              create.__set_statementId(1);
              c.send_executeUpdateStatementV2(create);
              // Copying `create` carries over the session and statement id; only the statement and
              // fetch size change.
              TSExecuteStatementReq select = create;
              select.__set_statement("SELECT * FROM root.sg.d1 WHERE time >= 1 AND time < 9");
              select.__set_fetchSize(1);
              c.send_executeQueryStatementV2(select);
              TSFetchResultsReq fetch;
              fetch.__set_sessionId(session);
              fetch.__set_statement("SELECT * FROM root.sg.d1");
              fetch.__set_fetchSize(1);
              fetch.__set_queryId(1);
              fetch.__set_isAlign(true);
              c.send_fetchResultsV2(fetch);
              TSCloseOperationReq close;
              close.__set_sessionId(session);
              close.__set_queryId(1);
              c.send_closeOperation(close);
          }));

    // Two INT32/TEXT columns with room for two rows.
    Tablet tablet("root.sg.d1", {{"s1", TSDataType::INT32}, {"s2", TSDataType::TEXT}}, 2);
    tablet.addTimestamp(0, 1);
    tablet.addTimestamp(1, 2);
    // addValue takes the column first and then the row: s1 holds 7 and 8, s2 holds "x" in row 0,
    // and row 1 of s2 is marked null below.
    tablet.addValue(0, 0, int32_t(7));
    tablet.addValue(1, 0, std::string("x"));
    tablet.addValue(0, 1, int32_t(8));
    tablet.bitMaps[1].mark(1);
    write("dispatcher_fuzzer", "insert_tablet_then_select", calls([&](IClientRPCServiceClient& c) {
              TSInsertTabletReq insert;
              insert.__set_sessionId(session);
              insert.__set_prefixPath(tablet.deviceId);
              insert.__set_measurements({"s1", "s2"});
              insert.__set_types({TSDataType::INT32, TSDataType::TEXT});
              // The timestamp and value bytes come from the same SessionUtils encoders that
              // tablet_encoding_fuzzer checks.
              insert.__set_timestamps(SessionUtils::getTime(tablet));
              insert.__set_values(SessionUtils::getValue(tablet));
              insert.__set_size(2);
              c.send_insertTablet(insert);
              TSExecuteStatementReq select;
              select.__set_sessionId(session);
              select.__set_statement("select * from root.sg.d1");
              select.__set_statementId(1);
              c.send_executeQueryStatementV2(select);
          }));

    // String record, timeseries creation, a SHOW statement through executeStatementV2, then a
    // session close, so the stream ends by logging out.
    write("dispatcher_fuzzer", "records_and_schema", calls([&](IClientRPCServiceClient& c) {
              TSInsertStringRecordReq record;
              record.__set_sessionId(session);
              record.__set_prefixPath("root.sg.d2");
              record.__set_measurements({"s1"});
              record.__set_values({"12"});
              record.__set_timestamp(3);
              c.send_insertStringRecord(record);
              TSCreateTimeseriesReq series;
              series.__set_sessionId(session);
              series.__set_path("root.sg.d2.s2");
              series.__set_dataType(TSDataType::DOUBLE);
              c.send_createTimeseries(series);
              TSExecuteStatementReq show;
              show.__set_sessionId(session);
              show.__set_statement("SHOW TIMESERIES root.sg.**");
              show.__set_statementId(2);
              c.send_executeStatementV2(show);
              TSCloseSessionReq bye;
              bye.__set_sessionId(session);
              c.send_closeSession(bye);
          }));
}

// tablet_encoding_fuzzer: columns - 1, type bytes, rows, spare capacity, flags, then per row
// a time and per cell a null byte and the value.
void tabletSeeds() {
    std::string in;
    in += '\x02';                          // three columns
    in += std::string("\x01\x05\x87", 3);  // INT32, TEXT, DATE as a TAG column
    in += '\x02';                          // two rows
    in += '\x01';                          // one spare row
    in += '\x00';                          // not aligned
    // Each row's time is 8 big-endian bytes holding r + 1, so the rows get times 1 and 2.
    for (int r = 0; r < 2; ++r) {
        in += std::string(7, '\0') + static_cast<char>(r + 1);
        in += std::string("\x00\x00\x00\x00\x2a", 5);  // INT32 42
        in += std::string("\x01\x02hi", 4);            // TEXT "hi", null
        in += std::string("\x00\x03\xe8\x05\x0e", 5);  // DATE 2000-06-15
    }
    write("tablet_encoding_fuzzer", "three_columns_one_null", in);

    std::string floats;
    floats += '\x01';
    floats += std::string("\x03\x04", 2);  // FLOAT, DOUBLE
    floats += '\x01';
    floats += '\x00';
    // 9 is 1 | 8; the target passes 9 >> 4 = 0 to breakTablet, which is case 0, setting rowSize to
    // maxRowNumber + 1.
    floats += '\x09';  // aligned, then break the tablet (rowSize beyond capacity)
    floats += std::string(8, '\x7f');
    floats += std::string("\x00\x7f\xc0\x00\x00", 5);  // NaN
    floats += std::string("\x00\x3f\xf0\x00\x00\x00\x00\x00\x00", 9);
    write("tablet_encoding_fuzzer", "floats_then_broken", floats);

    // The target reads this as 0 % 6 + 1 = 1 column of type kTypes[0], BOOLEAN, as a FIELD, with
    // no rows, no spare capacity and no flags.
    write("tablet_encoding_fuzzer", "empty_tablet", std::string("\x00\x00\x00\x00\x00", 5));
}

}  // namespace

// Each seed function writes into its own target's subdirectory under the directory given as the
// one argument.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        // A wrong argument count exits with status 2, apart from the status 1 that write and
        // replyIndex use.
        return 2;
    }
    // root has to be set before any seed function runs, because write builds every path from it.
    root = argv[1];
    tsblockSeeds();
    stubReplySeeds();
    framedSeeds();
    dispatcherSeeds();
    tabletSeeds();
    return 0;
}
