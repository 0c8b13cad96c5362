// A client reads exactly one reply per frame: bytes left in the frame after the reply, or a
// reply that runs on into the next frame, fail the call as a protocol failure instead of
// being read as (part of) another reply. A server's transport stays as lenient as Thrift's.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "rpc/ThriftFactory.h"
#include "support/ScriptedRpc.h"
#include "support/WireBytes.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using orvex::test::ScriptedRpc;
using orvex::wiretest::be32;

namespace {

std::string closeReplyBody(int32_t code) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    protocol->writeMessageBegin("closeOperation", apache::thrift::protocol::T_REPLY, 0);
    IClientRPCService_closeOperation_result result;
    result.success = ScriptedRpc::status(code);
    result.__isset.success = true;
    result.write(protocol.get());
    protocol->writeMessageEnd();
    return buffer->getBufferAsString();
}

std::string exceptionReplyBody() {
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto protocol = orvex::newProtocol(buffer);
    protocol->writeMessageBegin("closeOperation", apache::thrift::protocol::T_EXCEPTION, 0);
    TApplicationException(TApplicationException::INTERNAL_ERROR, "no").write(protocol.get());
    protocol->writeMessageEnd();
    return buffer->getBufferAsString();
}

TEST(ReplyFramingTest, AFrameHoldsExactlyOneReply) {
    enum class Outcome { Status, AppException, InvalidData };
    struct Case {
        const char* what;
        std::string frames;
        Outcome outcome;
        // The next call then reads the reply queued behind: nothing of these frames is left.
        bool nextReplyIntact;
    };
    const std::string reply = closeReplyBody(301);
    // The last two bytes of the reply end the status and the result struct.
    const size_t split = reply.size() - 2;
    const Case cases[] = {
        {"reply filling its frame", ScriptedRpc::frame(reply), Outcome::Status, true},
        {"exception reply filling its frame", ScriptedRpc::frame(exceptionReplyBody()),
         Outcome::AppException, true},
        {"one byte after the reply", ScriptedRpc::frame(reply + "x"), Outcome::InvalidData, true},
        {"a second reply in the same frame", ScriptedRpc::frame(reply + closeReplyBody(302)),
         Outcome::InvalidData, true},
        {"bytes after an exception reply", ScriptedRpc::frame(exceptionReplyBody() + "xyz"),
         Outcome::InvalidData, true},
        {"reply split over two frames",
         ScriptedRpc::frame(reply.substr(0, split)) + ScriptedRpc::frame(reply.substr(split)),
         Outcome::InvalidData, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRpc rpc;
        rpc.replyRaw(c.frames);
        // What the next call reads: a correct reply in a frame of its own.
        rpc.replyClose(ScriptedRpc::status(200));
        TSStatus status;
        switch (c.outcome) {
            case Outcome::Status:
                ASSERT_NO_THROW(rpc.client()->closeOperation(status, TSCloseOperationReq()));
                EXPECT_EQ(301, status.code);
                break;
            case Outcome::AppException:
                EXPECT_THROW(rpc.client()->closeOperation(status, TSCloseOperationReq()),
                             TApplicationException);
                break;
            case Outcome::InvalidData:
                try {
                    rpc.client()->closeOperation(status, TSCloseOperationReq());
                    ADD_FAILURE() << "no exception";
                } catch (const TProtocolException& e) {
                    EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType()) << e.what();
                }
                break;
        }
        if (!c.nextReplyIntact) {
            continue;
        }
        TSStatus next;
        ASSERT_NO_THROW(rpc.client()->closeOperation(next, TSCloseOperationReq()));
        EXPECT_EQ(200, next.code);
    }
}

TEST(ReplyFramingTest, AServerTransportLeavesBytesAfterAMessageToTheNextRead) {
    auto inner = std::make_shared<TMemoryBuffer>();
    const std::string bytes = be32(6) + "abcdef";
    inner->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()));
    auto framed = orvex::newServerFramedTransportFactory()->getTransport(inner);
    uint8_t read[3];
    framed->readAll(read, 3);
    EXPECT_NO_THROW(framed->readEnd());
    framed->readAll(read, 3);
    EXPECT_EQ("def", std::string(reinterpret_cast<char*>(read), 3));
}

}  // namespace
