/*
 * Reads the two query replies, the execute reply and the fetch reply, field by field in the manner
 * of Thrift's generated readers, with lists and maps bounded by the protocol's budget and with the
 * result blocks either kept in place in the received frame or copied out. receiveQueryReply and
 * receiveFetchReply read the message envelope and the result struct, whose field 0 holds the
 * reply, and then call readQueryReply or readFetchReply. Those two readers map field ids to
 * members. They pass the members both replies share (status, data sets, result blocks, moreData)
 * to readSharedField, each with its own table of ids. The block data go to the ReplyBlocks
 * argument and never to reply.queryResult. A missing required field raises INVALID_DATA, but only
 * after the whole struct has been read.
 */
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
    // The reservation is capped by reservableElements, so the count in the list header alone does
    // not set the allocation; the loop still reads `size` elements and grows the vector past the
    // reservation when needed.
    out.reserve(reservableElements(&in, size, sizeof(typename Vector::value_type)));
    for (uint32_t i = 0; i < size; ++i) {
        // Each element is default-constructed in place and then filled by readOne, so no temporary
        // is copied in.
        out.emplace_back();
        xfer += readOne(out.back());
    }
    return xfer + in.readListEnd();
}

uint32_t readStrings(TProtocol& in, std::vector<std::string>& out) {
    return readList(in, out, [&](std::string& s) { return in.readString(s); });
}

// The column name index map: cleared, its tree nodes charged against the protocol's budget,
// one entry at a time.
uint32_t readIndexMap(TProtocol& in, TSExecuteStatementResp& reply) {
    reply.columnNameIndexMap.clear();
    uint32_t size = 0;
    TType keyType;
    TType valueType;
    uint32_t xfer = in.readMapBegin(keyType, valueType, size);
    // A tree node holds its entry, a colour and three links.
    (void)reservableElements(&in, size,
                             sizeof(std::pair<const std::string, int32_t>) + 4 * sizeof(void*));
    // The result of reservableElements is dropped because a std::map cannot reserve.
    for (uint32_t i = 0; i < size; ++i) {
        std::string key;
        xfer += in.readString(key);
        // operator[] inserts the key with 0, and readI32 then overwrites that value; a repeated
        // key replaces the earlier value, so the map can end up with fewer than `size` entries.
        xfer += in.readI32(reply.columnNameIndexMap[key]);
    }
    return xfer + in.readMapEnd();
}

// The list<binary> of result blocks. In place: each block's offset in the frame is kept and
// made a pointer once the frame is shared. Otherwise: each block read as a string.
uint32_t readBlocks(TProtocol& in, ReplyBlocks& blocks) {
    blocks.clear();
    // Offsets only mean something inside a frame the transport holds, so the in-place path needs
    // the bounded protocol over a framed transport; any other protocol copies each block.
    auto* bounded = dynamic_cast<BoundedBinaryProtocol*>(&in);
    if (bounded == nullptr || bounded->framedTransport() == nullptr) {
        std::vector<std::string> copies;
        const uint32_t xfer =
            readList(in, copies, [&](std::string& s) { return in.readBinary(s); });
        blocks = ReplyBlocks::fromStrings(std::move(copies));
        return xfer;
    }
    // Each pair is the block's offset in the frame (first) and its length (second).
    std::vector<std::pair<uint32_t, uint32_t>> places;
    const uint32_t xfer = readList(in, places, [&](std::pair<uint32_t, uint32_t>& place) {
        return bounded->readBinaryInFrame(place.first, place.second);
    });
    // The frame is shared only once the whole list has been read, and the offsets then become
    // pointers; for example, a block at offset 120 of length 64 becomes the span {base + 120, 64}.
    std::shared_ptr<const uint8_t> frame = bounded->framedTransport()->shareFrame();
    const char* base = reinterpret_cast<const char*>(frame.get());
    blocks.spans.reserve(places.size());
    for (const auto& place : places) {
        blocks.spans.push_back({base + place.first, place.second});
    }
    // The spans point into this frame; owner keeps it alive as long as `blocks` holds it.
    blocks.owner = std::move(frame);
    return xfer;
}

// Reads a field of the expected type with `read` and says so, or skips a field of any
// other type, as the generated readers do.
template <typename Read>
bool readField(TProtocol& in, TType actual, TType expected, uint32_t& xfer, Read read) {
    // A field of the wrong type is skipped whole and reported false, so a caller's flag keeps its
    // earlier value.
    if (actual != expected) {
        xfer += in.skip(actual);
        return false;
    }
    xfer += read();
    return true;
}

// The field loop of a generated struct reader: `onField(id, type, xfer)` reads or skips
// each field.
template <typename OnField>
uint32_t readStruct(TProtocol& in, OnField onField) {
    // The tracker bounds the nesting depth of structs while this read lasts, as it does in
    // generated readers.
    TInputRecursionTracker tracker(in);
    std::string name;
    TType type;
    int16_t id = 0;
    uint32_t xfer = in.readStructBegin(name);
    for (;;) {
        xfer += in.readFieldBegin(name, type, id);
        if (type == T_STOP) {
            break;
        }
        // onField must consume the field's value, by reading or skipping it, and add the bytes to
        // xfer; otherwise the next readFieldBegin would start in the middle of a value.
        onField(id, type, xfer);
        xfer += in.readFieldEnd();
    }
    return xfer + in.readStructEnd();
}

// Called only after the whole struct is read, so the stream is already past its T_STOP.
[[noreturn]] void throwMissingField() {
    throw TProtocolException(TProtocolException::INVALID_DATA);
}

// Ids of the fields both replies carry.
struct SharedFieldIds {
    int16_t status;
    int16_t queryDataSet;
    int16_t nonAlignQueryDataSet;
    int16_t queryResult;
    int16_t moreData;
};

// Reads field `id` when it is one of the shared ones; false for any other id.
template <typename Reply>
bool readSharedField(TProtocol& in, const SharedFieldIds& ids, int16_t id, TType type,
                     uint32_t& xfer, Reply& reply, ReplyBlocks& blocks, bool& hasStatus) {
    // The flags are combined with |=, so a later copy of a field with the wrong type does not
    // clear a flag that an earlier good copy set.
    auto& isset = reply.__isset;
    if (id == ids.status) {
        hasStatus |= readField(in, type, T_STRUCT, xfer, [&] { return reply.status.read(&in); });
    } else if (id == ids.queryDataSet) {
        isset.queryDataSet |=
            readField(in, type, T_STRUCT, xfer, [&] { return reply.queryDataSet.read(&in); });
    } else if (id == ids.nonAlignQueryDataSet) {
        isset.nonAlignQueryDataSet |= readField(
            in, type, T_STRUCT, xfer, [&] { return reply.nonAlignQueryDataSet.read(&in); });
    } else if (id == ids.queryResult) {
        // Emptied even when the field is skipped; the blocks go to `blocks`, so this member stays
        // empty.
        reply.queryResult.clear();
        isset.queryResult |=
            readField(in, type, T_LIST, xfer, [&] { return readBlocks(in, blocks); });
    } else if (id == ids.moreData) {
        isset.moreData |=
            readField(in, type, T_BOOL, xfer, [&] { return in.readBool(reply.moreData); });
    } else {
        return false;
    }
    return true;
}

// The message around a reply struct, as the synchronous stub reads it.
template <typename ReadSuccess>
void receiveReply(TProtocol& in, const char* operation, ReadSuccess readSuccess) {
    int32_t seqid = 0;
    std::string name;
    TMessageType type;
    // The seqid is read but not compared with the request's.
    in.readMessageBegin(name, type, seqid);
    if (type == T_EXCEPTION) {
        // The failure is read and the message and frame are finished before the throw, so the
        // transport is left at the next message's start.
        TApplicationException failure;
        failure.read(&in);
        in.readMessageEnd();
        in.getTransport()->readEnd();
        throw failure;
    }
    // A reply of another type or for another operation is skipped whole and then reported as
    // INVALID_DATA.
    if (type != T_REPLY || name != operation) {
        in.skip(T_STRUCT);
        in.readMessageEnd();
        in.getTransport()->readEnd();
        throw TProtocolException(TProtocolException::INVALID_DATA);
    }
    // The result struct: field 0 is the reply.
    bool success = false;
    readStruct(in, [&](int16_t id, TType fieldType, uint32_t& xfer) {
        if (id == 0) {
            success |= readField(in, fieldType, T_STRUCT, xfer, readSuccess);
        } else {
            xfer += in.skip(fieldType);
        }
    });
    in.readMessageEnd();
    in.getTransport()->readEnd();
    // The frame was already finished by readEnd; in-place blocks took their share of it during
    // readSuccess, before that call.
    if (!success) {
        throw TApplicationException(TApplicationException::MISSING_RESULT,
                                    std::string(operation) + " failed: unknown result");
    }
}

}  // namespace

uint32_t readQueryReply(TProtocol& in, TSExecuteStatementResp& reply, ReplyBlocks& blocks) {
    // The ids are, in order, status, queryDataSet, nonAlignQueryDataSet, queryResult and moreData.
    static constexpr SharedFieldIds kIds{1, 7, 8, 13, 14};
    bool hasStatus = false;
    auto& isset = reply.__isset;
    const uint32_t bytes = readStruct(in, [&](int16_t id, TType type, uint32_t& xfer) {
        if (readSharedField(in, kIds, id, type, xfer, reply, blocks, hasStatus)) {
            return;
        }
        // The fields of the execute reply only; any unknown id is skipped, so a newer peer's extra
        // fields do no harm.
        switch (id) {
            case 2:
                isset.queryId |=
                    readField(in, type, T_I64, xfer, [&] { return in.readI64(reply.queryId); });
                break;
            case 3:
                isset.columns |= readField(in, type, T_LIST, xfer,
                                           [&] { return readStrings(in, reply.columns); });
                break;
            case 4:
                isset.operationType |= readField(
                    in, type, T_STRING, xfer, [&] { return in.readString(reply.operationType); });
                break;
            case 5:
                isset.ignoreTimeStamp |= readField(
                    in, type, T_BOOL, xfer, [&] { return in.readBool(reply.ignoreTimeStamp); });
                break;
            case 6:
                isset.dataTypeList |= readField(
                    in, type, T_LIST, xfer, [&] { return readStrings(in, reply.dataTypeList); });
                break;
            case 9:
                isset.columnNameIndexMap |=
                    readField(in, type, T_MAP, xfer, [&] { return readIndexMap(in, reply); });
                break;
            case 10:
                isset.sgColumns |= readField(in, type, T_LIST, xfer,
                                             [&] { return readStrings(in, reply.sgColumns); });
                break;
            case 11:
                isset.aliasColumns |= readField(in, type, T_LIST, xfer, [&] {
                    return readList(in, reply.aliasColumns,
                                    [&](int8_t& value) { return in.readByte(value); });
                });
                break;
            case 12:
                isset.tracingInfo |= readField(in, type, T_STRUCT, xfer,
                                               [&] { return reply.tracingInfo.read(&in); });
                break;
            case 15:
                isset.database |= readField(in, type, T_STRING, xfer,
                                            [&] { return in.readString(reply.database); });
                break;
            case 16:
                isset.tableModel |= readField(in, type, T_BOOL, xfer,
                                              [&] { return in.readBool(reply.tableModel); });
                break;
            case 17:
                isset.columnIndex2TsBlockColumnIndexList |= readField(in, type, T_LIST, xfer, [&] {
                    return readList(in, reply.columnIndex2TsBlockColumnIndexList,
                                    [&](int32_t& value) { return in.readI32(value); });
                });
                break;
            default:
                xfer += in.skip(type);
                break;
        }
    });
    // Only status is required here; every other member is reported through its isset flag.
    if (!hasStatus) {
        throwMissingField();
    }
    return bytes;
}

uint32_t readFetchReply(TProtocol& in, TSFetchResultsResp& reply, ReplyBlocks& blocks) {
    // In this reply id 4 is the query data set, while in the execute reply id 4 is operationType.
    static constexpr SharedFieldIds kIds{1, 4, 5, 6, 7};
    bool hasStatus = false;
    bool hasResultSet = false;
    bool hasAlign = false;
    const uint32_t bytes = readStruct(in, [&](int16_t id, TType type, uint32_t& xfer) {
        if (readSharedField(in, kIds, id, type, xfer, reply, blocks, hasStatus)) {
            return;
        }
        // hasResultSet and isAlign are required, so their presence is tracked in locals and not in
        // isset.
        if (id == 2) {
            hasResultSet |=
                readField(in, type, T_BOOL, xfer, [&] { return in.readBool(reply.hasResultSet); });
        } else if (id == 3) {
            hasAlign |=
                readField(in, type, T_BOOL, xfer, [&] { return in.readBool(reply.isAlign); });
        } else {
            xfer += in.skip(type);
        }
    });
    // Checked after the whole struct is read, so one missing field out of the three fails the
    // reply even when the others arrived.
    if (!hasStatus || !hasResultSet || !hasAlign) {
        throwMissingField();
    }
    return bytes;
}

// The entry point for the execute reply: the envelope, then the result struct, then the reply
// body, with its blocks filled into `blocks`.
void receiveQueryReply(TProtocol& in, const char* operation, TSExecuteStatementResp& reply,
                       ReplyBlocks& blocks) {
    receiveReply(in, operation, [&] { return readQueryReply(in, reply, blocks); });
}

// The same path as receiveQueryReply, with the fetch reply's field ids and its three required
// fields.
void receiveFetchReply(TProtocol& in, const char* operation, TSFetchResultsResp& reply,
                       ReplyBlocks& blocks) {
    receiveReply(in, operation, [&] { return readFetchReply(in, reply, blocks); });
}

}  // namespace orvex
