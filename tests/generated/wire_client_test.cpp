// Client request and reply structs on the binary protocol: exact bytes of the messages the
// library sends, and the read-side cases where a peer's reply must pass or fail as a whole.

#include "client_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <thrift/protocol/TProtocolException.h>

#include "support/WireBytes.h"

using apache::thrift::protocol::TProtocolException;
using orvex::wiretest::hex;
using orvex::wiretest::readBytes;
using orvex::wiretest::unhex;
using orvex::wiretest::writeBytes;

namespace {

// Hex of a binary-protocol string or binary value: 32-bit length, then the bytes.
std::string str(const std::string& s) {
    // Builds the four length bytes big-endian by shifting, most significant first; for "db" the
    // length 2 gives 00 00 00 02, and the bytes 64 62 follow.
    std::string out;
    uint32_t n = static_cast<uint32_t>(s.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    // The padding spaces let callers glue the result straight between fragments such as "0B 00 02"
    // and ", " without running two hex pairs together.
    return " " + hex(out + s) + " ";
}

template <typename T>
std::string printed(const T& value) {
    // Captures the text a generated struct's printTo writes, so tests can search it for how a
    // field is shown, for example <null> for an unset optional.
    std::ostringstream out;
    value.printTo(out);
    return out.str();
}

// Writes `value`, reads the bytes into a fresh object, and checks that the copy is equal and
// writes the same bytes: a field written under one id or type and read under another shows.
template <typename T>
std::string writeAndReadBack(const T& value) {
    // The returned bytes come from the first write, so each case's expected hex is matched against
    // what the original object produced, while the checks below only flag a round trip that
    // changes value or bytes.
    std::string bytes = writeBytes(value);
    T copy;
    readBytes(copy, bytes);
    // Both objects are printed on failure so the differing field can be read off directly.
    EXPECT_TRUE(copy == value) << printed(value) << "\nread back as\n" << printed(copy);
    // Writing the copy again catches a field that reads back equal but is emitted differently,
    // such as an isset flag lost while reading.
    EXPECT_EQ(hex(writeBytes(copy)), hex(bytes));
    return bytes;
}

// A struct field header (type 0C, id 1), then the status's own i32 field 1 holding 0 and the
// nested stop byte 00; the outer stop is left to each message.
const std::string kStatusDefault = "0C 00 01 08 00 01 00 00 00 00 00";  // field 1: TSStatus{0}
// Big-endian eight-byte images of the i64 values 1, 2 and 3, reused for session, query and
// statement ids.
const std::string kI64One = "00 00 00 00 00 00 00 01";
const std::string kI64Two = "00 00 00 00 00 00 00 02";
const std::string kI64Three = "00 00 00 00 00 00 00 03";
// The smallest int64 in two's complement: only the sign bit set.
const std::string kI64Min = "80 00 00 00 00 00 00 00";

// One expectation: write produces the message bytes, and expected is the hex they must equal once
// passed through unhex.
struct ByteCase {
    const char* name;
    std::function<std::string()> write;
    std::string expected;
};

// Expected strings give each field as type byte, two-byte field id and value in the binary
// protocol: 0A is an i64, 0B a string, 0F a list, 0D a map, 0C a struct, 08 an i32, 02 a bool, 03
// a byte, 06 an i16, and a final 00 is the stop byte.
TEST(WireClientTest, MessagesAreWrittenByteExact) {
    const ByteCase cases[] = {
        {"default login request: protocol V3 without a setter, no password, no configuration",
         [] { return writeAndReadBack(TSOpenSessionReq()); },
         "08 00 01 00 00 00 02, 0B 00 02 00 00 00 00, 0B 00 03 00 00 00 00, 00"},
        {"login request as a session connection with a database sends it",
         [] {
             // Fields 2 and 3 appear with length 0 in the default case though never set, so they
             // are written whatever their flag; field 4 appears here only because its setter ran.
             TSOpenSessionReq req;
             req.__set_zoneId("+0100");
             req.__set_username("u");
             // An empty password still goes out as 0B 00 04 with length 0: the setter, not the
             // value, decides whether field 4 is written.
             req.__set_password("");
             // The map header is 0D, key and value type 0B, count 3; the expected bytes list
             // entries sorted by key (db, sql_dialect, version), not in the order given here.
             req.__set_configuration({{"version", "V_1_0"}, {"sql_dialect", "tree"}, {"db", "x"}});
             return writeAndReadBack(req);
         },
         "08 00 01 00 00 00 02, 0B 00 02" + str("+0100") + ", 0B 00 03" + str("u") +
             ", 0B 00 04 00 00 00 00, 0D 00 05 0B 0B 00 00 00 03" + str("db") + str("x") +
             str("sql_dialect") + str("tree") + str("version") + str("V_1_0") + "00"},
        {"close session",
         [] {
             // Only the session id is sent: an i64 at id 1, then the stop byte.
             TSCloseSessionReq req;
             req.__set_sessionId(1);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 00"},
        {"query statement as a session connection builds it: fields 1, 2, 3, 5, 6",
         [] {
             TSExecuteStatementReq req;
             req.__set_sessionId(1);
             req.__set_statement("q");
             req.__set_statementId(2);
             // A timeout of -1 is written as eight FF bytes, the two's complement of -1; id 4 is
             // absent because nothing sets it.
             req.__set_timeout(-1);
             req.__set_enableRedirectQuery(true);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0B 00 02" + str("q") + ", 0A 00 03 " + kI64Two +
             ", 0A 00 05 FF FF FF FF FF FF FF FF, 02 00 06 01, 00"},
        {"fetch request as a result set builds it: fields 1 to 6, isAlign one byte",
         [] {
             // The i32 fetch size 5000 is 0x1388, hence 00 00 13 88 at id 3, between the string
             // statement and the i64 query id.
             TSFetchResultsReq req;
             req.__set_sessionId(1);
             req.__set_statement("q");
             req.__set_fetchSize(5000);
             req.__set_queryId(2);
             // The bool isAlign takes a single byte, 01 for true, at id 5.
             req.__set_isAlign(true);
             req.__set_timeout(-1);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0B 00 02" + str("q") + ", 08 00 03 00 00 13 88, 0A 00 04 " +
             kI64Two + ", 02 00 05 01, 0A 00 06 FF FF FF FF FF FF FF FF, 00"},
        {"close operation as a result set builds it, no field 4",
         [] {
             // Ids 1, 2 and 3 match the setter order here; no field 4 appears since nothing sets
             // it.
             TSCloseOperationReq req;
             req.__set_sessionId(1);
             req.__set_queryId(2);
             req.__set_statementId(3);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0A 00 02 " + kI64Two + ", 0A 00 03 " + kI64Three + ", 00"},
        {"cancel operation",
         [] {
             TSCancelOperationReq req;
             req.__set_sessionId(1);
             req.__set_queryId(2);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0A 00 02 " + kI64Two + ", 00"},
        {"operation status request: the same bytes as the cancel request",
         [] {
             // A different type, yet the bytes match the cancel request: both put the session id
             // at id 1 and the query id at id 2 and write nothing else.
             TSGetOperationStatusReq req;
             req.__set_sessionId(1);
             req.__set_queryId(2);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0A 00 02 " + kI64Two + ", 00"},
        {"delete data from the smallest time (48 bytes)",
         [] {
             // The 48 bytes: 11 for the session id, 14 for a one-element string list (3 header, 1
             // element type, 4 count, 4 length, 2 for s1), 11 for each of the two times, and 1
             // stop.
             TSDeleteDataReq req;
             req.__set_sessionId(1);
             req.__set_paths({"s1"});
             req.__set_startTime(std::numeric_limits<int64_t>::min());
             // An end time of 100 is 0x64, the last byte of field 4.
             req.__set_endTime(100);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0F 00 02 0B 00 00 00 01 00 00 00 02 73 31, 0A 00 03 " +
             kI64Min + ", 0A 00 04 00 00 00 00 00 00 00 64, 00"},
        {"delete data with no paths: an empty list, still written",
         [] {
             // Paths and start time are never set, yet ids 2 and 3 still appear, as an empty list
             // with count 0 and a zero i64.
             TSDeleteDataReq req;
             req.__set_sessionId(1);
             req.__set_endTime(100);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0F 00 02 0B 00 00 00 00, 0A 00 03 00 00 00 00 00 00 00 00, "
             "0A 00 04 00 00 00 00 00 00 00 64, 00"},
        {"string record, aligned flag set to false (61 bytes)",
         [] {
             // The sizes add up to 61: 11 for the session id, 8 for the one-byte prefix path, 13
             // for each one-element list, 11 for the timestamp, 4 for the bool and 1 stop.
             TSInsertStringRecordReq req;
             req.__set_sessionId(1);
             req.__set_prefixPath("d");
             req.__set_measurements({"s"});
             req.__set_values({"7"});
             req.__set_timestamp(5);
             // Setting false still emits 02 00 06 00; the next case drops this setter and loses
             // field 6 entirely.
             req.__set_isAligned(false);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0B 00 02 00 00 00 01 64, 0F 00 03 0B 00 00 00 01 00 00 00 01 73, "
             "0F 00 04 0B 00 00 00 01 00 00 00 01 37, 0A 00 05 00 00 00 00 00 00 00 05, 02 00 06 "
             "00, 00"},
        {"string record without the aligned flag",
         [] {
             // Identical to the previous case except for the missing isAligned setter, which
             // removes the four bytes of field 6.
             TSInsertStringRecordReq req;
             req.__set_sessionId(1);
             req.__set_prefixPath("d");
             req.__set_measurements({"s"});
             req.__set_values({"7"});
             req.__set_timestamp(5);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0B 00 02 00 00 00 01 64, 0F 00 03 0B 00 00 00 01 00 00 00 01 73, "
             "0F 00 04 0B 00 00 00 01 00 00 00 01 37, 0A 00 05 00 00 00 00 00 00 00 05, 00"},
        {"last-data query without a time, fetch size 5000",
         [] {
             // The writer orders fields by id, not by setter call: the statement id, set second,
             // lands last at id 5, after paths, fetch size and time.
             TSLastDataQueryReq req;
             req.__set_sessionId(1);
             req.__set_statementId(2);
             req.__set_fetchSize(5000);
             req.__set_paths({"a"});
             // The smallest int64 still counts as a value: field 4 is sent as 80 followed by seven
             // zero bytes.
             req.__set_time(std::numeric_limits<int64_t>::min());
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0F 00 02 0B 00 00 00 01 00 00 00 01 61, 08 00 03 00 00 13 88, "
             "0A 00 04 " +
             kI64Min + ", 0A 00 05 " + kI64Two + ", 00"},
        {"last-data query without fetch size: time follows paths",
         [] {
             // Without the fetch-size setter, id 3 disappears and the time at id 4 directly
             // follows the paths at id 2.
             TSLastDataQueryReq req;
             req.__set_sessionId(1);
             req.__set_statementId(2);
             req.__set_paths({"a"});
             req.__set_time(std::numeric_limits<int64_t>::min());
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0F 00 02 0B 00 00 00 01 00 00 00 01 61, "
             "0A 00 04 " +
             kI64Min + ", 0A 00 05 " + kI64Two + ", 00"},
        {"raw-data query as the library builds it stops after id 6",
         [] {
             // Start and end time take ids 4 and 5 and the statement id takes 6; the expected
             // bytes end there, so no later field of the request is written.
             TSRawDataQueryReq req;
             req.__set_sessionId(1);
             req.__set_statementId(2);
             req.__set_fetchSize(5000);
             req.__set_paths({"a"});
             req.__set_startTime(1);
             req.__set_endTime(3);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0F 00 02 0B 00 00 00 01 00 00 00 01 61, 08 00 03 00 00 13 88, "
             "0A 00 04 " +
             kI64One + ", 0A 00 05 " + kI64Three + ", 0A 00 06 " + kI64Two + ", 00"},
        {"aggregation query with no aggregations: list of i32, count 0",
         [] {
             // Both lists are written empty although never set: id 3 as a string list, and id 4
             // with element type 08, so aggregation codes travel as i32.
             TSAggregationQueryReq req;
             req.__set_sessionId(1);
             req.__set_statementId(2);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0A 00 02 " + kI64Two +
             ", 0F 00 03 0B 00 00 00 00, 0F 00 04 08 00 00 00 00, 00"},
        {"create one time series, no optional field",
         [] {
             // Encoding and compressor are set to 0 explicitly; the next case leaves them unset
             // and gets the same zero bytes at ids 4 and 5.
             TSCreateTimeseriesReq req;
             req.__set_sessionId(1);
             req.__set_path("a.b");
             req.__set_dataType(1);
             req.__set_encoding(0);
             req.__set_compressor(0);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0B 00 02 00 00 00 03 61 2E 62, 08 00 03 00 00 00 01, "
             "08 00 04 00 00 00 00, 08 00 05 00 00 00 00, 00"},
        {"create one time series with an empty property map",
         [] {
             TSCreateTimeseriesReq req;
             req.__set_sessionId(1);
             req.__set_path("a.b");
             req.__set_dataType(1);
             // An empty map set through its setter is written as 0D 00 06 with key and value type
             // 0B and count 0.
             req.__set_props({});
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0B 00 02 00 00 00 03 61 2E 62, 08 00 03 00 00 00 01, "
             "08 00 04 00 00 00 00, 08 00 05 00 00 00 00, 0D 00 06 0B 0B 00 00 00 00, 00"},
        {"aligned time series: code lists are lists of i32",
         [] {
             // Session id 0, an empty prefix path and the three other lists all appear though only
             // dataTypes is set; {1, 2} becomes count 2, then 00 00 00 01 and 00 00 00 02.
             TSCreateAlignedTimeseriesReq req;
             req.__set_dataTypes({1, 2});
             return writeAndReadBack(req);
         },
         "0A 00 01 00 00 00 00 00 00 00 00, 0B 00 02 00 00 00 00, 0F 00 03 0B 00 00 00 00, "
         "0F 00 04 08 00 00 00 02 00 00 00 01 00 00 00 02, 0F 00 05 08 00 00 00 00, "
         "0F 00 06 08 00 00 00 00, 00"},
        {"template creation carries its bytes unchanged, zero bytes included",
         [] {
             TSCreateSchemaTemplateReq req;
             req.__set_name("t");
             // The explicit length keeps the embedded zero bytes; built from the literal alone,
             // the string would end at its first byte and be sent empty.
             req.__set_serializedTemplate(std::string("\x00\x01\x00", 3));
             return writeAndReadBack(req);
         },
         "0A 00 01 00 00 00 00 00 00 00 00, 0B 00 02 00 00 00 01 74, "
         "0B 00 03 00 00 00 03 00 01 00, 00"},
        {"count measurements of a template: no field 4",
         [] {
             // Query type 0 with no measurement: the message stops after id 3.
             TSQueryTemplateReq req;
             req.__set_sessionId(1);
             req.__set_name("t");
             req.__set_queryType(0);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0B 00 02 00 00 00 01 74, 08 00 03 00 00 00 00, 00"},
        {"show measurements of a template without a path: field 4 present and empty",
         [] {
             TSQueryTemplateReq req;
             req.__set_sessionId(1);
             req.__set_name("t");
             req.__set_queryType(3);
             // Setting an empty measurement adds id 4 with length 0, so the peer can tell
             // set-but-empty from absent.
             req.__set_measurement("");
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0B 00 02 00 00 00 01 74, 08 00 03 00 00 00 03, "
             "0B 00 04 00 00 00 00, 00"},
        {"set template: template name is field 2",
         [] {
             // The expected bytes put the template name at id 2 and the path at id 3; the unset
             // request below swaps them although the setters are the same.
             TSSetSchemaTemplateReq req;
             req.__set_templateName("t");
             req.__set_prefixPath("p");
             return writeAndReadBack(req);
         },
         "0A 00 01 00 00 00 00 00 00 00 00, 0B 00 02" + str("t") + ", 0B 00 03" + str("p") +
             ", 00"},
        {"unset template: template name is field 3",
         [] {
             // Here the prefix path is written first at id 2 and the template name at id 3.
             TSUnsetSchemaTemplateReq req;
             req.__set_templateName("t");
             req.__set_prefixPath("p");
             return writeAndReadBack(req);
         },
         "0A 00 01 00 00 00 00 00 00 00 00, 0B 00 02" + str("p") + ", 0B 00 03" + str("t") +
             ", 00"},
        {"metadata request with an empty type, no column path",
         [] {
             // Id 2 shows up with length 0 whether or not its setter ran (see the next case),
             // while id 3 needs its setter.
             TSFetchMetadataReq req;
             req.__set_sessionId(1);
             req.__set_type("");
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0B 00 02 00 00 00 00, 00"},
        {"metadata request with an empty column path set",
         [] {
             TSFetchMetadataReq req;
             req.__set_sessionId(1);
             // Only the column path setter runs, yet id 2 is still written empty before id 3.
             req.__set_columnPath("");
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0B 00 02 00 00 00 00, 0B 00 03 00 00 00 00, 00"},
        {"prepared execution: required statementId after the optional ids",
         [] {
             // Ids 4 and 5 are not set and vanish; the statement id keeps its place at id 6, after
             // the optional ids.
             TSExecutePreparedReq req;
             req.__set_sessionId(1);
             req.__set_statementName("s");
             req.__set_parameters("");
             req.__set_statementId(2);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One + ", 0B 00 02 00 00 00 01 73, 0B 00 03 00 00 00 00, 0A 00 06 " +
             kI64Two + ", 00"},
        {"prepared execution with fetch size 10",
         [] {
             // The parameters setter is not called, but id 3 is still written with length 0; fetch
             // size 10 is 00 00 00 0A at id 4.
             TSExecutePreparedReq req;
             req.__set_sessionId(1);
             req.__set_statementName("s");
             req.__set_statementId(2);
             req.__set_fetchSize(10);
             return writeAndReadBack(req);
         },
         "0A 00 01 " + kI64One +
             ", 0B 00 02 00 00 00 01 73, 0B 00 03 00 00 00 00, "
             "08 00 04 00 00 00 0A, 0A 00 06 " +
             kI64Two + ", 00"},
        {"pipe transfer (19 bytes)",
         [] {
             // 19 bytes: the version as a single byte (03) at id 1, the type as an i16 (06) at id
             // 2, the body as a two-byte string at id 3, then the stop.
             TPipeTransferReq req;
             req.__set_version(1);
             req.__set_type(2);
             req.__set_body("ab");
             return writeAndReadBack(req);
         },
         "03 00 01 01, 06 00 02 00 02, 0B 00 03 00 00 00 02 61 62, 00"},
        {"pipe subscription: body only after its setter, also when empty",
         [] {
             TPipeSubscribeReq req;
             // A byte version of -1 is written as FF; the body at id 3 is written, empty, only
             // because its setter ran.
             req.__set_version(-1);
             req.__set_type(2);
             req.__set_body("");
             return writeAndReadBack(req);
         },
         "03 00 01 FF, 06 00 02 00 02, 0B 00 03 00 00 00 00, 00"},
        {"pipe subscription reply with an empty body list",
         [] {
             // The default status fills id 1; byte id 2 and i16 id 3 go out as zeros, and the body
             // as an empty string list at id 4.
             TPipeSubscribeResp resp;
             resp.__set_body({});
             return writeAndReadBack(resp);
         },
         kStatusDefault + ", 03 00 02 00, 06 00 03 00 00, 0F 00 04 0B 00 00 00 00, 00"},
        {"server properties after default construction: field 4 written, flag clear",
         [] { return writeAndReadBack(ServerProperties()); },
         "0B 00 01 00 00 00 00, 0F 00 02 0B 00 00 00 00, 0B 00 03 00 00 00 00, "
         "08 00 04 00 00 00 00, 00"},
        {"tablet of a table-model insert: categories are a list of bytes",
         [] {
             // Column categories travel as a list of bytes (element type 03) at id 10, one byte
             // per category; isAligned false is id 8 and writeToTable true is id 9.
             TSInsertTabletReq req;
             req.__set_size(1);
             req.__set_isAligned(false);
             req.__set_writeToTable(true);
             req.__set_columnCategories({1, 1});
             return writeAndReadBack(req);
         },
         "0A 00 01 00 00 00 00 00 00 00 00, 0B 00 02 00 00 00 00, 0F 00 03 0B 00 00 00 00, "
         "0B 00 04 00 00 00 00, 0B 00 05 00 00 00 00, 0F 00 06 08 00 00 00 00, "
         "08 00 07 00 00 00 01, 02 00 08 00, 02 00 09 01, 0F 00 0A 03 00 00 00 02 01 01, 00"},
    };
    // SCOPED_TRACE adds the case name to every failure; the second write inside the message only
    // runs when the comparison fails.
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.write(), unhex(c.expected)) << "wrote " << hex(c.write());
    }
}

// Reads `bytes` into a fresh T and reports the kind of protocol exception, or -1.
template <typename T>
int readFailure(const std::string& bytes) {
    // Any exception other than TProtocolException propagates and fails the test; -1 marks a
    // successful read so it cannot match INVALID_DATA.
    T value;
    try {
        readBytes(value, bytes);
    } catch (const TProtocolException& e) {
        return e.getType();
    }
    return -1;
}

TEST(WireClientTest, ReplyFailsAsAWholeWhenANestedOrOwnRequiredFieldIsMissing) {
    // Each case feeds hand-built bytes in which the outer or a nested struct lacks a field the
    // reader insists on.
    struct Case {
        const char* name;
        std::function<int()> read;
    } cases[] = {
        {"execution reply whose query data set lacks bitmapList",
         [] {
             // Id 7 is a nested struct holding only a string at id 1 and a string list at id 2
             // before its own stop; the missing bitmapList makes the nested read throw, failing
             // the whole reply.
             return readFailure<TSExecuteStatementResp>(
                 unhex(kStatusDefault +
                       ", 0C 00 07, 0B 00 01 00 00 00 00, 0F 00 02 0B 00 00 00 00, 00, 00"));
         }},
        {"fetch reply without isAlign",
         [] {
             // Only id 2 (hasResultSet, as the defaults test below shows) arrives; the isAlign
             // bool at id 3 is absent.
             return readFailure<TSFetchResultsResp>(unhex(kStatusDefault + ", 02 00 02 01, 00"));
         }},
        {"fetch reply with moreData but without hasResultSet",
         [] {
             // isAlign at id 3 and moreData at id 7 are present, but hasResultSet at id 2 is not,
             // and the other fields do not make up for it.
             return readFailure<TSFetchResultsResp>(
                 unhex(kStatusDefault + ", 02 00 03 01, 02 00 07 01, 00"));
         }},
        {"connection list whose element lacks its type",
         [] {
             // The list holds one struct with a string at id 1, an i64 at id 2 and a string at id
             // 3, then its stop: no type field, so the element and the whole reply fail.
             return readFailure<TSConnectionInfoResp>(unhex("0F 00 01 0C 00 00 00 01, 0B 00 01" +
                                                            str("u") + ", 0A 00 02 " + kI64One +
                                                            ", 0B 00 03" + str("c") + ", 00, 00"));
         }},
        {"tablet whose values arrive as a list: skipped, then missing",
         [] {
             // Id 4 is written as a string (0B) on the send side; here it comes as a list, so the
             // reader skips it by its type and then reports it missing.
             return readFailure<TSInsertTabletReq>(
                 unhex("0A 00 01 " + kI64One +
                       ", 0B 00 02 00 00 00 00, 0F 00 03 0B 00 00 00 00, "
                       "0F 00 04 0B 00 00 00 01 00 00 00 01 61, 0B 00 05 00 00 00 00, "
                       "0F 00 06 08 00 00 00 00, 08 00 07 00 00 00 00, 00"));
         }},
        {"tablets request without sizeList",
         [] {
             // Lists at ids 2 to 6 are present but empty, and sizeList is absent.
             return readFailure<TSInsertTabletsReq>(
                 unhex("0A 00 01 " + kI64One +
                       ", 0F 00 02 0B 00 00 00 00, 0F 00 03 0F 00 00 00 00, "
                       "0F 00 04 0B 00 00 00 00, 0F 00 05 0B 00 00 00 00, 0F 00 06 0F 00 00 00 00, "
                       "00"));
         }},
        {"login reply without the server's protocol version",
         [] {
             // The status and the session id at id 3 are present; the protocol version at id 2 is
             // not.
             return readFailure<TSOpenSessionResp>(
                 unhex(kStatusDefault + ", 0A 00 03 " + kI64One + ", 00"));
         }},
        {"metadata request without type but with a column path",
         [] {
             // Only the session id and an empty column path at id 3: the type at id 2, always
             // written on the send side, is also insisted on when read.
             return readFailure<TSFetchMetadataReq>(
                 unhex("0A 00 01 " + kI64One + ", 0B 00 03 00 00 00 00, 00"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must raise INVALID_DATA; a clean read (-1) or another exception type fails.
        EXPECT_EQ(c.read(), TProtocolException::INVALID_DATA);
    }
}

TEST(WireClientTest, RepliesWithoutOptionalFieldsReadAsDefaults) {
    // Execution reply carrying only its status: every optional flag stays clear, which the
    // write-back shows at once (only field 1 goes out again).
    TSExecuteStatementResp resp;
    // Only the status and the stop are given; every other field keeps its default-constructed
    // value.
    readBytes(resp, unhex(kStatusDefault + ", 00"));
    EXPECT_EQ(hex(writeBytes(resp)), hex(unhex(kStatusDefault + ", 00")));
    EXPECT_EQ(resp.queryId, 0);
    EXPECT_FALSE(resp.ignoreTimeStamp);
    EXPECT_FALSE(resp.moreData);

    // Login reply with an unnamed protocol version and no session id.
    TSOpenSessionResp login;
    // Version 7 is read as an i32 at id 2 although no name exists for it; the cast compares the
    // raw number.
    readBytes(login, unhex(kStatusDefault + ", 08 00 02 00 00 00 07, 00"));
    EXPECT_EQ(static_cast<int32_t>(login.serverProtocolVersion), 7);
    EXPECT_FALSE(login.__isset.sessionId);
    EXPECT_EQ(login.sessionId, 0);
    const std::string text = printed(login);
    // The unset optional session id prints as <null>, while the unnamed version prints as its
    // number.
    EXPECT_NE(text.find("serverProtocolVersion=7, sessionId=<null>"), std::string::npos) << text;

    // Template answer with only status and query type.
    TSQueryTemplateResp answer;
    // Query type 1 at id 2 and nothing else: none of the three optional flags may become set.
    readBytes(answer, unhex(kStatusDefault + ", 08 00 02 00 00 00 01, 00"));
    EXPECT_FALSE(answer.__isset.result || answer.__isset.count || answer.__isset.measurements);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.count, 0);
    EXPECT_TRUE(answer.measurements.empty());

    // A fetch reply with a result set but no blocks is an empty batch.
    TSFetchResultsResp fetch;
    // hasResultSet true and isAlign false arrive; queryResult is absent and reads as an empty
    // list, not as an error.
    readBytes(fetch, unhex(kStatusDefault + ", 02 00 02 01, 02 00 03 00, 00"));
    EXPECT_TRUE(fetch.hasResultSet);
    EXPECT_FALSE(fetch.__isset.queryResult);
    EXPECT_TRUE(fetch.queryResult.empty());
}

TEST(WireClientTest, ReplyValuesAreKeptAsTheyCame) {
    // A map key that comes twice keeps the later value; written back, one entry.
    TSExecuteStatementResp resp;
    // A map at id 9 from string keys to i32 with count 2, both keys c, valued 1 then 2; the second
    // assignment replaces the first.
    readBytes(resp, unhex(kStatusDefault + ", 0D 00 09 0B 08 00 00 00 02" + str("c") +
                          "00 00 00 01" + str("c") + "00 00 00 02, 00"));
    ASSERT_EQ(resp.columnNameIndexMap.size(), 1u);
    EXPECT_EQ(resp.columnNameIndexMap["c"], 2);
    // Writing back shows count 1 and the single value 2.
    EXPECT_EQ(hex(writeBytes(resp)), hex(unhex(kStatusDefault + ", 0D 00 09 0B 08 00 00 00 01" +
                                               str("c") + "00 00 00 02, 00")));

    // A byte list element FF reads as -1.
    TSExecuteStatementResp alias;
    // List element type 03 is a signed byte, so FF becomes -1 rather than 255.
    readBytes(alias, unhex(kStatusDefault + ", 0F 00 0B 03 00 00 00 01 FF, 00"));
    ASSERT_EQ(alias.aliasColumns.size(), 1u);
    EXPECT_EQ(alias.aliasColumns[0], -1);

    // Block bytes that are not text pass through unchanged.
    TSExecuteStatementResp blocks;
    // The blocks hold zero, FF and 80 bytes plus an empty block; the explicit length keeps the
    // leading zero.
    blocks.__set_queryResult({std::string("\x00\xFF\x80", 3), ""});
    writeAndReadBack(blocks);

    // An aggregation code without a name stays in the list and prints as its number.
    TSAggregationQueryReq agg;
    // Code 0x63 is 99, which has no enumerator name; reading keeps it in the list instead of
    // dropping it.
    readBytes(agg, unhex("0A 00 01 " + kI64One + ", 0A 00 02 " + kI64Two +
                         ", 0F 00 03 0B 00 00 00 00, 0F 00 04 08 00 00 00 01 00 00 00 63, 00"));
    ASSERT_EQ(agg.aggregations.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(agg.aggregations[0]), 99);
    EXPECT_NE(printed(agg).find("aggregations=[99]"), std::string::npos) << printed(agg);

    // A subscription body that arrives as a list is skipped; the request reads without it.
    TPipeSubscribeReq sub;
    // Id 3 arrives as a string list where a string body is expected; the reader skips it and still
    // fills version and type.
    readBytes(sub,
              unhex("03 00 01 01, 06 00 02 00 02, 0F 00 03 0B 00 00 00 01" + str("x") + ", 00"));
    EXPECT_FALSE(sub.__isset.body);
    EXPECT_TRUE(sub.body.empty());
    EXPECT_EQ(sub.version, 1);
    EXPECT_EQ(sub.type, 2);
}

TEST(WireClientTest, ServerPropertiesCapacityHasDefaultRequiredness) {
    // Read without field 4: no error, flag clear, member keeps what it had.
    ServerProperties props;
    // This setter changes only the value and leaves the isset flag clear, which the next check
    // insists on.
    props.__set_maxConcurrentClientNum(9);
    EXPECT_FALSE(props.__isset.maxConcurrentClientNum) << "the setter must not touch the flag";
    // The bytes carry no field 4: reading neither fails nor resets the member, so 9 survives.
    readBytes(props, unhex("0B 00 01" + str("1.0") + ", 0F 00 02 0B 00 00 00 00, 0B 00 03" +
                           str("ms") + ", 00"));
    EXPECT_EQ(props.version, "1.0");
    EXPECT_EQ(props.maxConcurrentClientNum, 9);
    EXPECT_FALSE(props.__isset.maxConcurrentClientNum);

    // Read with field 4: the flag is set, and copies carry it.
    ServerProperties withCap;
    // With field 4 present as the i32 5, reading sets both the value and the flag.
    readBytes(withCap, unhex("0B 00 01 00 00 00 00, 0F 00 02 0B 00 00 00 00, "
                             "0B 00 03 00 00 00 00, 08 00 04 00 00 00 05, 00"));
    EXPECT_TRUE(withCap.__isset.maxConcurrentClientNum);
    EXPECT_EQ(withCap.maxConcurrentClientNum, 5);
    ServerProperties copy(withCap);
    EXPECT_TRUE(copy.__isset.maxConcurrentClientNum);

    // Equality compares the value and ignores the flag.
    ServerProperties a;
    ServerProperties b;
    // a keeps the flag clear and b sets it; equal values must still compare equal, and a different
    // value must not.
    a.maxConcurrentClientNum = 5;
    b.maxConcurrentClientNum = 5;
    b.__isset.maxConcurrentClientNum = true;
    EXPECT_TRUE(a == b);
    b.maxConcurrentClientNum = 6;
    EXPECT_FALSE(a == b);

    // printTo shows the value with the flag clear, unlike the optional fields.
    const std::string text = printed(ServerProperties());
    EXPECT_NE(text.find("maxConcurrentClientNum=0, thriftMaxFrameSize=<null>"), std::string::npos)
        << text;
}

TEST(WireClientTest, PrintingShowsEnumerationNamesOrNumbersAndBytesAsNumbers) {
    // Named values convert to their names, and unnamed ones such as 7 to their decimal number.
    EXPECT_EQ(to_string(TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V1), "ORVEX_SERVICE_PROTOCOL_V1");
    EXPECT_EQ(to_string(TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3), "ORVEX_SERVICE_PROTOCOL_V3");
    EXPECT_EQ(to_string(static_cast<TSProtocolVersion::type>(7)), "7");
    EXPECT_EQ(to_string(TSConnectionType::REST_BASED), "REST_BASED");
    std::ostringstream out;
    // Streaming follows the same rule: -1 and 4 have no names and print as numbers, and MQTT_BASED
    // prints by name.
    out << static_cast<TSProtocolVersion::type>(-1) << ' ' << TSConnectionType::MQTT_BASED << ' '
        << static_cast<TSConnectionType::type>(4);
    EXPECT_EQ(out.str(), "-1 MQTT_BASED 4");

    // The name maps hold exactly 3 protocol versions and 4 connection types, so an added
    // enumerator shows up here.
    EXPECT_EQ(_TSProtocolVersion_VALUES_TO_NAMES.size(), 3u);
    EXPECT_EQ(_TSConnectionType_VALUES_TO_NAMES.size(), 4u);
    const char* const versions[] = {"ORVEX_SERVICE_PROTOCOL_V1", "ORVEX_SERVICE_PROTOCOL_V2",
                                    "ORVEX_SERVICE_PROTOCOL_V3"};
    // Values run 0, 1, 2 in declaration order, which is why the default V3 is written as the i32 2
    // in the login request.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(_kTSProtocolVersionValues[i], i);
        EXPECT_STREQ(_kTSProtocolVersionNames[i], versions[i]);
    }
    const char* const kinds[] = {"THRIFT_BASED", "MQTT_BASED", "INTERNAL", "REST_BASED"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(_kTSConnectionTypeValues[i], i);
        EXPECT_STREQ(_kTSConnectionTypeNames[i], kinds[i]);
    }

    // A fresh login request already holds V3, matching the 08 00 01 00 00 00 02 of the default
    // byte case.
    TSOpenSessionReq req;
    EXPECT_EQ(req.client_protocol, TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V3);
    EXPECT_NE(printed(req).find("client_protocol=ORVEX_SERVICE_PROTOCOL_V3"), std::string::npos);

    TPipeSubscribeReq sub;
    sub.__set_version(1);
    sub.__set_type(2);
    // The byte version prints as the number 1, not as a character, and the unset body as <null>.
    EXPECT_EQ(printed(sub), "TPipeSubscribeReq(version=1, type=2, body=<null>)");
    sub.__set_version(-1);
    // -1 likewise prints as a signed number.
    EXPECT_EQ(printed(sub), "TPipeSubscribeReq(version=-1, type=2, body=<null>)");
}

}  // namespace
