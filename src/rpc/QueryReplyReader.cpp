#include "rpc/QueryReplyReader.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

#include "rpc/BoundedBinaryProtocol.h"
#include "rpc/ResettingFramedTransport.h"

namespace orvex {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TInputRecursionTracker;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using namespace apache::thrift::protocol;  // T_* type constants

namespace {

// A list of the generated readers' shape: cleared, reserved within the protocol's budget,
// one element read at a time.
template <typename Vector, typename ReadOne>
uint32_t readList(TProtocol& in, Vector& out, ReadOne readOne) {
    out.clear();
    uint32_t size = 0;
    TType elementType;
    uint32_t xfer = in.readListBegin(elementType, size);
    out.reserve(reservableElements(&in, size, sizeof(typename Vector::value_type)));
    for (uint32_t i = 0; i < size; ++i) {
        out.emplace_back();
        xfer += readOne(out.back());
    }
    return xfer + in.readListEnd();
}

uint32_t readStrings(TProtocol& in, std::vector<std::string>& out) {
    return readList(in, out, [&](std::string& s) { return in.readString(s); });
}

// The list<binary> of result blocks. In place: each block's offset in the frame is kept and
// made a pointer once the frame is shared. Otherwise: each block read as a string.
uint32_t readBlocks(TProtocol& in, ReplyBlocks& blocks) {
    blocks.clear();
    auto* bounded = dynamic_cast<BoundedBinaryProtocol*>(&in);
    if (bounded == nullptr || bounded->framedTransport() == nullptr) {
        std::vector<std::string> copies;
        const uint32_t xfer =
            readList(in, copies, [&](std::string& s) { return in.readBinary(s); });
        blocks = ReplyBlocks::fromStrings(std::move(copies));
        return xfer;
    }
    std::vector<std::pair<uint32_t, uint32_t>> places;
    const uint32_t xfer = readList(in, places, [&](std::pair<uint32_t, uint32_t>& place) {
        return bounded->readBinaryInFrame(place.first, place.second);
    });
    std::shared_ptr<const uint8_t> frame = bounded->framedTransport()->shareFrame();
    const char* base = reinterpret_cast<const char*>(frame.get());
    blocks.spans.reserve(places.size());
    for (const auto& place : places) {
        blocks.spans.push_back({base + place.first, place.second});
    }
    blocks.owner = std::move(frame);
    return xfer;
}

// Reads a field of the expected type with `read` and says so, or skips a field of any
// other type.
template <typename Read>
bool readField(TProtocol& in, TType actual, TType expected, uint32_t& xfer, Read read) {
    if (actual != expected) {
        xfer += in.skip(actual);
        return false;
    }
    xfer += read();
    return true;
}

[[noreturn]] void throwMissingField() {
    throw TProtocolException(TProtocolException::INVALID_DATA);
}

// The message around a reply struct, as the synchronous stub reads it.
template <typename ReadSuccess>
void receiveReply(TProtocol& in, const char* operation, ReadSuccess readSuccess) {
    int32_t seqid = 0;
    std::string name;
    TMessageType type;
    in.readMessageBegin(name, type, seqid);
    if (type == T_EXCEPTION) {
        TApplicationException failure;
        failure.read(&in);
        in.readMessageEnd();
        in.getTransport()->readEnd();
        throw failure;
    }
    if (type != T_REPLY || name != operation) {
        in.skip(T_STRUCT);
        in.readMessageEnd();
        in.getTransport()->readEnd();
        throw TProtocolException(TProtocolException::INVALID_DATA);
    }
    // The result struct: field 0 is the reply.
    bool success = false;
    {
        TInputRecursionTracker tracker(in);
        std::string fieldName;
        TType fieldType;
        int16_t fieldId = 0;
        in.readStructBegin(fieldName);
        for (;;) {
            in.readFieldBegin(fieldName, fieldType, fieldId);
            if (fieldType == T_STOP) {
                break;
            }
            if (fieldId == 0) {
                uint32_t xfer = 0;
                success = readField(in, fieldType, T_STRUCT, xfer, readSuccess) || success;
            } else {
                in.skip(fieldType);
            }
            in.readFieldEnd();
        }
        in.readStructEnd();
    }
    in.readMessageEnd();
    in.getTransport()->readEnd();
    if (!success) {
        throw TApplicationException(TApplicationException::MISSING_RESULT,
                                    std::string(operation) + " failed: unknown result");
    }
}

}  // namespace

uint32_t readQueryReply(TProtocol& in, TSExecuteStatementResp& reply, ReplyBlocks& blocks) {
    TInputRecursionTracker tracker(in);
    uint32_t xfer = 0;
    std::string fieldName;
    TType type;
    int16_t id = 0;
    xfer += in.readStructBegin(fieldName);
    bool hasStatus = false;
    for (;;) {
        xfer += in.readFieldBegin(fieldName, type, id);
        if (type == T_STOP) {
            break;
        }
        switch (id) {
            case 1:
                if (readField(in, type, T_STRUCT, xfer, [&] { return reply.status.read(&in); })) {
                    hasStatus = true;
                }
                break;
            case 2:
                if (readField(in, type, T_I64, xfer, [&] { return in.readI64(reply.queryId); })) {
                    reply.__isset.queryId = true;
                }
                break;
            case 3:
                if (readField(in, type, T_LIST, xfer,
                              [&] { return readStrings(in, reply.columns); })) {
                    reply.__isset.columns = true;
                }
                break;
            case 4:
                if (readField(in, type, T_STRING, xfer,
                              [&] { return in.readString(reply.operationType); })) {
                    reply.__isset.operationType = true;
                }
                break;
            case 5:
                if (readField(in, type, T_BOOL, xfer,
                              [&] { return in.readBool(reply.ignoreTimeStamp); })) {
                    reply.__isset.ignoreTimeStamp = true;
                }
                break;
            case 6:
                if (readField(in, type, T_LIST, xfer,
                              [&] { return readStrings(in, reply.dataTypeList); })) {
                    reply.__isset.dataTypeList = true;
                }
                break;
            case 7:
                if (readField(in, type, T_STRUCT, xfer,
                              [&] { return reply.queryDataSet.read(&in); })) {
                    reply.__isset.queryDataSet = true;
                }
                break;
            case 8:
                if (readField(in, type, T_STRUCT, xfer,
                              [&] { return reply.nonAlignQueryDataSet.read(&in); })) {
                    reply.__isset.nonAlignQueryDataSet = true;
                }
                break;
            case 9:
                if (readField(in, type, T_MAP, xfer, [&] {
                        reply.columnNameIndexMap.clear();
                        uint32_t size = 0;
                        TType keyType;
                        TType valueType;
                        uint32_t read = in.readMapBegin(keyType, valueType, size);
                        // A tree node holds its entry, a colour and three links.
                        (void)reservableElements(
                            &in, size,
                            sizeof(std::pair<const std::string, int32_t>) + 4 * sizeof(void*));
                        for (uint32_t i = 0; i < size; ++i) {
                            std::string key;
                            read += in.readString(key);
                            read += in.readI32(reply.columnNameIndexMap[key]);
                        }
                        return read + in.readMapEnd();
                    })) {
                    reply.__isset.columnNameIndexMap = true;
                }
                break;
            case 10:
                if (readField(in, type, T_LIST, xfer,
                              [&] { return readStrings(in, reply.sgColumns); })) {
                    reply.__isset.sgColumns = true;
                }
                break;
            case 11:
                if (readField(in, type, T_LIST, xfer, [&] {
                        return readList(in, reply.aliasColumns,
                                        [&](int8_t& value) { return in.readByte(value); });
                    })) {
                    reply.__isset.aliasColumns = true;
                }
                break;
            case 12:
                if (readField(in, type, T_STRUCT, xfer,
                              [&] { return reply.tracingInfo.read(&in); })) {
                    reply.__isset.tracingInfo = true;
                }
                break;
            case 13:
                reply.queryResult.clear();
                if (readField(in, type, T_LIST, xfer, [&] { return readBlocks(in, blocks); })) {
                    reply.__isset.queryResult = true;
                }
                break;
            case 14:
                if (readField(in, type, T_BOOL, xfer,
                              [&] { return in.readBool(reply.moreData); })) {
                    reply.__isset.moreData = true;
                }
                break;
            case 15:
                if (readField(in, type, T_STRING, xfer,
                              [&] { return in.readString(reply.database); })) {
                    reply.__isset.database = true;
                }
                break;
            case 16:
                if (readField(in, type, T_BOOL, xfer,
                              [&] { return in.readBool(reply.tableModel); })) {
                    reply.__isset.tableModel = true;
                }
                break;
            case 17:
                if (readField(in, type, T_LIST, xfer, [&] {
                        return readList(in, reply.columnIndex2TsBlockColumnIndexList,
                                        [&](int32_t& value) { return in.readI32(value); });
                    })) {
                    reply.__isset.columnIndex2TsBlockColumnIndexList = true;
                }
                break;
            default:
                xfer += in.skip(type);
                break;
        }
        xfer += in.readFieldEnd();
    }
    xfer += in.readStructEnd();
    if (!hasStatus) {
        throwMissingField();
    }
    return xfer;
}

uint32_t readFetchReply(TProtocol& in, TSFetchResultsResp& reply, ReplyBlocks& blocks) {
    TInputRecursionTracker tracker(in);
    uint32_t xfer = 0;
    std::string fieldName;
    TType type;
    int16_t id = 0;
    xfer += in.readStructBegin(fieldName);
    bool hasStatus = false;
    bool hasResultSet = false;
    bool hasAlign = false;
    for (;;) {
        xfer += in.readFieldBegin(fieldName, type, id);
        if (type == T_STOP) {
            break;
        }
        switch (id) {
            case 1:
                if (readField(in, type, T_STRUCT, xfer, [&] { return reply.status.read(&in); })) {
                    hasStatus = true;
                }
                break;
            case 2:
                if (readField(in, type, T_BOOL, xfer,
                              [&] { return in.readBool(reply.hasResultSet); })) {
                    hasResultSet = true;
                }
                break;
            case 3:
                if (readField(in, type, T_BOOL, xfer, [&] { return in.readBool(reply.isAlign); })) {
                    hasAlign = true;
                }
                break;
            case 4:
                if (readField(in, type, T_STRUCT, xfer,
                              [&] { return reply.queryDataSet.read(&in); })) {
                    reply.__isset.queryDataSet = true;
                }
                break;
            case 5:
                if (readField(in, type, T_STRUCT, xfer,
                              [&] { return reply.nonAlignQueryDataSet.read(&in); })) {
                    reply.__isset.nonAlignQueryDataSet = true;
                }
                break;
            case 6:
                reply.queryResult.clear();
                if (readField(in, type, T_LIST, xfer, [&] { return readBlocks(in, blocks); })) {
                    reply.__isset.queryResult = true;
                }
                break;
            case 7:
                if (readField(in, type, T_BOOL, xfer,
                              [&] { return in.readBool(reply.moreData); })) {
                    reply.__isset.moreData = true;
                }
                break;
            default:
                xfer += in.skip(type);
                break;
        }
        xfer += in.readFieldEnd();
    }
    xfer += in.readStructEnd();
    if (!hasStatus || !hasResultSet || !hasAlign) {
        throwMissingField();
    }
    return xfer;
}

void receiveQueryReply(TProtocol& in, const char* operation, TSExecuteStatementResp& reply,
                       ReplyBlocks& blocks) {
    receiveReply(in, operation, [&] { return readQueryReply(in, reply, blocks); });
}

void receiveFetchReply(TProtocol& in, const char* operation, TSFetchResultsResp& reply,
                       ReplyBlocks& blocks) {
    receiveReply(in, operation, [&] { return readFetchReply(in, reply, blocks); });
}

}  // namespace orvex
