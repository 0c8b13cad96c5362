// The operation list of IClientRPCService as its per-operation holders see it: each of the 69
// operations has an argument writer whose fields go out under the right ids and wire types,
// and a result reader typed for the operation's result that takes field 0 of that type.

#include "IClientRPCService.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "support/WireBytes.h"

using apache::thrift::protocol::TType;
using orvex::wiretest::hex;
using orvex::wiretest::readBytes;
using orvex::wiretest::unhex;
using orvex::wiretest::writeBytes;

namespace {

// "<wire type>:<id>" of each top-level field of a struct body, blank-separated.
std::string fieldHeaders(const std::string& body) {
    // Copies the body into an in-memory transport so the protocol from orvex::newProtocol can
    // parse it as if it had arrived over the wire; the buffer is shared, so the protocol holds it
    // alive for the whole read.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t*>(body.data()),
                  static_cast<uint32_t>(body.size()));
    auto protocol = orvex::newProtocol(buffer);
    // Stays empty when the body holds only the stop field, which is how argument structs with no
    // fields come out as "" in the table below.
    std::string out;
    std::string name;
    TType type;
    int16_t id;
    // The struct name is not checked; `name` is only a required out-parameter here and in
    // readFieldBegin.
    protocol->readStructBegin(name);
    // Each pass consumes one field header and its value, so the loop ends at the first T_STOP and
    // sees only top-level fields.
    while (true) {
        protocol->readFieldBegin(name, type, id);
        if (type == apache::thrift::protocol::T_STOP) break;
        if (!out.empty()) out += ' ';
        // TType converts to its numeric code, so an i64 under id 1 gives "10:1", a struct gives
        // "12:", a string "11:", a list "15:" and an i32 "8:"; a negative id prints with its sign,
        // as in "12:-1".
        out += std::to_string(type) + ":" + std::to_string(id);
        // Skipping the whole value, nested structs and lists included, moves the read position to
        // the next top-level header; without it the next readFieldBegin would parse value bytes as
        // a header.
        protocol->skip(type);
        protocol->readFieldEnd();
    }
    protocol->readStructEnd();
    return out;
}

// A reply's result struct holding `value` as field 0, "success".
template <typename R>
std::string resultWith(const R& value) {
    // The leading bytes are a struct field header for field 0 and the trailing byte is the result
    // struct's stop, so this shape only fits struct-typed results; requestStatementId, whose
    // result is an i64, builds its body by hand instead.
    return unhex("0C 00 00") + writeBytes(value) + unhex("00");
}

// Reads a result struct into the operation's reader and tells whether `success` arrived.
template <typename PResult, typename R>
bool readsSuccess(const std::string& resultBody) {
    R result;
    // The holder does not own the value: it only points at `result`, which must stay alive until
    // readBytes returns.
    PResult holder;
    holder.success = &result;
    readBytes(holder, resultBody);
    // The flag is set only when field 0 arrives with the type the reader expects; a mismatched
    // type is skipped and leaves it false, as StatementIdResultIsTakenOnlyAsI64 shows.
    return holder.__isset.success;
}

// One table row per service operation: `writeArguments` builds and serializes the operation's
// argument holder, `argumentHeaders` is the fieldHeaders string it must yield, and `readResult`
// reports whether the operation's result reader accepted a field-0 value.
struct OpCase {
    const char* name;
    std::function<std::string()> writeArguments;
    const char* argumentHeaders;
    std::function<bool()> readResult;
};

// Serializes a default-constructed R as field 0 and feeds it to the operation's reader, so naming
// the wrong result type makes the reader skip the field and the row fail.
#define RESULT(op, R) \
    [] { return readsSuccess<IClientRPCService_##op##_presult, R>(resultWith(R())); }

// One `req` struct argument, under id 1 or, declared without an id, -1.
#define REQ(op, Req, R, headers)                \
    {                                           \
#op,                                          \
     [] {                                          \
         Req req;                                  \
         IClientRPCService_##op##_pargs args;      \
         args.req = &req;                          \
         return writeBytes(args);                  \
     },                                            \
     headers, RESULT(op, R) \
    }

// Shared by operations whose only argument is an i64 session id under id 1; the value 1 is
// arbitrary because only header types and ids are compared.
#define SESSION_ID(op, R)                   \
    {                                       \
#op,                                      \
     [] {                                      \
         int64_t sessionId = 1;                \
         IClientRPCService_##op##_pargs args;  \
         args.sessionId = &sessionId;          \
         return writeBytes(args);              \
     },                                        \
     "10:1", RESULT(op, R) \
    }

// A default argument holder writes nothing but the stop byte, which fieldHeaders turns into the
// empty string.
#define NO_ARGUMENTS(op, R)                                                                 \
    {                                                                                       \
#op, [] { return writeBytes(IClientRPCService_##op##_pargs()); }, "", RESULT(op, R) \
    }

// Built once on first call and shared by both table-driven tests; its size is checked against 69
// so an added or dropped operation fails even when every remaining row passes.
const std::vector<OpCase>& serviceOperations() {
    static const std::vector<OpCase> ops = {
        REQ(executeQueryStatementV2, TSExecuteStatementReq, TSExecuteStatementResp, "12:1"),
        REQ(executeUpdateStatementV2, TSExecuteStatementReq, TSExecuteStatementResp, "12:1"),
        REQ(executeStatementV2, TSExecuteStatementReq, TSExecuteStatementResp, "12:1"),
        REQ(executeRawDataQueryV2, TSRawDataQueryReq, TSExecuteStatementResp, "12:1"),
        REQ(executeLastDataQueryV2, TSLastDataQueryReq, TSExecuteStatementResp, "12:1"),
        REQ(executeFastLastDataQueryForOnePrefixPath, TSFastLastDataQueryForOnePrefixPathReq,
            TSExecuteStatementResp, "12:1"),
        REQ(executeFastLastDataQueryForOneDeviceV2, TSFastLastDataQueryForOneDeviceReq,
            TSExecuteStatementResp, "12:1"),
        REQ(executeAggregationQueryV2, TSAggregationQueryReq, TSExecuteStatementResp, "12:1"),
        REQ(fetchResultsV2, TSFetchResultsReq, TSFetchResultsResp, "12:1"),
        REQ(openSession, TSOpenSessionReq, TSOpenSessionResp, "12:1"),
        REQ(closeSession, TSCloseSessionReq, TSStatus, "12:1"),
        REQ(executeStatement, TSExecuteStatementReq, TSExecuteStatementResp, "12:1"),
        REQ(executeBatchStatement, TSExecuteBatchStatementReq, TSStatus, "12:1"),
        REQ(executeQueryStatement, TSExecuteStatementReq, TSExecuteStatementResp, "12:1"),
        REQ(executeUpdateStatement, TSExecuteStatementReq, TSExecuteStatementResp, "12:1"),
        REQ(fetchResults, TSFetchResultsReq, TSFetchResultsResp, "12:1"),
        REQ(fetchMetadata, TSFetchMetadataReq, TSFetchMetadataResp, "12:1"),
        REQ(cancelOperation, TSCancelOperationReq, TSStatus, "12:1"),
        REQ(closeOperation, TSCloseOperationReq, TSStatus, "12:1"),
        REQ(prepareStatement, TSPrepareReq, TSPrepareResp, "12:1"),
        REQ(executePreparedStatement, TSExecutePreparedReq, TSExecuteStatementResp, "12:1"),
        REQ(deallocatePreparedStatement, TSDeallocatePreparedReq, TSStatus, "12:1"),
        SESSION_ID(getTimeZone, TSGetTimeZoneResp),
        REQ(setTimeZone, TSSetTimeZoneReq, TSStatus, "12:1"),
        NO_ARGUMENTS(getProperties, ServerProperties),
        {"setStorageGroup",
         [] {
             // Rows spelled out by hand have arguments of several kinds; the pointed-to locals
             // must outlive writeBytes, which they do since serialization happens inside the
             // lambda.
             int64_t sessionId = 1;
             std::string storageGroup = "root.sg";
             IClientRPCService_setStorageGroup_pargs args;
             args.sessionId = &sessionId;
             args.storageGroup = &storageGroup;
             return writeBytes(args);
         },
         "10:1 11:2", RESULT(setStorageGroup, TSStatus)},
        REQ(createTimeseries, TSCreateTimeseriesReq, TSStatus, "12:1"),
        REQ(createAlignedTimeseries, TSCreateAlignedTimeseriesReq, TSStatus, "12:1"),
        REQ(createMultiTimeseries, TSCreateMultiTimeseriesReq, TSStatus, "12:1"),
        {"deleteTimeseries",
         [] {
             int64_t sessionId = 1;
             // One element is enough here; the header check sees only the list type 15 under id 2,
             // not the contents.
             std::vector<std::string> path{"root.sg.d.s"};
             IClientRPCService_deleteTimeseries_pargs args;
             args.sessionId = &sessionId;
             args.path = &path;
             return writeBytes(args);
         },
         "10:1 15:2", RESULT(deleteTimeseries, TSStatus)},
        {"deleteStorageGroups",
         [] {
             int64_t sessionId = 1;
             // Same shape as deleteTimeseries: an i64 and a list, giving "10:1 15:2".
             std::vector<std::string> storageGroup{"root.sg"};
             IClientRPCService_deleteStorageGroups_pargs args;
             args.sessionId = &sessionId;
             args.storageGroup = &storageGroup;
             return writeBytes(args);
         },
         "10:1 15:2", RESULT(deleteStorageGroups, TSStatus)},
        REQ(insertRecord, TSInsertRecordReq, TSStatus, "12:1"),
        REQ(insertStringRecord, TSInsertStringRecordReq, TSStatus, "12:1"),
        REQ(insertTablet, TSInsertTabletReq, TSStatus, "12:1"),
        REQ(insertTablets, TSInsertTabletsReq, TSStatus, "12:1"),
        REQ(insertRecords, TSInsertRecordsReq, TSStatus, "12:1"),
        REQ(insertRecordsOfOneDevice, TSInsertRecordsOfOneDeviceReq, TSStatus, "12:1"),
        REQ(insertStringRecordsOfOneDevice, TSInsertStringRecordsOfOneDeviceReq, TSStatus, "12:1"),
        REQ(insertStringRecords, TSInsertStringRecordsReq, TSStatus, "12:1"),
        REQ(testInsertTablet, TSInsertTabletReq, TSStatus, "12:1"),
        REQ(testInsertTablets, TSInsertTabletsReq, TSStatus, "12:1"),
        REQ(testInsertRecord, TSInsertRecordReq, TSStatus, "12:1"),
        REQ(testInsertStringRecord, TSInsertStringRecordReq, TSStatus, "12:1"),
        REQ(testInsertRecords, TSInsertRecordsReq, TSStatus, "12:1"),
        REQ(testInsertRecordsOfOneDevice, TSInsertRecordsOfOneDeviceReq, TSStatus, "12:1"),
        REQ(testInsertStringRecords, TSInsertStringRecordsReq, TSStatus, "12:1"),
        REQ(deleteData, TSDeleteDataReq, TSStatus, "12:1"),
        REQ(executeRawDataQuery, TSRawDataQueryReq, TSExecuteStatementResp, "12:1"),
        REQ(executeLastDataQuery, TSLastDataQueryReq, TSExecuteStatementResp, "12:1"),
        REQ(executeAggregationQuery, TSAggregationQueryReq, TSExecuteStatementResp, "12:1"),
        {"requestStatementId",
         [] {
             int64_t sessionId = 1;
             IClientRPCService_requestStatementId_pargs args;
             args.sessionId = &sessionId;
             return writeBytes(args);
         },
         "10:1",
         [] {
             // The result is a plain i64, so the body is an i64 field 0 carrying 7 followed by the
             // stop byte rather than a struct built by resultWith.
             return readsSuccess<IClientRPCService_requestStatementId_presult, int64_t>(
                 unhex("0A 00 00 00 00 00 00 00 00 00 07 00"));
         }},
        REQ(createSchemaTemplate, TSCreateSchemaTemplateReq, TSStatus, "12:1"),
        REQ(appendSchemaTemplate, TSAppendSchemaTemplateReq, TSStatus, "12:1"),
        REQ(pruneSchemaTemplate, TSPruneSchemaTemplateReq, TSStatus, "12:1"),
        REQ(querySchemaTemplate, TSQueryTemplateReq, TSQueryTemplateResp, "12:1"),
        NO_ARGUMENTS(showConfigurationTemplate, TShowConfigurationTemplateResp),
        {"showConfiguration",
         [] {
             // An i32 argument, so its header reads "8:1" rather than the "10:1" of session ids.
             int32_t nodeId = 3;
             IClientRPCService_showConfiguration_pargs args;
             args.nodeId = &nodeId;
             return writeBytes(args);
         },
         "8:1", RESULT(showConfiguration, TShowConfigurationResp)},
        REQ(setSchemaTemplate, TSSetSchemaTemplateReq, TSStatus, "12:1"),
        REQ(unsetSchemaTemplate, TSUnsetSchemaTemplateReq, TSStatus, "12:1"),
        REQ(dropSchemaTemplate, TSDropSchemaTemplateReq, TSStatus, "12:1"),
        REQ(createTimeseriesUsingSchemaTemplate, TCreateTimeseriesUsingSchemaTemplateReq, TSStatus,
            "12:1"),
        {"handshake",
         [] {
             // The info argument is declared without an id and goes out under -1, hence "12:-1".
             TSyncIdentityInfo info;
             IClientRPCService_handshake_pargs args;
             args.info = &info;
             return writeBytes(args);
         },
         "12:-1", RESULT(handshake, TSStatus)},
        {"sendPipeData",
         [] {
             // The explicit length keeps the embedded NUL bytes, which a plain C-string
             // constructor would stop at.
             std::string buff("\x00\x01", 2);
             IClientRPCService_sendPipeData_pargs args;
             args.buff = &buff;
             return writeBytes(args);
         },
         "11:1", RESULT(sendPipeData, TSStatus)},
        {"sendFile",
         [] {
             // A struct under id 1 followed by a string under id 2, in declaration order.
             TSyncTransportMetaInfo metaInfo;
             std::string buff = "b";
             IClientRPCService_sendFile_pargs args;
             args.metaInfo = &metaInfo;
             args.buff = &buff;
             return writeBytes(args);
         },
         "12:1 11:2", RESULT(sendFile, TSStatus)},
        REQ(pipeTransfer, TPipeTransferReq, TPipeTransferResp, "12:-1"),
        REQ(pipeSubscribe, TPipeSubscribeReq, TPipeSubscribeResp, "12:-1"),
        NO_ARGUMENTS(getBackupConfiguration, TSBackupConfigurationResp),
        NO_ARGUMENTS(fetchAllConnectionsInfo, TSConnectionInfoResp),
        NO_ARGUMENTS(testConnectionEmptyRPC, TSStatus),
    };
    return ops;
}

TEST(WireClientServiceTest, EveryOperationWritesItsArgumentsUnderTheirIdsAndTypes) {
    // Checks the table itself first, so a missing operation cannot pass unnoticed.
    EXPECT_EQ(serviceOperations().size(), 69u);
    for (const OpCase& op : serviceOperations()) {
        // Attaches the operation name to any failure inside this loop iteration, since all rows
        // share one test.
        SCOPED_TRACE(op.name);
        EXPECT_EQ(fieldHeaders(op.writeArguments()), op.argumentHeaders);
    }
}

TEST(WireClientServiceTest, EveryOperationReadsItsResultFromFieldZero) {
    for (const OpCase& op : serviceOperations()) {
        SCOPED_TRACE(op.name);
        // True only when the reader marked `success` set from the field-0 body the row built.
        EXPECT_TRUE(op.readResult());
    }
}

TEST(WireClientServiceTest, ArgumentsDeclaredWithoutAnIdGoOutAsMinusOne) {
    TPipeTransferReq req;
    // Setting fields marks them present so they are serialized; unset optional fields would be
    // left out and the expected bytes would differ.
    req.__set_version(1);
    req.__set_type(2);
    req.__set_body("ab");
    IClientRPCService_pipeTransfer_pargs args;
    args.req = &req;
    // The expected bytes open with the argument struct's header whose id bytes are FF FF, a 16-bit
    // -1, then the request's three set fields in id order, then two stop bytes: one closing req
    // and one closing the argument struct.
    EXPECT_EQ(
        hex(writeBytes(args)),
        hex(unhex("0C FF FF, 03 00 01 01, 06 00 02 00 02, 0B 00 03 00 00 00 02 61 62, 00, 00")));

    TPipeSubscribeReq sub;
    IClientRPCService_pipeSubscribe_pargs subArgs;
    subArgs.req = &sub;
    // Only the first three bytes, the outer field header, are compared, so the default request's
    // own contents are not pinned here.
    EXPECT_EQ(writeBytes(subArgs).substr(0, 3), unhex("0C FF FF"));

    TSyncIdentityInfo info;
    IClientRPCService_handshake_pargs handshakeArgs;
    handshakeArgs.info = &info;
    // handshake's struct argument is the third operation declared without an id and gets the same
    // -1 header.
    EXPECT_EQ(writeBytes(handshakeArgs).substr(0, 3), unhex("0C FF FF"));
}

TEST(WireClientServiceTest, PlainArgumentsAreWrittenByteExact) {
    int64_t sessionId = 1;
    std::vector<std::string> noPaths;
    IClientRPCService_deleteTimeseries_pargs del;
    del.sessionId = &sessionId;
    del.path = &noPaths;
    // An empty list is still written: its header carries the string element type and a count of
    // zero, and there are no elements after it.
    EXPECT_EQ(hex(writeBytes(del)),
              hex(unhex("0A 00 01 00 00 00 00 00 00 00 01, 0F 00 02 0B 00 00 00 00, 00")));

    // The NULs on both sides of the byte check that binary strings go out with a length prefix of
    // 3 and their bytes unchanged rather than being cut at a NUL.
    std::string buff("\x00\x61\x00", 3);
    IClientRPCService_sendPipeData_pargs pipe;
    pipe.buff = &buff;
    EXPECT_EQ(hex(writeBytes(pipe)), hex(unhex("0B 00 01 00 00 00 03 00 61 00, 00")));

    // With no arguments the holder writes only the stop byte.
    EXPECT_EQ(hex(writeBytes(IClientRPCService_getProperties_pargs())), "00");
}

TEST(WireClientServiceTest, StatementIdResultIsTakenOnlyAsI64) {
    int64_t id = 0;
    IClientRPCService_requestStatementId_presult result;
    result.success = &id;
    // A correctly typed i64 field 0 fills the pointed-to variable and sets the flag.
    readBytes(result, unhex("0A 00 00 00 00 00 00 00 00 00 07, 00"));
    EXPECT_TRUE(result.__isset.success);
    EXPECT_EQ(id, 7);

    int64_t untouched = 5;
    IClientRPCService_requestStatementId_presult wrongType;
    wrongType.success = &untouched;
    // Field 0 arrives as an i32 (type 8) and field 1 as a string; the reader skips both, so the
    // flag stays false and the pointed-to value keeps its 5.
    readBytes(wrongType, unhex("08 00 00 00 00 00 07, 0B 00 01 00 00 00 00, 00"));
    EXPECT_FALSE(wrongType.__isset.success);
    EXPECT_EQ(untouched, 5);
}

}  // namespace
