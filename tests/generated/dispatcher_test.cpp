// The server-side dispatcher: every operation reaches its own interface operation and is
// answered under its own name; unknown names, failing operations, event hooks, the factory.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "IClientRPCService.h"
#include "rpc/ThriftFactory.h"
#include "support/RecordingService.h"

using apache::thrift::TApplicationException;
using apache::thrift::TConnectionInfo;
using apache::thrift::TProcessorEventHandler;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using orvex::test::RecordingService;

namespace {

// Every operation name the dispatcher is expected to route. The first test sends them in this
// order with empty arguments and checks that the recording service saw 69 calls, so adding or
// removing a name here means changing that count too.
const char* const OPERATIONS[] = {
    "executeQueryStatementV2",
    "executeUpdateStatementV2",
    "executeStatementV2",
    "executeRawDataQueryV2",
    "executeLastDataQueryV2",
    "executeFastLastDataQueryForOnePrefixPath",
    "executeFastLastDataQueryForOneDeviceV2",
    "executeAggregationQueryV2",
    "fetchResultsV2",
    "openSession",
    "closeSession",
    "executeStatement",
    "executeBatchStatement",
    "executeQueryStatement",
    "executeUpdateStatement",
    "fetchResults",
    "fetchMetadata",
    "cancelOperation",
    "closeOperation",
    "prepareStatement",
    "executePreparedStatement",
    "deallocatePreparedStatement",
    "getTimeZone",
    "setTimeZone",
    "getProperties",
    "setStorageGroup",
    "createTimeseries",
    "createAlignedTimeseries",
    "createMultiTimeseries",
    "deleteTimeseries",
    "deleteStorageGroups",
    "insertRecord",
    "insertStringRecord",
    "insertTablet",
    "insertTablets",
    "insertRecords",
    "insertRecordsOfOneDevice",
    "insertStringRecordsOfOneDevice",
    "insertStringRecords",
    "testInsertTablet",
    "testInsertTablets",
    "testInsertRecord",
    "testInsertStringRecord",
    "testInsertRecords",
    "testInsertRecordsOfOneDevice",
    "testInsertStringRecords",
    "deleteData",
    "executeRawDataQuery",
    "executeLastDataQuery",
    "executeAggregationQuery",
    "requestStatementId",
    "createSchemaTemplate",
    "appendSchemaTemplate",
    "pruneSchemaTemplate",
    "querySchemaTemplate",
    "showConfigurationTemplate",
    "showConfiguration",
    "setSchemaTemplate",
    "unsetSchemaTemplate",
    "dropSchemaTemplate",
    "createTimeseriesUsingSchemaTemplate",
    "handshake",
    "sendPipeData",
    "sendFile",
    "pipeTransfer",
    "pipeSubscribe",
    "getBackupConfiguration",
    "fetchAllConnectionsInfo",
    "testConnectionEmptyRPC",
};

// One processor over a recording service, fed from and answering into memory.
struct Dispatch {
    // This is declared before processor on purpose. Members are initialized in declaration order
    // and processor is built from service, so reordering these lines would hand it an
    // uninitialized pointer.
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    IClientRPCServiceProcessor processor{service};
    std::shared_ptr<TMemoryBuffer> input = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TMemoryBuffer> output = std::make_shared<TMemoryBuffer>();
    // Both sides share `in`: call writes the request into input through it, and the processor
    // later reads the same bytes back. `out` likewise carries the reply from the processor to
    // expectHeader and readException. Several calls written before process queue up in input and
    // are consumed one message per process call.
    std::shared_ptr<TProtocol> in = orvex::newProtocol(input);
    std::shared_ptr<TProtocol> out = orvex::newProtocol(output);

    // A call whose argument struct holds nothing but the stop field.
    void call(const std::string& name, int32_t seqid,
              TMessageType type = apache::thrift::protocol::T_CALL) {
        // Writes the whole message into input without processing it; the empty struct reads as an
        // argument set with no field present.
        in->writeMessageBegin(name, type, seqid);
        in->writeStructBegin("args");
        in->writeFieldStop();
        in->writeStructEnd();
        in->writeMessageEnd();
    }

    // Runs one queued message with no connection context. The result is false when the processor
    // refuses the message, as with an incoming T_REPLY.
    bool process() { return processor.process(in, out, nullptr); }

    void expectHeader(const std::string& name, TMessageType type, int32_t seqid) {
        std::string gotName;
        TMessageType gotType;
        // Starts at -1 so that a read that never filled it shows up as a mismatch.
        int32_t gotSeqid = -1;
        out->readMessageBegin(gotName, gotType, gotSeqid);
        EXPECT_EQ(name, gotName);
        EXPECT_EQ(type, gotType) << name;
        EXPECT_EQ(seqid, gotSeqid) << name;
    }

    // Consumes the whole exception message (header, TApplicationException body and message end),
    // so the next read on out starts at whatever the processor wrote after it.
    TApplicationException readException(const std::string& name, int32_t seqid) {
        expectHeader(name, apache::thrift::protocol::T_EXCEPTION, seqid);
        TApplicationException x;
        x.read(out.get());
        out->readMessageEnd();
        return x;
    }
};

TEST(DispatcherTest, EveryOperationReachesItsOwnInterfaceOperationAndAnswersUnderItsName) {
    Dispatch d;
    // Incremented before each call, so the first operation goes out as 101. Every reply must echo
    // its own seqid, which catches a reply written under the previous message's number.
    int32_t seqid = 100;
    for (const char* op : OPERATIONS) {
        const std::string name = op;
        d.call(name, ++seqid);
        ASSERT_TRUE(d.process()) << name;
        // Checked first so that back() is never taken on an empty vector.
        ASSERT_FALSE(d.service->calls.empty());
        EXPECT_EQ(name, d.service->calls.back());

        d.expectHeader(name, apache::thrift::protocol::T_REPLY, seqid);
        std::string ignored;
        TType type;
        int16_t id = -1;
        d.out->readStructBegin(ignored);
        // The reply body is the result struct, and its only set field must be id 0, the success
        // slot, before the stop.
        d.out->readFieldBegin(ignored, type, id);
        EXPECT_EQ(0, id) << name;
        // requestStatementId answers with a plain i64, while every other operation answers with a
        // struct value.
        EXPECT_EQ(name == "requestStatementId" ? apache::thrift::protocol::T_I64
                                               : apache::thrift::protocol::T_STRUCT,
                  type)
            << name;
        // Skips the value whatever its content, leaving the stream at the next field header.
        d.out->skip(type);
        d.out->readFieldEnd();
        d.out->readFieldBegin(ignored, type, id);
        EXPECT_EQ(apache::thrift::protocol::T_STOP, type) << name;
        d.out->readStructEnd();
        d.out->readMessageEnd();
    }
    // 69 is the length of OPERATIONS: one recorded call per processed message.
    EXPECT_EQ(69u, d.service->calls.size());
    // No bytes left means each reply ended exactly where the reads above stopped.
    EXPECT_EQ(0u, d.output->available_read());
}

TEST(DispatcherTest, StatementIdIsAnsweredAsAnI64SuccessField) {
    Dispatch d;
    d.service->statementId = 42;
    d.call("requestStatementId", 9);
    ASSERT_TRUE(d.process());
    const std::string name = "requestStatementId";
    // The reply is compared byte for byte. Any change in the protocol built by orvex::newProtocol,
    // in the message framing, or in how the i64 success field is encoded fails here, even when
    // reading it back through the library would still work.
    const std::string expected =
        std::string("\x80\x01\x00\x02", 4) + std::string("\x00\x00\x00\x12", 4) + name +
        std::string("\x00\x00\x00\x09", 4) + std::string("\x0a\x00\x00", 3) +
        std::string("\x00\x00\x00\x00\x00\x00\x00\x2a", 8) + std::string("\x00", 1);
    EXPECT_EQ(expected, d.output->getBufferAsString());
}

TEST(DispatcherTest, OneWayMessageIsProcessedLikeACall) {
    Dispatch d;
    // A T_ONEWAY message runs the operation and, as checked below, still gets a T_REPLY under
    // seqid 3.
    d.call("closeSession", 3, apache::thrift::protocol::T_ONEWAY);
    ASSERT_TRUE(d.process());
    EXPECT_EQ(std::vector<std::string>{"closeSession"}, d.service->calls);
    d.expectHeader("closeSession", apache::thrift::protocol::T_REPLY, 3);
}

TEST(DispatcherTest, UnknownNameIsAnsweredAsInvalidMethodAndTheConnectionGoesOn) {
    // OpenSession differs from a real name only in case, and the third name joins parts of two
    // real names, so matching must be exact.
    for (const char* unknown : {"fooBar", "OpenSession", "testInsertStringRecordsOfOneDevice"}) {
        Dispatch d;
        // The unknown call carries arguments, which must be skipped whole.
        d.in->writeMessageBegin(unknown, apache::thrift::protocol::T_CALL, 7);
        d.in->writeStructBegin("args");
        d.in->writeFieldBegin("x", apache::thrift::protocol::T_STRING, 1);
        d.in->writeString("ignored");
        d.in->writeFieldEnd();
        d.in->writeFieldStop();
        d.in->writeStructEnd();
        d.in->writeMessageEnd();
        // A second, valid call is queued right behind the unknown one; it is processed correctly
        // only if the unknown message was consumed to its end.
        d.call("testConnectionEmptyRPC", 8);

        ASSERT_TRUE(d.process()) << unknown;
        TApplicationException x = d.readException(unknown, 7);
        EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, x.getType());
        EXPECT_EQ(std::string("Invalid method name: '") + unknown + "'", x.what());
        // An unknown name never reaches the service.
        EXPECT_TRUE(d.service->calls.empty());

        ASSERT_TRUE(d.process()) << unknown;
        EXPECT_EQ(std::vector<std::string>{"testConnectionEmptyRPC"}, d.service->calls);
        d.expectHeader("testConnectionEmptyRPC", apache::thrift::protocol::T_REPLY, 8);
    }
}

TEST(DispatcherTest, FailingOperationIsAnsweredWithTypeZeroAndItsText) {
    for (const char* op : {"openSession", "insertTablet", "requestStatementId"}) {
        Dispatch d;
        // Makes the recording service fail the operation with this text. The processor turns that
        // failure into a T_EXCEPTION reply of type UNKNOWN carrying the same text, for
        // struct-valued and i64-valued operations alike.
        d.service->failWith = "boom";
        d.call(op, 5);
        ASSERT_TRUE(d.process()) << op;
        TApplicationException x = d.readException(op, 5);
        EXPECT_EQ(TApplicationException::UNKNOWN, x.getType());
        EXPECT_STREQ("boom", x.what());
        EXPECT_EQ(0u, d.output->available_read()) << "nothing follows the exception";
    }
}

TEST(DispatcherTest, MessageThatIsNeitherCallNorOneWayIsRefusedWithoutAnswer) {
    Dispatch d;
    // An incoming T_REPLY is neither a call nor one-way, so process returns false, runs nothing
    // and writes nothing.
    d.call("openSession", 1, apache::thrift::protocol::T_REPLY);
    EXPECT_FALSE(d.process());
    EXPECT_TRUE(d.service->calls.empty());
    EXPECT_EQ(0u, d.output->available_read());
}

// Writes an argument struct field by field; each entry writes one whole field.
std::shared_ptr<TProtocol> argumentStruct(std::vector<std::function<void(TProtocol&)>> fields) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    auto p = orvex::newProtocol(buffer);
    // No message header is written: the result is fed straight to an argument holder's read.
    p->writeStructBegin("args");
    for (auto& field : fields) {
        field(*p);
    }
    // The stop comes after whatever the caller wrote, so fields may appear out of id order or
    // repeat an id.
    p->writeFieldStop();
    p->writeStructEnd();
    return p;
}

std::function<void(TProtocol&)> i64Field(int16_t id, int64_t v) {
    // Captures by value, since the returned function runs after this helper has returned.
    return [=](TProtocol& p) {
        p.writeFieldBegin("f", apache::thrift::protocol::T_I64, id);
        p.writeI64(v);
        p.writeFieldEnd();
    };
}
std::function<void(TProtocol&)> i32Field(int16_t id, int32_t v) {
    return [=](TProtocol& p) {
        p.writeFieldBegin("f", apache::thrift::protocol::T_I32, id);
        p.writeI32(v);
        p.writeFieldEnd();
    };
}
std::function<void(TProtocol&)> stringField(int16_t id, const std::string& v) {
    return [=](TProtocol& p) {
        p.writeFieldBegin("f", apache::thrift::protocol::T_STRING, id);
        p.writeBinary(v);
        p.writeFieldEnd();
    };
}
std::function<void(TProtocol&)> listField(int16_t id, TType declared, std::vector<std::string> v) {
    return [=](TProtocol& p) {
        p.writeFieldBegin("f", apache::thrift::protocol::T_LIST, id);
        // The declared element type is written as given while the elements are always strings, so
        // a list can claim T_I32 and still hold texts.
        p.writeListBegin(declared, static_cast<uint32_t>(v.size()));
        for (const auto& s : v) {
            p.writeString(s);
        }
        p.writeListEnd();
        p.writeFieldEnd();
    };
}
template <typename Struct>
std::function<void(TProtocol&)> structField(int16_t id, const Struct& v) {
    return [=](TProtocol& p) {
        p.writeFieldBegin("f", apache::thrift::protocol::T_STRUCT, id);
        // The struct writes its own begin, fields and stop inside the field.
        v.write(&p);
        p.writeFieldEnd();
    };
}

TEST(DispatcherTest, ArgumentHoldersTakeOnlyFieldsOfTheirIdAndType) {
    std::string allBytes;
    // All 256 byte values, zero included, to check that binary arguments come through unchanged.
    for (int b = 0; b < 256; ++b) {
        allBytes.push_back(static_cast<char>(b));
    }
    TSyncIdentityInfo identity;
    identity.pipeName = "p";
    TSyncTransportMetaInfo meta;
    meta.fileName = "f";
    {
        IClientRPCService_handshake_args a;
        // The identity under id 1 is skipped whole; the read succeeds and leaves info at its
        // default value.
        a.read(argumentStruct({structField(1, identity)}).get());
        EXPECT_FALSE(a.__isset.info) << "handshake takes its identity only under id -1";
        EXPECT_EQ(TSyncIdentityInfo(), a.info);
        a.read(argumentStruct({structField(-1, identity)}).get());
        EXPECT_EQ(identity, a.info);
    }
    {
        IClientRPCService_pipeTransfer_args a;
        // pipeTransfer does not take its request under id 1 either.
        a.read(argumentStruct({structField(1, TPipeTransferReq())}).get());
        EXPECT_FALSE(a.__isset.req);
    }
    {
        IClientRPCService_getTimeZone_args a;
        a.read(argumentStruct({i32Field(1, 5)}).get());
        EXPECT_FALSE(a.__isset.sessionId) << "an i32 session id is skipped";
        EXPECT_EQ(0, a.sessionId);
    }
    {
        IClientRPCService_setStorageGroup_args a;
        // No field 1 is sent, so sessionId keeps its zero default; the i64 under id 9 belongs to
        // no argument and is skipped.
        a.read(argumentStruct({stringField(2, "root.sg"), i64Field(9, 1)}).get());
        EXPECT_EQ(0, a.sessionId);
        EXPECT_EQ("root.sg", a.storageGroup);
    }
    {
        IClientRPCService_deleteStorageGroups_args a;
        // Each field read replaces the vector instead of adding to it.
        a.read(argumentStruct({listField(2, apache::thrift::protocol::T_STRING, {"a", "b"}),
                               listField(2, apache::thrift::protocol::T_STRING, {"c"})})
                   .get());
        EXPECT_EQ(std::vector<std::string>{"c"}, a.storageGroup) << "the second list wins";
    }
    {
        IClientRPCService_deleteTimeseries_args a;
        // The list header claims T_I32 elements, but the bytes are strings, as listField writes
        // them.
        a.read(argumentStruct(
                   {i64Field(1, 3), listField(2, apache::thrift::protocol::T_I32, {"x", "y"})})
                   .get());
        EXPECT_EQ(3, a.sessionId);
        EXPECT_EQ((std::vector<std::string>{"x", "y"}), a.path) << "elements are read as texts";
        IClientRPCService_deleteTimeseries_args b;
        // A string where the list belongs is skipped, leaving path empty.
        b.read(argumentStruct({stringField(2, "not a list")}).get());
        EXPECT_TRUE(b.path.empty());
    }
    {
        IClientRPCService_sendPipeData_args a;
        a.read(argumentStruct({stringField(1, allBytes)}).get());
        EXPECT_EQ(allBytes, a.buff);
        IClientRPCService_sendPipeData_args b;
        // A struct under the buff id is skipped, leaving buff empty.
        b.read(argumentStruct({structField(1, meta)}).get());
        EXPECT_TRUE(b.buff.empty());
    }
    {
        IClientRPCService_sendFile_args a;
        // Field 2 comes before field 1 on the wire, and both are still taken.
        a.read(argumentStruct({stringField(2, allBytes), structField(1, meta)}).get());
        EXPECT_EQ(meta, a.metaInfo);
        EXPECT_EQ(allBytes, a.buff);
    }
}

// Records every hook with the context it was given and the byte counts.
class HookRecorder : public TProcessorEventHandler {
public:
    std::vector<std::string> hooks;
    uint32_t readBytes = 0;
    uint32_t writtenBytes = 0;
    // Its address is the context that getContext hands out. note marks any hook given another
    // pointer as foreign, so the expected lists match only when the processor passes that same
    // context to every hook.
    int context = 0;

    void* getContext(const char* fn, void*) override {
        hooks.push_back(std::string("getContext ") + fn);
        return &context;
    }
    void freeContext(void* ctx, const char* fn) override { note("freeContext", ctx, fn); }
    void preRead(void* ctx, const char* fn) override { note("preRead", ctx, fn); }
    void postRead(void* ctx, const char* fn, uint32_t bytes) override {
        note("postRead", ctx, fn);
        // Byte counts are kept as given; the success case compares them with the sizes of the call
        // and of the reply.
        readBytes = bytes;
    }
    void preWrite(void* ctx, const char* fn) override { note("preWrite", ctx, fn); }
    void postWrite(void* ctx, const char* fn, uint32_t bytes) override {
        note("postWrite", ctx, fn);
        writtenBytes = bytes;
    }
    void handlerError(void* ctx, const char* fn) override { note("handlerError", ctx, fn); }

private:
    void note(const char* hook, void* ctx, const char* fn) {
        hooks.push_back(std::string(hook) + (ctx == &context ? " " : " (foreign context) ") + fn);
    }
};

TEST(DispatcherTest, EventHandlerHooksRunInOrder) {
    const std::string n = "IClientRPCService.insertTablet";
    enum class Kind { Success, OperationFails, ArgumentsUnreadable };
    struct Case {
        const char* what;
        Kind kind;
        std::vector<std::string> hooks;
    };
    // Expected hook order per case: a failing operation replaces preWrite and postWrite with
    // handlerError, and unreadable arguments stop after preRead. freeContext ends all three.
    const Case cases[] = {
        {"success",
         Kind::Success,
         {"getContext " + n, "preRead " + n, "postRead " + n, "preWrite " + n, "postWrite " + n,
          "freeContext " + n}},
        {"operation raises",
         Kind::OperationFails,
         {"getContext " + n, "preRead " + n, "postRead " + n, "handlerError " + n,
          "freeContext " + n}},
        {"arguments cannot be read",
         Kind::ArgumentsUnreadable,
         {"getContext " + n, "preRead " + n, "freeContext " + n}},
    };
    for (const Case& c : cases) {
        Dispatch d;
        auto recorder = std::make_shared<HookRecorder>();
        d.processor.setEventHandler(recorder);
        // Written by hand for the unreadable case, since call would send an empty argument struct
        // that reads without error.
        if (c.kind == Kind::ArgumentsUnreadable) {
            // field 1 holds an empty TSInsertTabletReq, which lacks its required fields
            d.in->writeMessageBegin("insertTablet", apache::thrift::protocol::T_CALL, 1);
            d.in->writeStructBegin("args");
            d.in->writeFieldBegin("req", apache::thrift::protocol::T_STRUCT, 1);
            d.in->writeStructBegin("req");
            d.in->writeFieldStop();
            d.in->writeStructEnd();
            d.in->writeFieldEnd();
            d.in->writeFieldStop();
            d.in->writeStructEnd();
            d.in->writeMessageEnd();
        } else {
            d.call("insertTablet", 1);
        }
        // The whole message waiting in input, measured before processing; postRead must report
        // this count.
        const uint32_t callBytes = d.input->available_read();
        // Set after the call is written and before process; the success and unreadable cases use
        // an empty text.
        d.service->failWith = c.kind == Kind::OperationFails ? "boom" : "";

        if (c.kind == Kind::ArgumentsUnreadable) {
            // The protocol error escapes process itself, yet the hooks still end with freeContext.
            EXPECT_THROW(d.process(), apache::thrift::protocol::TProtocolException);
            EXPECT_TRUE(d.service->calls.empty());
            EXPECT_EQ(0u, d.output->available_read()) << "no reply";
        } else {
            EXPECT_TRUE(d.process());
        }
        EXPECT_EQ(c.hooks, recorder->hooks) << c.what;
        if (c.kind == Kind::Success) {
            EXPECT_EQ(callBytes, recorder->readBytes);
            // The reply is all of output, so its size must equal what postWrite reported.
            EXPECT_EQ(d.output->available_read(), recorder->writtenBytes);
        }
    }
}

// Hands out a new recording service per connection and counts what comes back.
class CountingFactory : public IClientRPCServiceIfFactory {
public:
    std::vector<IClientRPCServiceIf*> handedOut;
    std::vector<IClientRPCServiceIf*> released;

    IClientRPCServiceIf* getHandler(const TConnectionInfo&) override {
        // A fresh service per connection, owned here until releaseHandler deletes it.
        handedOut.push_back(new RecordingService());
        return handedOut.back();
    }
    void releaseHandler(IClientRPCServiceIf* handler) override {
        // Recorded before deletion; the test then compares these pointers only for equality.
        released.push_back(handler);
        delete handler;
    }
};

TEST(DispatcherTest, FactoryGivesEachHandlerBackOnceWhenItsProcessorGoes) {
    auto handlers = std::make_shared<CountingFactory>();
    auto factory = std::make_shared<IClientRPCServiceProcessorFactory>(handlers);
    // Each processor asks the handler factory for its own handler.
    auto first = factory->getProcessor(TConnectionInfo());
    auto second = factory->getProcessor(TConnectionInfo());
    ASSERT_EQ(2u, handlers->handedOut.size());

    // The processor runs operations on the handler it was given.
    auto input = std::make_shared<TMemoryBuffer>();
    auto output = std::make_shared<TMemoryBuffer>();
    auto in = orvex::newProtocol(input);
    in->writeMessageBegin("testConnectionEmptyRPC", apache::thrift::protocol::T_CALL, 1);
    in->writeStructBegin("args");
    in->writeFieldStop();
    in->writeStructEnd();
    in->writeMessageEnd();
    EXPECT_TRUE(first->process(in, orvex::newProtocol(output), nullptr));
    // The cast holds because getHandler only creates RecordingService objects.
    EXPECT_EQ(std::vector<std::string>{"testConnectionEmptyRPC"},
              static_cast<RecordingService*>(handlers->handedOut[0])->calls);

    factory.reset();  // processors keep the handler factory alive
    first.reset();
    // Dropping the first processor gives back its handler alone, once, while the second is still
    // held.
    EXPECT_EQ(std::vector<IClientRPCServiceIf*>{handlers->handedOut[0]}, handlers->released);
    second.reset();
    // After both are gone, each handler has been released exactly once and in the order handed
    // out.
    EXPECT_EQ(handlers->handedOut, handlers->released);
}

}  // namespace
