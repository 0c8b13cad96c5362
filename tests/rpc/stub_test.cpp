// The synchronous client stub: call messages, and how each kind of reply ends a call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "IClientRPCService.h"
#include "rpc/ThriftFactory.h"
#include "support/LoopbackServer.h"
#include "support/RecordingService.h"
#include "support/WireBytes.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using orvex::wiretest::be32;

namespace {

// Expected call-message header: the fixed leading word, the name's length as a big-endian 32-bit
// value, the name bytes, then sequence id 0. For "handshake" that is 4 + 4 + 9 + 4 = 21 bytes.
std::string callHeader(const std::string& name) {
    return be32(0x80010001) + be32(static_cast<uint32_t>(name.size())) + name + be32(0);
}

// A stub that sends into `sent` and reads the replies queued in `replies`.
struct Stub {
    // Shared by `server` (writer) and the client's input protocol (reader), so replies queued
    // before a call are read by it in the order they were written.
    std::shared_ptr<TMemoryBuffer> replies = std::make_shared<TMemoryBuffer>();
    // Collects outgoing call bytes with no length prefix in front, since the tests compare its
    // start directly with `callHeader`.
    std::shared_ptr<TMemoryBuffer> sent = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TProtocol> server = orvex::newProtocol(replies);
    IClientRPCServiceClient client{orvex::newProtocol(replies), orvex::newProtocol(sent)};

    // Writes one whole reply whose result struct holds whatever `fields` writes, then the field
    // stop. This lets a case put fields of any id, type or order into the result, malformed ones
    // included.
    void reply(const std::string& name, TMessageType type, int32_t seqid,
               const std::function<void(TProtocol&)>& fields) {
        server->writeMessageBegin(name, type, seqid);
        server->writeStructBegin("result");
        fields(*server);
        server->writeFieldStop();
        server->writeStructEnd();
        server->writeMessageEnd();
    }

    // The body is a TApplicationException rather than a result struct, always with sequence id 0.
    void exceptionReply(const std::string& name,
                        TApplicationException::TApplicationExceptionType type,
                        const std::string& message) {
        server->writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, 0);
        TApplicationException(type, message).write(server.get());
        server->writeMessageEnd();
    }
};

// The field name is fixed to "success" whatever id is given; cases vary only id and wire type.
void statusField(TProtocol& p, int16_t id, int32_t code) {
    TSStatus status;
    status.code = code;
    p.writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, id);
    status.write(&p);
    p.writeFieldEnd();
}

void i64Field(TProtocol& p, int16_t id, int64_t value) {
    p.writeFieldBegin("success", apache::thrift::protocol::T_I64, id);
    p.writeI64(value);
    p.writeFieldEnd();
}

void i32Field(TProtocol& p, int16_t id, int32_t value) {
    p.writeFieldBegin("success", apache::thrift::protocol::T_I32, id);
    p.writeI32(value);
    p.writeFieldEnd();
}

TEST(StubTest, CallIsOneFrameWithSequenceIdZero) {
    auto sent = std::make_shared<TMemoryBuffer>();
    auto replies = std::make_shared<TMemoryBuffer>();
    // Unlike `Stub`, the sending side here goes through a framed transport, so the whole message
    // must arrive as one length-prefixed frame.
    IClientRPCServiceClient client(orvex::newProtocol(replies),
                                   orvex::newProtocol(orvex::newFramedTransport(sent)));
    client.send_requestStatementId(5);
    // Expected body after the header: the three-byte literal, the eight-byte big-endian value 5,
    // then the closing stop byte.
    const std::string message = callHeader("requestStatementId") + std::string("\x0a\x00\x01", 3) +
                                std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8) +
                                std::string("\x00", 1);
    // The prefix counts the message only, not itself: 30 header bytes for the 18-letter name plus
    // 12 argument bytes give be32(42). Comparing the whole buffer also proves nothing follows the
    // frame.
    EXPECT_EQ(be32(static_cast<uint32_t>(message.size())) + message, sent->getBufferAsString());
}

TEST(StubTest, CallMessagesCarryTheirArgumentsUnderTheirIds) {
    struct Case {
        const char* what;
        std::function<void(IClientRPCServiceClient&)> send;
        std::string name;
        std::string argumentsPrefix;
    };
    const Case cases[] = {
        {"no arguments: a lone stop byte",
         [](IClientRPCServiceClient& c) { c.send_testConnectionEmptyRPC(); },
         "testConnectionEmptyRPC", std::string("\x00", 1)},
        {"handshake argument under id -1",
         [](IClientRPCServiceClient& c) { c.send_handshake(TSyncIdentityInfo()); }, "handshake",
         "\x0c\xff\xff"},
        {"pipeTransfer argument under id -1",
         [](IClientRPCServiceClient& c) { c.send_pipeTransfer(TPipeTransferReq()); },
         "pipeTransfer", "\x0c\xff\xff"},
        {"pipeSubscribe argument under id -1",
         [](IClientRPCServiceClient& c) { c.send_pipeSubscribe(TPipeSubscribeReq()); },
         "pipeSubscribe", "\x0c\xff\xff"},
    };
    for (const Case& c : cases) {
        Stub stub;
        c.send(stub.client);
        const std::string bytes = stub.sent->getBufferAsString();
        const std::string expected = callHeader(c.name) + c.argumentsPrefix;
        // Only the header and the first argument bytes are compared; the rest of each argument
        // struct is not checked.
        EXPECT_EQ(expected, bytes.substr(0, expected.size())) << c.what;
    }
}

// What a call ends with, given the reply queued for it. After every case exactly the
// sentinel reply queued behind must be left unread: the stub never reads past its message.
TEST(StubTest, EachKindOfReplyEndsTheCallAsExpected) {
    enum class Outcome { Status, StatementId, AppException, InvalidData };
    struct Case {
        const char* what;
        bool statementIdCall;
        std::function<void(Stub&)> queue;
        Outcome outcome;
        // `value` is read only for Status and StatementId, `appType` and `message` only for
        // AppException.
        int64_t value;        // status code or statement id
        int appType;          // TApplicationException type
        const char* message;  // TApplicationException text
    };
    // Defers writing until a Stub exists, so each loop pass queues its reply into a fresh Stub.
    // Captures by value keep the name and field writer alive inside the returned action.
    const auto reply = [](const char* name, TMessageType type, int32_t seqid,
                          std::function<void(TProtocol&)> fields) {
        return [=](Stub& s) { s.reply(name, type, seqid, fields); };
    };
    // Writes no fields, giving a result struct that is only a stop byte.
    const auto none = [](TProtocol&) {};
    const TMessageType REPLY = apache::thrift::protocol::T_REPLY;
    const Case cases[] = {
        {"status reply", false,
         reply("insertTablet", REPLY, 0, [](TProtocol& p) { statusField(p, 0, 200); }),
         Outcome::Status, 200, 0, ""},
        {"any sequence id, other fields around field 0", false,
         reply("insertTablet", REPLY, 12345,
               [](TProtocol& p) {
                   // Fields 3 and 7 must be skipped; the status between them gives 301, and
                   // sequence id 12345 is accepted as it stands.
                   i32Field(p, 3, 1);
                   statusField(p, 0, 301);
                   i64Field(p, 7, 2);
               }),
         Outcome::Status, 301, 0, ""},
        {"exception reply under another name", false,
         [](Stub& s) {
             // The exception is raised with its own type and text, though its name matches no
             // call.
             s.exceptionReply("fooBar", TApplicationException::INTERNAL_ERROR, "server says no");
         },
         Outcome::AppException, 0, TApplicationException::INTERNAL_ERROR, "server says no"},
        {"reply named insertTablets", false,
         reply("insertTablets", REPLY, 0, [](TProtocol& p) { statusField(p, 0, 200); }),
         Outcome::InvalidData, 0, 0, ""},
        {"reply named insertTable", false,
         reply("insertTable", REPLY, 0, [](TProtocol& p) { statusField(p, 0, 200); }),
         Outcome::InvalidData, 0, 0, ""},
        {"message type call", false,
         reply("insertTablet", apache::thrift::protocol::T_CALL, 0,
               [](TProtocol& p) { statusField(p, 0, 200); }),
         Outcome::InvalidData, 0, 0, ""},
        {"message type one-way", false,
         reply("insertTablet", apache::thrift::protocol::T_ONEWAY, 0,
               [](TProtocol& p) { statusField(p, 0, 200); }),
         Outcome::InvalidData, 0, 0, ""},
        {"empty result struct", false, reply("insertTablet", REPLY, 0, none), Outcome::AppException,
         0, TApplicationException::MISSING_RESULT, "insertTablet failed: unknown result"},
        {"field 0 of another wire type", false,
         reply("insertTablet", REPLY, 0, [](TProtocol& p) { i32Field(p, 0, 200); }),
         Outcome::AppException, 0, TApplicationException::MISSING_RESULT,
         "insertTablet failed: unknown result"},
        {"statement id", true,
         reply("requestStatementId", REPLY, 0, [](TProtocol& p) { i64Field(p, 0, 42); }),
         Outcome::StatementId, 42, 0, ""},
        {"statement id missing", true, reply("requestStatementId", REPLY, 0, none),
         Outcome::AppException, 0, TApplicationException::MISSING_RESULT,
         "requestStatementId failed: unknown result"},
        {"statement id as i32", true,
         reply("requestStatementId", REPLY, 0, [](TProtocol& p) { i32Field(p, 0, 42); }),
         Outcome::AppException, 0, TApplicationException::MISSING_RESULT,
         "requestStatementId failed: unknown result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stub stub;
        c.queue(stub);
        // Bytes queued by the case alone. Measuring the sentinel as the growth after this lets the
        // final check prove the call consumed exactly the case's message, neither stopping short
        // nor reading into the next one, even when the call fails.
        const uint32_t before = stub.replies->available_read();
        // the sentinel: a correct reply that belongs to some later call
        stub.reply(c.statementIdCall ? "requestStatementId" : "insertTablet",
                   apache::thrift::protocol::T_REPLY, 0, [](TProtocol& p) { i64Field(p, 0, 9); });
        const uint32_t sentinel = stub.replies->available_read() - before;

        TSStatus status;
        int64_t statementId = 0;
        const auto call = [&] {
            if (c.statementIdCall) {
                statementId = stub.client.requestStatementId(1);
            } else {
                stub.client.insertTablet(status, TSInsertTabletReq());
            }
        };
        switch (c.outcome) {
            case Outcome::Status:
                ASSERT_NO_THROW(call());
                EXPECT_EQ(c.value, status.code);
                break;
            case Outcome::StatementId:
                ASSERT_NO_THROW(call());
                EXPECT_EQ(c.value, statementId);
                break;
            case Outcome::AppException:
                try {
                    call();
                    ADD_FAILURE() << "no exception";
                } catch (const TApplicationException& e) {
                    EXPECT_EQ(c.appType, e.getType());
                    EXPECT_STREQ(c.message, e.what());
                }
                break;
            case Outcome::InvalidData:
                try {
                    call();
                    ADD_FAILURE() << "no exception";
                } catch (const TProtocolException& e) {
                    EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType());
                }
                break;
        }
        EXPECT_EQ(sentinel, stub.replies->available_read()) << "bytes left unread";
    }
}

// A status nested `levels` deep through subStatus, the outermost counting as one.
TSStatus nestedStatus(int levels) {
    // Built inside out: the innermost status has code `levels`, each wrapper one less. So
    // nestedStatus(3) is code 1 containing code 2 containing code 3, and nestedStatus(1) is a lone
    // status with code 1.
    TSStatus s;
    s.code = levels;
    for (int level = levels - 1; level >= 1; --level) {
        TSStatus outer;
        outer.code = level;
        outer.__set_subStatus({s});
        s = outer;
    }
    return s;
}

TEST(StubTest, ResultStructTakesOneNestingLevelOfItsOwn) {
    // 63 levels of status inside the result struct make 64 and are read; 64 make 65.
    for (int levels : {63, 64}) {
        SCOPED_TRACE(levels);
        Stub stub;
        stub.reply("insertTablet", apache::thrift::protocol::T_REPLY, 0, [&](TProtocol& p) {
            p.writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, 0);
            nestedStatus(levels).write(&p);
            p.writeFieldEnd();
        });
        TSStatus status;
        if (levels == 63) {
            ASSERT_NO_THROW(stub.client.insertTablet(status, TSInsertTabletReq()));
            // Comparing with a freshly built chain checks every level was decoded, not just the
            // outer code.
            EXPECT_TRUE(status == nestedStatus(63));
            continue;
        }
        try {
            stub.client.insertTablet(status, TSInsertTabletReq());
            ADD_FAILURE() << "no exception";
        } catch (const TProtocolException& e) {
            EXPECT_EQ(TProtocolException::DEPTH_LIMIT, e.getType());
        }
    }
}

TEST(StubTest, EveryCallCarriesSequenceIdZeroAlsoAfterAFailedOne) {
    Stub stub;
    stub.exceptionReply("requestStatementId", TApplicationException::UNKNOWN, "no");
    EXPECT_THROW(stub.client.requestStatementId(1), TApplicationException);
    // Drops the failed call's bytes so the comparison covers only the next call's message.
    stub.sent->resetBuffer();
    stub.client.send_testConnectionEmptyRPC();
    EXPECT_EQ(callHeader("testConnectionEmptyRPC") + std::string("\x00", 1),
              stub.sent->getBufferAsString());
}

// Answers the first call with a reply of another operation's name, every later call
// correctly as requestStatementId with id 77.
class WrongNameFirstProcessor : public apache::thrift::TProcessor {
public:
    // Reads and discards the call's argument struct before replying. The reply always carries
    // success 77 and echoes the client's sequence id; only the first gets the name with "s"
    // appended, e.g. "requestStatementIds". Ending the read and flushing after the write keep one
    // request and one reply per exchange on the socket.
    bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out, void*) override {
        std::string name;
        TMessageType type;
        int32_t seqid = 0;
        in->readMessageBegin(name, type, seqid);
        in->skip(apache::thrift::protocol::T_STRUCT);
        in->readMessageEnd();
        in->getTransport()->readEnd();
        out->writeMessageBegin(first_ ? name + "s" : name, apache::thrift::protocol::T_REPLY,
                               seqid);
        first_ = false;
        IClientRPCService_requestStatementId_result result;
        result.success = 77;
        result.__isset.success = true;
        result.write(out.get());
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
        return true;
    }

private:
    // Flips after the first message this processor handles, whichever connection it came from.
    bool first_ = true;
};

std::shared_ptr<apache::thrift::transport::TTransport> connect(int port) {
    auto transport = orvex::newClientTransport("127.0.0.1", port, 5000, SslConfig());
    // Should the stub wait for a further message, the call fails after this instead of hanging.
    auto socket = std::dynamic_pointer_cast<TSocket>(
        std::dynamic_pointer_cast<TFramedTransport>(transport)->getUnderlyingTransport());
    socket->setRecvTimeout(10000);
    // Opened only after the receive timeout is set, so the timeout covers the first call.
    transport->open();
    return transport;
}

TEST(StubTest, ReplyOfAnotherNameOverASocketFailsAtOnceAndTheConnectionStaysInStep) {
    orvex::test::LoopbackServer server(std::make_shared<WrongNameFirstProcessor>());
    auto transport = connect(server.port());
    IClientRPCServiceClient client(orvex::newProtocol(transport));
    // The first call must fail on the name mismatch at once. The second call returning 77 on the
    // same connection shows the failed call consumed its whole reply, so the connection did not
    // fall out of step.
    try {
        client.requestStatementId(1);
        ADD_FAILURE() << "no exception";
    } catch (const TProtocolException& e) {
        EXPECT_EQ(TProtocolException::INVALID_DATA, e.getType());
    }
    EXPECT_EQ(77, client.requestStatementId(1));
    transport->close();
}

TEST(StubTest, CallsReachAServiceThroughTheDispatcherOverASocket) {
    auto service = std::make_shared<orvex::test::RecordingService>();
    service->statementId = 42;
    // Runs the generated dispatcher against `RecordingService`, whose `statementId` sets what
    // requestStatementId returns.
    orvex::test::LoopbackServer server(std::make_shared<IClientRPCServiceProcessor>(service));
    auto transport = connect(server.port());
    IClientRPCServiceClient client(orvex::newProtocol(transport));
    EXPECT_EQ(42, client.requestStatementId(1));
    TSStatus status;
    // Presetting 500 tells a status overwritten by the reply apart from one the call left
    // untouched.
    status.code = 500;
    client.insertTablet(status, TSInsertTabletReq());
    EXPECT_EQ(0, status.code) << "the service's default status came back";
    transport->close();
}

}  // namespace
