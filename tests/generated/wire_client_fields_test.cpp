// Every client struct against its field table: each field exists under its id, wire type and
// name; a default object writes exactly the fields that are always sent; an empty body is
// refused exactly by the structs that have required fields.
//
// Each struct is driven generically from a one-line-per-field description: the test writes a
// body with every field present (one element per list, one entry per map), reads it into the
// struct and expects the struct to write the very same bytes back. A field missing from the
// struct, or declared with another id or type, makes the bytes differ.

#include "client_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/TBase.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "support/WireBytes.h"

using apache::thrift::TBase;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using orvex::wiretest::hex;

namespace {

// A memory buffer and the library's protocol over it.
struct Wire {
    // The buffer is kept next to the protocol so bytes() can return everything written so far.
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer;
    std::shared_ptr<TProtocol> protocol;

    // Lets callers write wire->readFieldBegin(...) as if the Wire were the protocol.
    TProtocol* operator->() const { return protocol.get(); }
    TProtocol* get() const { return protocol.get(); }
    std::string bytes() const { return buffer->getBufferAsString(); }
};

Wire emptyWire() {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    // The expected bodies and the structs' own output both go through this same protocol, so the
    // byte comparisons compare like with like.
    return Wire{buffer, orvex::newProtocol(buffer)};
}

Wire wireOf(const std::string& bytes) {
    Wire wire = emptyWire();
    // The bytes are placed in the buffer before any read, so reads through the protocol see
    // exactly this body.
    wire.buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    return wire;
}

struct Ops {
    // Construction and printing are type-erased so that structs of different types share one
    // table; make returns a default-constructed struct.
    std::function<std::unique_ptr<TBase>()> make;
    std::function<std::string(const TBase&)> print;
};

// Instantiated once per table row; T is the generated struct the row describes.
template <typename T>
Ops ops() {
    return {[] { return std::unique_ptr<TBase>(new T()); },
            [](const TBase& value) {
                std::ostringstream out;
                dynamic_cast<const T&>(value).printTo(out);
                return out.str();
            }};
}

// Fields as "<id> <r|o|d> <type> <name>", separated by ';'. r required, o optional,
// d default requiredness. Types are written as in the IDL, without blanks.
struct StructCase {
    const char* name;
    Ops ops;
    const char* fields;
};

const std::vector<StructCase>& clientStructs() {
    // Built once, on first call. Every struct named as a field type here, apart from TSStatus and
    // the enums in kEnums, must have a row of its own, because writeStructBody looks nested types
    // up in this table and throws when one is missing.
    static const std::vector<StructCase> table = {
        {"TSQueryDataSet", ops<TSQueryDataSet>(),
         "1 r binary time;"
         "2 r list<binary> valueList;"
         "3 r list<binary> bitmapList"},
        {"TSQueryNonAlignDataSet", ops<TSQueryNonAlignDataSet>(),
         "1 r list<binary> timeList;"
         "2 r list<binary> valueList"},
        {"TSTracingInfo", ops<TSTracingInfo>(),
         "1 r list<string> activityList;"
         "2 r list<i64> elapsedTimeList;"
         "3 o i32 seriesPathNum;"
         "4 o i32 seqFileNum;"
         "5 o i32 unSeqFileNum;"
         "6 o i32 sequenceChunkNum;"
         "7 o i64 sequenceChunkPointNum;"
         "8 o i32 unsequenceChunkNum;"
         "9 o i64 unsequenceChunkPointNum;"
         "10 o i32 totalPageNum;"
         "11 o i32 overlappedPageNum"},
        {"TSExecuteStatementResp", ops<TSExecuteStatementResp>(),
         "1 r TSStatus status;"
         "2 o i64 queryId;"
         "3 o list<string> columns;"
         "4 o string operationType;"
         "5 o bool ignoreTimeStamp;"
         "6 o list<string> dataTypeList;"
         "7 o TSQueryDataSet queryDataSet;"
         "8 o TSQueryNonAlignDataSet nonAlignQueryDataSet;"
         "9 o map<string,i32> columnNameIndexMap;"
         "10 o list<string> sgColumns;"
         "11 o list<byte> aliasColumns;"
         "12 o TSTracingInfo tracingInfo;"
         "13 o list<binary> queryResult;"
         "14 o bool moreData;"
         "15 o string database;"
         "16 o bool tableModel;"
         "17 o list<i32> columnIndex2TsBlockColumnIndexList"},
        {"TSOpenSessionResp", ops<TSOpenSessionResp>(),
         "1 r TSStatus status;"
         "2 r TSProtocolVersion serverProtocolVersion;"
         "3 o i64 sessionId;"
         "4 o map<string,string> configuration"},
        {"TSOpenSessionReq", ops<TSOpenSessionReq>(),
         "1 r TSProtocolVersion client_protocol;"
         "2 r string zoneId;"
         "3 r string username;"
         "4 o string password;"
         "5 o map<string,string> configuration"},
        {"TSCloseSessionReq", ops<TSCloseSessionReq>(), "1 r i64 sessionId"},
        {"TSExecuteStatementReq", ops<TSExecuteStatementReq>(),
         "1 r i64 sessionId;"
         "2 r string statement;"
         "3 r i64 statementId;"
         "4 o i32 fetchSize;"
         "5 o i64 timeout;"
         "6 o bool enableRedirectQuery;"
         "7 o bool jdbcQuery"},
        {"TSExecuteBatchStatementReq", ops<TSExecuteBatchStatementReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> statements"},
        {"TSGetOperationStatusReq", ops<TSGetOperationStatusReq>(),
         "1 r i64 sessionId;"
         "2 r i64 queryId"},
        {"TSCancelOperationReq", ops<TSCancelOperationReq>(),
         "1 r i64 sessionId;"
         "2 r i64 queryId"},
        {"TSCloseOperationReq", ops<TSCloseOperationReq>(),
         "1 r i64 sessionId;"
         "2 o i64 queryId;"
         "3 o i64 statementId;"
         "4 o string preparedStatementName"},
        {"TSFetchResultsReq", ops<TSFetchResultsReq>(),
         "1 r i64 sessionId;"
         "2 r string statement;"
         "3 r i32 fetchSize;"
         "4 r i64 queryId;"
         "5 r bool isAlign;"
         "6 o i64 timeout;"
         "7 o i64 statementId"},
        {"TSFetchResultsResp", ops<TSFetchResultsResp>(),
         "1 r TSStatus status;"
         "2 r bool hasResultSet;"
         "3 r bool isAlign;"
         "4 o TSQueryDataSet queryDataSet;"
         "5 o TSQueryNonAlignDataSet nonAlignQueryDataSet;"
         "6 o list<binary> queryResult;"
         "7 o bool moreData"},
        {"TSFetchMetadataResp", ops<TSFetchMetadataResp>(),
         "1 r TSStatus status;"
         "2 o string metadataInJson;"
         "3 o list<string> columnsList;"
         "4 o string dataType"},
        {"TSFetchMetadataReq", ops<TSFetchMetadataReq>(),
         "1 r i64 sessionId;"
         "2 r string type;"
         "3 o string columnPath"},
        {"TSGetTimeZoneResp", ops<TSGetTimeZoneResp>(),
         "1 r TSStatus status;"
         "2 r string timeZone"},
        {"TSSetTimeZoneReq", ops<TSSetTimeZoneReq>(),
         "1 r i64 sessionId;"
         "2 r string timeZone"},
        {"TSInsertRecordReq", ops<TSInsertRecordReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r list<string> measurements;"
         "4 r binary values;"
         "5 r i64 timestamp;"
         "6 o bool isAligned;"
         "7 o bool isWriteToTable;"
         "8 o list<byte> columnCategoryies"},
        {"TSInsertStringRecordReq", ops<TSInsertStringRecordReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r list<string> measurements;"
         "4 r list<string> values;"
         "5 r i64 timestamp;"
         "6 o bool isAligned;"
         "7 o i64 timeout"},
        {"TSInsertTabletReq", ops<TSInsertTabletReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r list<string> measurements;"
         "4 r binary values;"
         "5 r binary timestamps;"
         "6 r list<i32> types;"
         "7 r i32 size;"
         "8 o bool isAligned;"
         "9 o bool writeToTable;"
         "10 o list<byte> columnCategories;"
         "11 o bool isCompressed;"
         "12 o list<byte> encodingTypes;"
         "13 o byte compressType"},
        {"TSInsertTabletsReq", ops<TSInsertTabletsReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> prefixPaths;"
         "3 r list<list<string>> measurementsList;"
         "4 r list<binary> valuesList;"
         "5 r list<binary> timestampsList;"
         "6 r list<list<i32>> typesList;"
         "7 r list<i32> sizeList;"
         "8 o bool isAligned"},
        {"TSInsertRecordsReq", ops<TSInsertRecordsReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> prefixPaths;"
         "3 r list<list<string>> measurementsList;"
         "4 r list<binary> valuesList;"
         "5 r list<i64> timestamps;"
         "6 o bool isAligned"},
        {"TSInsertRecordsOfOneDeviceReq", ops<TSInsertRecordsOfOneDeviceReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r list<list<string>> measurementsList;"
         "4 r list<binary> valuesList;"
         "5 r list<i64> timestamps;"
         "6 o bool isAligned"},
        {"TSInsertStringRecordsOfOneDeviceReq", ops<TSInsertStringRecordsOfOneDeviceReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r list<list<string>> measurementsList;"
         "4 r list<list<string>> valuesList;"
         "5 r list<i64> timestamps;"
         "6 o bool isAligned"},
        {"TSInsertStringRecordsReq", ops<TSInsertStringRecordsReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> prefixPaths;"
         "3 r list<list<string>> measurementsList;"
         "4 r list<list<string>> valuesList;"
         "5 r list<i64> timestamps;"
         "6 o bool isAligned"},
        {"TSDeleteDataReq", ops<TSDeleteDataReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> paths;"
         "3 r i64 startTime;"
         "4 r i64 endTime"},
        {"TSCreateTimeseriesReq", ops<TSCreateTimeseriesReq>(),
         "1 r i64 sessionId;"
         "2 r string path;"
         "3 r i32 dataType;"
         "4 r i32 encoding;"
         "5 r i32 compressor;"
         "6 o map<string,string> props;"
         "7 o map<string,string> tags;"
         "8 o map<string,string> attributes;"
         "9 o string measurementAlias"},
        {"TSCreateAlignedTimeseriesReq", ops<TSCreateAlignedTimeseriesReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r list<string> measurements;"
         "4 r list<i32> dataTypes;"
         "5 r list<i32> encodings;"
         "6 r list<i32> compressors;"
         "7 o list<string> measurementAlias;"
         "8 o list<map<string,string>> tagsList;"
         "9 o list<map<string,string>> attributesList"},
        {"TSCreateMultiTimeseriesReq", ops<TSCreateMultiTimeseriesReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> paths;"
         "3 r list<i32> dataTypes;"
         "4 r list<i32> encodings;"
         "5 r list<i32> compressors;"
         "6 o list<map<string,string>> propsList;"
         "7 o list<map<string,string>> tagsList;"
         "8 o list<map<string,string>> attributesList;"
         "9 o list<string> measurementAliasList"},
        {"TSRawDataQueryReq", ops<TSRawDataQueryReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> paths;"
         "3 o i32 fetchSize;"
         "4 r i64 startTime;"
         "5 r i64 endTime;"
         "6 r i64 statementId;"
         "7 o bool enableRedirectQuery;"
         "8 o bool jdbcQuery;"
         "9 o i64 timeout;"
         "10 o bool legalPathNodes"},
        {"TSLastDataQueryReq", ops<TSLastDataQueryReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> paths;"
         "3 o i32 fetchSize;"
         "4 r i64 time;"
         "5 r i64 statementId;"
         "6 o bool enableRedirectQuery;"
         "7 o bool jdbcQuery;"
         "8 o i64 timeout;"
         "9 o bool legalPathNodes"},
        {"TSFastLastDataQueryForOnePrefixPathReq", ops<TSFastLastDataQueryForOnePrefixPathReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> prefixes;"
         "3 o i32 fetchSize;"
         "4 r i64 statementId;"
         "5 o bool enableRedirectQuery;"
         "6 o bool jdbcQuery;"
         "7 o i64 timeout"},
        {"TSFastLastDataQueryForOneDeviceReq", ops<TSFastLastDataQueryForOneDeviceReq>(),
         "1 r i64 sessionId;"
         "2 r string db;"
         "3 r string deviceId;"
         "4 r list<string> sensors;"
         "5 o i32 fetchSize;"
         "6 r i64 statementId;"
         "7 o bool enableRedirectQuery;"
         "8 o bool jdbcQuery;"
         "9 o i64 timeout;"
         "10 o bool legalPathNodes"},
        {"TSAggregationQueryReq", ops<TSAggregationQueryReq>(),
         "1 r i64 sessionId;"
         "2 r i64 statementId;"
         "3 r list<string> paths;"
         "4 r list<TAggregationType> aggregations;"
         "5 o i64 startTime;"
         "6 o i64 endTime;"
         "7 o i64 interval;"
         "8 o i64 slidingStep;"
         "9 o i32 fetchSize;"
         "10 o i64 timeout;"
         "11 o bool legalPathNodes"},
        {"ServerProperties", ops<ServerProperties>(),
         "1 r string version;"
         "2 r list<string> supportedTimeAggregationOperations;"
         "3 r string timestampPrecision;"
         "4 d i32 maxConcurrentClientNum;"
         "5 o i32 thriftMaxFrameSize;"
         "6 o bool isReadOnly;"
         "7 o string buildInfo;"
         "8 o string logo"},
        {"TSConnectionInfo", ops<TSConnectionInfo>(),
         "1 r string userName;"
         "2 r i64 logInTime;"
         "3 r string connectionId;"
         "4 r TSConnectionType type"},
        {"TSConnectionInfoResp", ops<TSConnectionInfoResp>(),
         "1 r list<TSConnectionInfo> connectionInfoList"},
        {"TSCreateSchemaTemplateReq", ops<TSCreateSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string name;"
         "3 r binary serializedTemplate"},
        {"TSAppendSchemaTemplateReq", ops<TSAppendSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string name;"
         "3 r bool isAligned;"
         "4 r list<string> measurements;"
         "5 r list<i32> dataTypes;"
         "6 r list<i32> encodings;"
         "7 r list<i32> compressors"},
        {"TSPruneSchemaTemplateReq", ops<TSPruneSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string name;"
         "3 r string path"},
        {"TSQueryTemplateReq", ops<TSQueryTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string name;"
         "3 r i32 queryType;"
         "4 o string measurement"},
        {"TSQueryTemplateResp", ops<TSQueryTemplateResp>(),
         "1 r TSStatus status;"
         "2 r i32 queryType;"
         "3 o bool result;"
         "4 o i32 count;"
         "5 o list<string> measurements"},
        {"TSSetSchemaTemplateReq", ops<TSSetSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string templateName;"
         "3 r string prefixPath"},
        {"TSUnsetSchemaTemplateReq", ops<TSUnsetSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string prefixPath;"
         "3 r string templateName"},
        {"TSDropSchemaTemplateReq", ops<TSDropSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r string templateName"},
        {"TCreateTimeseriesUsingSchemaTemplateReq", ops<TCreateTimeseriesUsingSchemaTemplateReq>(),
         "1 r i64 sessionId;"
         "2 r list<string> devicePathList"},
        {"TSPrepareReq", ops<TSPrepareReq>(),
         "1 r i64 sessionId;"
         "2 r string sql;"
         "3 r string statementName"},
        {"TSPrepareResp", ops<TSPrepareResp>(),
         "1 r TSStatus status;"
         "2 o i32 parameterCount"},
        {"TSExecutePreparedReq", ops<TSExecutePreparedReq>(),
         "1 r i64 sessionId;"
         "2 r string statementName;"
         "3 r binary parameters;"
         "4 o i32 fetchSize;"
         "5 o i64 timeout;"
         "6 r i64 statementId"},
        {"TSDeallocatePreparedReq", ops<TSDeallocatePreparedReq>(),
         "1 r i64 sessionId;"
         "2 r string statementName"},
        {"TSyncIdentityInfo", ops<TSyncIdentityInfo>(),
         "1 r string pipeName;"
         "2 r i64 createTime;"
         "3 r string version;"
         "4 r string database"},
        {"TSyncTransportMetaInfo", ops<TSyncTransportMetaInfo>(),
         "1 r string fileName;"
         "2 r i64 startIndex"},
        {"TPipeTransferReq", ops<TPipeTransferReq>(),
         "1 r byte version;"
         "2 r i16 type;"
         "3 r binary body"},
        {"TPipeTransferResp", ops<TPipeTransferResp>(),
         "1 r TSStatus status;"
         "2 o binary body"},
        {"TPipeSubscribeReq", ops<TPipeSubscribeReq>(),
         "1 r byte version;"
         "2 r i16 type;"
         "3 o binary body"},
        {"TPipeSubscribeResp", ops<TPipeSubscribeResp>(),
         "1 r TSStatus status;"
         "2 r byte version;"
         "3 r i16 type;"
         "4 o list<binary> body"},
        {"TSBackupConfigurationResp", ops<TSBackupConfigurationResp>(),
         "1 r TSStatus status;"
         "2 o bool enableOperationSync;"
         "3 o string secondaryAddress;"
         "4 o i32 secondaryPort"},
    };
    return table;
}

struct Field {
    int16_t id;
    // One of 'r', 'o' or 'd', the letters idsOf filters on.
    char requiredness;
    // Read with >>, which is why the table writes types without blanks: map<string,string> stays
    // one token.
    std::string type;
    std::string name;
};

std::vector<Field> parseFields(const std::string& text) {
    std::vector<Field> fields;
    std::istringstream all(text);
    std::string one;
    // Splits on ';'. The last entry needs no trailing separator because getline returns the text
    // up to the end.
    while (std::getline(all, one, ';')) {
        std::istringstream parts(one);
        Field f;
        parts >> f.id >> f.requiredness >> f.type >> f.name;
        fields.push_back(f);
    }
    return fields;
}

const StructCase* findStruct(const std::string& name) {
    for (const StructCase& c : clientStructs()) {
        // Linear search over the table; nullptr tells writeStructBody the type has no description.
        if (name == c.name) return &c;
    }
    return nullptr;
}

// rfind starting at 0 can only match at the very start, so this is a prefix test.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "list<a>" -> "a"; "map<k,v>" -> {"k", "v"} (split at the top-level comma).
std::string inner(const std::string& type, size_t prefixLength) {
    // Drops the prefix and the closing '>': inner("list<binary>", 5) gives "binary", and
    // inner("map<string,i32>", 4) gives "string,i32".
    return type.substr(prefixLength, type.size() - prefixLength - 1);
}

// Splits a map type into key and value types; it is called only for types that wireType classified
// as maps.
std::pair<std::string, std::string> mapTypes(const std::string& type) {
    std::string both = inner(type, 4);
    // Depth tracks angle brackets, so a comma inside a nested type is not taken as the split. For
    // "string,i32" the comma at index 6 is at depth 0 and yields {"string", "i32"}.
    int depth = 0;
    for (size_t i = 0; i < both.size(); ++i) {
        if (both[i] == '<') ++depth;
        if (both[i] == '>') --depth;
        if (both[i] == ',' && depth == 0) return {both.substr(0, i), both.substr(i + 1)};
    }
    // Reached only when no comma sits at depth 0, meaning the text is not a two-part map type.
    throw std::invalid_argument("bad map type " + type);
}

// Enum-typed fields, which travel as i32 on the wire.
const std::set<std::string> kEnums = {"TSProtocolVersion", "TSConnectionType", "TAggregationType"};

// Maps a type as written in the table to the Thrift type tag used in field, list and map headers.
TType wireType(const std::string& type) {
    // string and binary share T_STRING on the wire; writeValue tells them apart by name.
    static const std::map<std::string, TType> plain = {
        {"bool", apache::thrift::protocol::T_BOOL},
        {"byte", apache::thrift::protocol::T_BYTE},
        {"i16", apache::thrift::protocol::T_I16},
        {"i32", apache::thrift::protocol::T_I32},
        {"i64", apache::thrift::protocol::T_I64},
        {"double", apache::thrift::protocol::T_DOUBLE},
        {"string", apache::thrift::protocol::T_STRING},
        {"binary", apache::thrift::protocol::T_STRING},
    };
    auto it = plain.find(type);
    if (it != plain.end()) return it->second;
    if (kEnums.count(type)) return apache::thrift::protocol::T_I32;
    if (startsWith(type, "list<")) return apache::thrift::protocol::T_LIST;
    if (startsWith(type, "map<")) return apache::thrift::protocol::T_MAP;
    // Any other name is taken to be a struct, so a misspelled type surfaces as "no description of
    // struct" once writeValue reaches writeStructBody.
    return apache::thrift::protocol::T_STRUCT;
}

// Declared ahead because writeValue and writeStructBody call each other for nested structs.
void writeStructBody(TProtocol* out, const std::string& name);

// One value of every kind, none of them the default, so that nothing could pass by chance.
void writeValue(TProtocol* out, const std::string& type) {
    // Dispatches on the wire type, so enums land in the i32 case and struct names in the default.
    switch (wireType(type)) {
        case apache::thrift::protocol::T_BOOL:
            out->writeBool(true);
            break;
        case apache::thrift::protocol::T_BYTE:
            out->writeByte(-2);
            break;
        case apache::thrift::protocol::T_I16:
            out->writeI16(-3);
            break;
        case apache::thrift::protocol::T_I32:
            // 70000 does not fit in 16 bits and -5000000000 does not fit in 32, so a field held in
            // a narrower integer would not keep the value; enum fields get 1 instead.
            out->writeI32(kEnums.count(type) ? 1 : 70000);
            break;
        case apache::thrift::protocol::T_I64:
            out->writeI64(-5000000000LL);
            break;
        case apache::thrift::protocol::T_DOUBLE:
            out->writeDouble(0.5);
            break;
        case apache::thrift::protocol::T_STRING:
            if (type == "binary") {
                // The binary value holds a zero byte, so handling it as a C string would shorten
                // it and change the written bytes.
                out->writeBinary(std::string("\x00\xFF", 2));
            } else {
                out->writeString("v");
            }
            break;
        case apache::thrift::protocol::T_LIST: {
            // One element per list, built recursively: list<list<string>> writes a one-element
            // list holding the one-element list ["v"].
            std::string element = inner(type, 5);
            out->writeListBegin(wireType(element), 1);
            writeValue(out, element);
            out->writeListEnd();
            break;
        }
        case apache::thrift::protocol::T_MAP: {
            auto kv = mapTypes(type);
            // One entry per map. Key and value types come from the top-level split, so
            // map<string,string> writes the single pair "v" to "v".
            out->writeMapBegin(wireType(kv.first), wireType(kv.second), 1);
            writeValue(out, kv.first);
            writeValue(out, kv.second);
            out->writeMapEnd();
            break;
        }
        default:
            // Any other type is a struct, written field by field from its own table row.
            writeStructBody(out, type);
            break;
    }
}

// Writes one complete struct, from begin to stop, usable as a field value or as a whole body.
void writeStructBody(TProtocol* out, const std::string& name) {
    out->writeStructBegin(name.c_str());
    // TSStatus has no row in the table, so it is written inline instead of looked up.
    if (name == "TSStatus") {
        // The common status, reduced to its one required field.
        out->writeFieldBegin("code", apache::thrift::protocol::T_I32, 1);
        out->writeI32(301);
        out->writeFieldEnd();
    } else {
        const StructCase* nested = findStruct(name);
        // Happens when a struct-typed field names a type that has no row and is not TSStatus.
        if (nested == nullptr) throw std::invalid_argument("no description of struct " + name);
        // Fields go out in table order, which TableCoversEveryClientStructOnce holds to ids 1..n.
        // The round-trip byte comparison therefore also requires the struct to write its fields in
        // ascending id order.
        for (const Field& f : parseFields(nested->fields)) {
            out->writeFieldBegin(f.name.c_str(), wireType(f.type), f.id);
            writeValue(out, f.type);
            out->writeFieldEnd();
        }
    }
    out->writeFieldStop();
    out->writeStructEnd();
}

// The complete body of a struct with every field present, as the tests expect it to be written
// back.
std::string fullBody(const std::string& name) {
    Wire wire = emptyWire();
    writeStructBody(wire.get(), name);
    return wire.bytes();
}

// The ids of the top-level fields in a struct body, in wire order.
std::vector<int16_t> fieldIds(const std::string& body) {
    // The body is copied into its own buffer, so the string passed in is not consumed.
    Wire wire = wireOf(body);
    std::vector<int16_t> ids;
    std::string ignored;
    TType type;
    int16_t id;
    wire->readStructBegin(ignored);
    while (true) {
        // Reads field headers until the stop, skipping each value whole, so nested fields never
        // appear in the result.
        wire->readFieldBegin(ignored, type, id);
        if (type == apache::thrift::protocol::T_STOP) break;
        ids.push_back(id);
        wire->skip(type);
        wire->readFieldEnd();
    }
    wire->readStructEnd();
    return ids;
}

// Serializes a struct with its own write, for comparison with the hand-written body.
std::string written(const TBase& value) {
    Wire wire = emptyWire();
    value.write(wire.get());
    return wire.bytes();
}

// Reads `body` into `value`; a failure is reported for the struct at hand and the caller
// moves on to the next struct.
bool readInto(TBase& value, const std::string& body) {
    // A fresh buffer per call, so nothing from an earlier read is left in it.
    Wire in = wireOf(body);
    try {
        value.read(in.get());
        return true;
    } catch (const std::exception& e) {
        // ADD_FAILURE does not stop the test, so the caller can skip just this struct while the
        // loop goes on with the next one.
        ADD_FAILURE() << "reading every field failed: " << e.what();
        return false;
    }
}

// requiredness is read as a set of letters: "rod" selects every field, "rd" required and default
// ones, and "r" only required ones. The ids keep table order.
std::vector<int16_t> idsOf(const std::vector<Field>& fields, const std::string& requiredness) {
    std::vector<int16_t> ids;
    for (const Field& f : fields) {
        if (requiredness.find(f.requiredness) != std::string::npos) ids.push_back(f.id);
    }
    return ids;
}

// Guards the table itself, since every other test trusts it.
TEST(WireClientFieldsTest, TableCoversEveryClientStructOnce) {
    std::set<std::string> names;
    for (const StructCase& c : clientStructs()) {
        // insert reports false on a repeated name, so a struct listed twice fails here.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        std::vector<Field> fields = parseFields(c.fields);
        for (size_t i = 0; i < fields.size(); ++i) {
            // Ids must run 1, 2, 3 and so on in listing order, so the table order is also id order
            // for the other tests.
            EXPECT_EQ(fields[i].id, static_cast<int16_t>(i + 1)) << c.name << " ids run 1..n";
        }
    }
    // 58 rows; adding or removing a struct means changing this count.
    EXPECT_EQ(names.size(), 58u);
}

TEST(WireClientFieldsTest, EveryFieldFilledIsWrittenBackUnderItsIdAndType) {
    for (const StructCase& c : clientStructs()) {
        // One test covers every row, so SCOPED_TRACE tags each failure with the struct's name.
        SCOPED_TRACE(c.name);
        const std::vector<Field> fields = parseFields(c.fields);
        // For TSExecuteStatementResp this includes a nested TSStatus, TSQueryDataSet,
        // TSQueryNonAlignDataSet and TSTracingInfo, each with all of its own fields, so one round
        // trip exercises several structs.
        const std::string body = fullBody(c.name);
        std::unique_ptr<TBase> value = c.ops.make();
        // A struct that cannot read its full body has already been reported by readInto.
        if (!readInto(*value, body)) continue;
        // Written by the struct itself; after reading the full body every field is set, so
        // optional ones are written too.
        const std::string out = written(*value);
        // Compares ids first, which names a dropped or extra field more clearly than the hex diff
        // below; the hex comparison then catches wrong types, values and encodings.
        EXPECT_EQ(fieldIds(out), idsOf(fields, "rod"));
        EXPECT_EQ(hex(out), hex(body));
    }
}

TEST(WireClientFieldsTest, PrintToNamesEveryFieldInIdOrder) {
    for (const StructCase& c : clientStructs()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TBase> value = c.ops.make();
        // Filled from the full body so that every optional field is set when printed.
        if (!readInto(*value, fullBody(c.name))) continue;
        const std::string text = c.ops.print(*value);
        const std::vector<Field> fields = parseFields(c.fields);
        // Every row has at least one field, so fields[0] exists; the text must open with the
        // struct name and its first field.
        ASSERT_TRUE(startsWith(text, (std::string(c.name) + "(" + fields[0].name + "=").c_str()))
            << text;
        // Position of the last field name found; the first field is already checked by the prefix
        // test above.
        size_t at = 0;
        for (size_t i = 1; i < fields.size(); ++i) {
            // Each search starts where the previous name was found, so the names must appear in
            // table order, which is id order.
            size_t next = text.find(", " + fields[i].name + "=", at);
            ASSERT_NE(next, std::string::npos) << fields[i].name << " in " << text;
            at = next;
        }
        EXPECT_EQ(text.back(), ')') << text;
    }
}

TEST(WireClientFieldsTest, DefaultObjectWritesOnlyTheFieldsThatAreAlwaysSent) {
    for (const StructCase& c : clientStructs()) {
        SCOPED_TRACE(c.name);
        // Nothing is set on this object, so its constructor defaults decide what it writes.
        std::unique_ptr<TBase> value = c.ops.make();
        // A default-constructed struct writes its required and default-requiredness fields even
        // though none was set, and leaves out every optional one. ServerProperties, for example,
        // gives ids 1 to 4.
        EXPECT_EQ(fieldIds(written(*value)), idsOf(parseFields(c.fields), "rd"));
    }
}

TEST(WireClientFieldsTest, EmptyBodyFailsExactlyForStructsWithRequiredFields) {
    for (const StructCase& c : clientStructs()) {
        SCOPED_TRACE(c.name);
        // Only rows marked 'r' count; a field with default requiredness does not make an empty
        // body fail.
        const bool hasRequired = !idsOf(parseFields(c.fields), "r").empty();
        std::unique_ptr<TBase> value = c.ops.make();
        // One zero byte is read as the stop field right away, so the struct sees no field at all.
        Wire in = wireOf(std::string(1, '\0'));
        // -1 stands for no exception, since the protocol exception types are not negative.
        int failure = -1;
        try {
            // Any TProtocolException counts as a failure here, while other exceptions propagate
            // and fail the test.
            value->read(in.get());
        } catch (const TProtocolException& e) {
            failure = e.getType();
        }
        // A struct with required fields must refuse the empty body with INVALID_DATA, and one
        // without must read it silently.
        EXPECT_EQ(failure, hasRequired ? TProtocolException::INVALID_DATA : -1);
    }
}

}  // namespace
