// The thread-safe client stub: replies matched to calls by sequence id in any order, and
// which failures leave it unusable.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "IClientRPCService.h"
#include "rpc/ThriftFactory.h"
#include "support/WireBytes.h"

using apache::thrift::TApplicationException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using orvex::wiretest::be32;

namespace {

// Text of the NOT_OPEN transport exception a stub throws once an earlier failure has made it
// unusable; expectDead compares against it.
const char* const DEAD = "this client died on another thread, and is now in an unusable state";

// Calls go to `sent`; replies are queued in `replies` by the test once it knows the ids.
struct ConcurrentStub {
    // The server protocol and the client's input protocol sit on this one memory buffer, so
    // replies the test writes are read by the client in the order they were queued. The client's
    // calls go to `sent` instead, where they can be compared byte for byte.
    std::shared_ptr<TMemoryBuffer> replies = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TMemoryBuffer> sent = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TProtocol> server = orvex::newProtocol(replies);
    // The shared TConcurrentClientSyncInfo lets several threads receive on one stub, with a reply
    // read by one thread for another's sequence id passed on to that thread.
    IClientRPCServiceConcurrentClient client{orvex::newProtocol(replies), orvex::newProtocol(sent),
                                             std::make_shared<TConcurrentClientSyncInfo>()};

    // Queues a complete requestStatementId result with its success field set; the name and message
    // type can be overridden to build replies the stub must refuse.
    void statementIdReply(int32_t seqid, int64_t id, const std::string& name = "requestStatementId",
                          TMessageType type = apache::thrift::protocol::T_REPLY) {
        server->writeMessageBegin(name, type, seqid);
        IClientRPCService_requestStatementId_result result;
        result.success = id;
        result.__isset.success = true;
        result.write(server.get());
        server->writeMessageEnd();
    }

    // A result struct holding only a field stop, so no success field arrives.
    void emptyReply(int32_t seqid) {
        server->writeMessageBegin("requestStatementId", apache::thrift::protocol::T_REPLY, seqid);
        server->writeStructBegin("result");
        server->writeFieldStop();
        server->writeStructEnd();
        server->writeMessageEnd();
    }

    // An exception message carrying a TApplicationException of type INTERNAL_ERROR with the given
    // text.
    void exceptionReply(int32_t seqid, const std::string& message) {
        server->writeMessageBegin("requestStatementId", apache::thrift::protocol::T_EXCEPTION,
                                  seqid);
        TApplicationException(TApplicationException::INTERNAL_ERROR, message).write(server.get());
        server->writeMessageEnd();
    }

    // Makes a new call on the stub and requires the NOT_OPEN exception with the DEAD text.
    void expectDead() {
        try {
            client.requestStatementId(1);
            ADD_FAILURE() << "a dead stub made a call";
        } catch (const TTransportException& e) {
            EXPECT_EQ(TTransportException::NOT_OPEN, e.getType());
            EXPECT_STREQ(DEAD, e.what());
        }
    }
};

TEST(ConcurrentStubTest, RepliesInAnyOrderReachTheirOwnCalls) {
    // Replies are queued second then first, so whichever thread reads the buffer first meets the
    // other call's reply. Both orders of starting the receiving threads are run.
    for (bool firstCallReceivesFirst : {true, false}) {
        ConcurrentStub stub;
        const int32_t first = stub.client.send_requestStatementId(1);
        const int32_t second = stub.client.send_requestStatementId(2);
        ASSERT_NE(first, second);
        // the server answers the second call first
        stub.statementIdReply(second, 20);
        stub.statementIdReply(first, 10);

        int64_t firstResult = 0;
        int64_t secondResult = 0;
        std::function<void()> receiveFirst = [&] {
            firstResult = stub.client.recv_requestStatementId(first);
        };
        std::function<void()> receiveSecond = [&] {
            secondResult = stub.client.recv_requestStatementId(second);
        };
        std::thread a(firstCallReceivesFirst ? receiveFirst : receiveSecond);
        std::thread b(firstCallReceivesFirst ? receiveSecond : receiveFirst);
        a.join();
        b.join();
        EXPECT_EQ(10, firstResult);
        EXPECT_EQ(20, secondResult);

        // the stub is still usable
        const int32_t third = stub.client.send_requestStatementId(3);
        stub.statementIdReply(third, 30);
        EXPECT_EQ(30, stub.client.recv_requestStatementId(third));
    }
}

// Each send writes a call message: 0x80010001 (the protocol version with T_CALL), the name's
// length and bytes, the seqid the send returned, then one zero byte, the field stop of the empty
// arguments struct.
TEST(ConcurrentStubTest, CallMessagesCarryTheIdsTheSendsReturn) {
    ConcurrentStub stub;
    const int32_t first = stub.client.send_getProperties();
    const int32_t second = stub.client.send_testConnectionEmptyRPC();
    const std::string header1 = be32(0x80010001) + be32(13) + "getProperties";
    const std::string header2 = be32(0x80010001) + be32(22) + "testConnectionEmptyRPC";
    EXPECT_EQ(header1 + be32(first) + std::string("\x00", 1) + header2 + be32(second) +
                  std::string("\x00", 1),
              stub.sent->getBufferAsString());
}

// An exception reply is still a valid answer: it reaches its own call as a TApplicationException
// with the server's type and text, and the next call on the same stub succeeds.
TEST(ConcurrentStubTest, ExceptionReplyFailsOnlyItsOwnCall) {
    ConcurrentStub stub;
    const int32_t failing = stub.client.send_requestStatementId(1);
    stub.exceptionReply(failing, "server says no");
    try {
        stub.client.recv_requestStatementId(failing);
        ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(TApplicationException::INTERNAL_ERROR, e.getType());
        EXPECT_STREQ("server says no", e.what());
    }
    const int32_t next = stub.client.send_requestStatementId(2);
    stub.statementIdReply(next, 5);
    EXPECT_EQ(5, stub.client.recv_requestStatementId(next));
}

// Each of these replies fails the call and leaves the stub unusable; a reply that is this
// call's is consumed whole and nothing behind it is read.
TEST(ConcurrentStubTest, BrokenRepliesFailTheCallAndKillTheStub) {
    // queue writes the broken reply for the call's seqid, check inspects what receiving threw, and
    // leavesSentinel says whether the sentinel reply queued after it must still be wholly unread.
    struct Case {
        const char* what;
        std::function<void(ConcurrentStub&, int32_t seqid)> queue;
        std::function<void(const std::exception&)> check;
        bool leavesSentinel;
    };
    // ASSERT_NE in a lambda returns only from the lambda, so a wrong exception type skips the type
    // check without ending the test.
    const auto invalidData = [](const std::exception& e) {
        auto* p = dynamic_cast<const TProtocolException*>(&e);
        ASSERT_NE(nullptr, p) << e.what();
        EXPECT_EQ(TProtocolException::INVALID_DATA, p->getType());
    };
    const auto application = [](int type, const char* message) {
        return [=](const std::exception& e) {
            auto* a = dynamic_cast<const TApplicationException*>(&e);
            ASSERT_NE(nullptr, a) << e.what();
            EXPECT_EQ(type, a->getType());
            EXPECT_STREQ(message, a->what());
        };
    };
    // The last case flips bit 0x1000 of the seqid, giving an id no pending call has; it is the
    // only case that does not require the sentinel to stay unread.
    const Case cases[] = {
        {"reply named another operation",
         [](ConcurrentStub& s, int32_t id) { s.statementIdReply(id, 1, "requestStatementIds"); },
         invalidData, true},
        {"message type call",
         [](ConcurrentStub& s, int32_t id) {
             s.statementIdReply(id, 1, "requestStatementId", apache::thrift::protocol::T_CALL);
         },
         invalidData, true},
        {"message type one-way",
         [](ConcurrentStub& s, int32_t id) {
             s.statementIdReply(id, 1, "requestStatementId", apache::thrift::protocol::T_ONEWAY);
         },
         invalidData, true},
        {"no result field", [](ConcurrentStub& s, int32_t id) { s.emptyReply(id); },
         application(TApplicationException::MISSING_RESULT,
                     "requestStatementId failed: unknown result"),
         true},
        {"sequence id nobody awaits",
         [](ConcurrentStub& s, int32_t id) { s.statementIdReply(id ^ 0x1000, 1); },
         application(TApplicationException::BAD_SEQUENCE_ID, "server sent a bad seqid"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConcurrentStub stub;
        const int32_t seqid = stub.client.send_requestStatementId(1);
        c.queue(stub, seqid);
        // The sentinel's size is the growth in readable bytes caused by writing it.
        const uint32_t before = stub.replies->available_read();
        stub.statementIdReply(seqid, 9);  // must never be taken as this call's result
        const uint32_t sentinel = stub.replies->available_read() - before;
        try {
            stub.client.recv_requestStatementId(seqid);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            c.check(e);
        }
        if (c.leavesSentinel) {
            // Exactly the sentinel's bytes remain readable: the broken reply was consumed in full
            // and not a byte of the sentinel was touched.
            EXPECT_EQ(sentinel, stub.replies->available_read());
        }
        // Whatever the failure, every later call on this stub must throw the NOT_OPEN exception
        // with the DEAD text.
        stub.expectDead();
    }
}

}  // namespace
