/*
 * Runs a scripted server under a real Thrift client. ScriptedTransport sits beneath the client's
 * framed transport: it appends whatever the client writes and serves reads from reply bytes queued
 * in advance. ScriptedRpc builds those replies by serialising result structs or application
 * exceptions with the same protocol factory and wrapping each in a 4-byte big-endian length frame.
 * Afterwards it splits the written bytes back into frames to decode which calls were sent and with
 * which requests. Replies must be queued in call order before the client reads them, because reads
 * only ever consume queued bytes from the front.
 */
#include "support/ScriptedRpc.h"

#include <cstring>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "model/ByteOrder.h"
#include "rpc/ThriftFactory.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace orvex {
namespace test {

// Hands out at most len bytes, so one framed message may be served across several calls. replies_
// is never trimmed; readPosition_ marks the prefix already consumed.
uint32_t ScriptedTransport::read(uint8_t* buf, uint32_t len) {
    if (!open_) {
        throw TTransportException(TTransportException::NOT_OPEN, "scripted transport closed");
    }
    const size_t available = replies_.size() - readPosition_;
    // Throwing here rather than blocking turns an unscripted read into an immediate transport
    // error.
    if (available == 0) {
        throw TTransportException(TTransportException::END_OF_FILE, "no scripted reply left");
    }
    const size_t n = std::min<size_t>(available, len);
    std::memcpy(buf, replies_.data() + readPosition_, n);
    readPosition_ += n;
    return static_cast<uint32_t>(n);
}

void ScriptedTransport::write(const uint8_t* buf, uint32_t len) {
    if (!open_) {
        throw TTransportException(TTransportException::NOT_OPEN, "scripted transport closed");
    }
    written_.append(reinterpret_cast<const char*>(buf), len);
}

// The client's protocol runs over a framed transport on transport_, so each message it writes
// lands in written_ with a length prefix, and each reply it reads must carry one too.
ScriptedRpc::ScriptedRpc() : transport_(std::make_shared<ScriptedTransport>()) {
    client_ =
        std::make_shared<IClientRPCServiceClient>(newProtocol(newFramedTransport(transport_)));
}

namespace {

template <typename Holder>
std::string replyBody(const std::string& operation, TMessageType type, const Holder& holder) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = newProtocol(buffer);
    protocol->writeMessageBegin(operation, type, 0);
    // Works for both generated result structs and TApplicationException, since each writes itself
    // through write(TProtocol*).
    holder.write(protocol.get());
    protocol->writeMessageEnd();
    return buffer->getBufferAsString();
}

}  // namespace

std::string ScriptedRpc::frame(const std::string& body) {
    char length[4];
    // The length counts only the body, not the prefix: a 10-byte body becomes 00 00 00 0A followed
    // by the body, 14 bytes in all.
    storeBigEndian32(length, static_cast<uint32_t>(body.size()));
    return std::string(length, 4) + body;
}

std::string ScriptedRpc::fetchReplyBody(const TSFetchResultsResp& resp) {
    IClientRPCService_fetchResultsV2_result result;
    result.success = resp;
    // The generated result struct writes its success field only when this flag is set. Without it,
    // the reply would carry no result.
    result.__isset.success = true;
    return replyBody("fetchResultsV2", apache::thrift::protocol::T_REPLY, result);
}

void ScriptedRpc::replyFetch(const TSFetchResultsResp& resp) {
    transport_->addReplyBytes(frame(fetchReplyBody(resp)));
}

void ScriptedRpc::replyClose(const TSStatus& status) {
    IClientRPCService_closeOperation_result result;
    result.success = status;
    result.__isset.success = true;
    transport_->addReplyBytes(
        frame(replyBody("closeOperation", apache::thrift::protocol::T_REPLY, result)));
}

void ScriptedRpc::replyException(const std::string& operation, const std::string& message) {
    // Any operation name can be given, so an exception reply can answer whichever call the client
    // makes next.
    TApplicationException error(TApplicationException::INTERNAL_ERROR, message);
    transport_->addReplyBytes(
        frame(replyBody(operation, apache::thrift::protocol::T_EXCEPTION, error)));
}

void ScriptedRpc::replyFrame(const std::string& body) { transport_->addReplyBytes(frame(body)); }

std::vector<std::string> ScriptedRpc::sentMessages() const {
    std::vector<std::string> messages;
    const std::string& bytes = transport_->written();
    size_t at = 0;
    // A trailing stub shorter than 4 bytes is ignored. A final frame whose length runs past the
    // end yields only the bytes that are there, because substr clamps.
    while (at + 4 <= bytes.size()) {
        const uint32_t length = loadBigEndian32(bytes.data() + at);
        messages.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return messages;
}

namespace {

// The operation name of a call message, and a protocol positioned at its argument struct.
std::string openCall(const std::string& message,
                     std::shared_ptr<apache::thrift::protocol::TProtocol>& protocol) {
    // COPY makes the buffer own its bytes, so the const message is never written through despite
    // the const_cast.
    auto buffer = std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(message.data())),
        static_cast<uint32_t>(message.size()), TMemoryBuffer::COPY);
    protocol = newProtocol(buffer);
    std::string name;
    TMessageType type;
    int32_t sequenceId;
    // Leaves the protocol just past the message header, where the generated args struct expects to
    // start reading.
    protocol->readMessageBegin(name, type, sequenceId);
    return name;
}

}  // namespace

std::vector<std::string> ScriptedRpc::calls() const {
    std::vector<std::string> names;
    for (const std::string& message : sentMessages()) {
        std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
        // The protocol is discarded here; only the operation name is kept.
        names.push_back(openCall(message, protocol));
    }
    return names;
}

std::vector<TSFetchResultsReq> ScriptedRpc::fetchRequests() const {
    std::vector<TSFetchResultsReq> requests;
    for (const std::string& message : sentMessages()) {
        std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
        // Messages for other operations are skipped, so the result holds only fetch requests, in
        // the order they were sent.
        if (openCall(message, protocol) == "fetchResultsV2") {
            IClientRPCService_fetchResultsV2_args args;
            args.read(protocol.get());
            requests.push_back(args.req);
        }
    }
    return requests;
}

std::vector<TSCloseOperationReq> ScriptedRpc::closeRequests() const {
    std::vector<TSCloseOperationReq> requests;
    for (const std::string& message : sentMessages()) {
        std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
        if (openCall(message, protocol) == "closeOperation") {
            IClientRPCService_closeOperation_args args;
            args.read(protocol.get());
            requests.push_back(args.req);
        }
    }
    return requests;
}

TSStatus ScriptedRpc::status(int32_t code, const std::string& message) {
    TSStatus s;
    s.__set_code(code);
    // An empty message leaves the optional field unset rather than set to an empty string.
    if (!message.empty()) s.__set_message(message);
    return s;
}

// The response always has status 200 and isAlign true. The blocks go into queryResult as given.
TSFetchResultsResp ScriptedRpc::fetchResp(std::vector<std::string> blocks, bool moreData,
                                          bool hasResultSet) {
    TSFetchResultsResp resp;
    resp.__set_status(status(200));
    resp.__set_hasResultSet(hasResultSet);
    resp.__set_isAlign(true);
    resp.__set_queryResult(blocks);
    resp.__set_moreData(moreData);
    return resp;
}

}  // namespace test
}  // namespace orvex
