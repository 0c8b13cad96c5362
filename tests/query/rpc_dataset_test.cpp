// The query cursor against a scripted server: column description, fetching, closing on
// every path, the connection's stream after failures, and the reads of the current row.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"
#include "query/OrvexRpcDataSet.h"
#include "query/TimestampText.h"
#include "rpc/ThriftFactory.h"
#include "support/OrvexMessage.h"
#include "support/ScriptedRpc.h"
#include "support/TsBlockBuilder.h"

using orvex::test::Cell;
using orvex::test::intCell;
using orvex::test::nullCell;
using orvex::test::orvexMessage;
using orvex::test::realCell;
using orvex::test::ScriptedRpc;
using orvex::test::textCell;
using orvex::test::TsBlockBuilder;

namespace {

// The statement, ids, fetch size and timeout are echoed in the requests the server records, and
// the tests compare them against these constants.
const std::string kSql = "select s1, s2 from root.sg.d1";
constexpr int64_t kQueryId = 77;
constexpr int64_t kStatementId = 5;
constexpr int64_t kSessionId = 9;
constexpr int32_t kFetchSize = 1000;
constexpr int64_t kTimeout = 60000;

// A block of INT32 value columns, one vector of cells per column.
std::string intBlock(std::vector<int64_t> times, std::vector<std::vector<Cell>> columns) {
    // Builds a serialized block from its times and one INT32 column per vector of cells, in the
    // order given.
    TsBlockBuilder builder;
    builder.times(std::move(times));
    for (auto& cells : columns) builder.column(TSDataType::INT32, std::move(cells));
    return builder.build();
}

// Both value columns hold ten times the row's time, so rows({4, 5}) gives times 4 and 5 with 40
// and 50 in s1 and s2; a test knows the row from either value.
std::string rows(std::vector<int64_t> times) {
    std::vector<Cell> cells;
    for (int64_t t : times) cells.push_back(intCell(t * 10));
    return intBlock(std::move(times), {cells, cells});
}

class CursorTest : public ::testing::Test {
protected:
    // The timestamp text depends on the process's time zone; fixing it to UTC once for the suite
    // keeps the expected strings independent of the machine.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Builds a cursor on the scripted server's client with the given first batch. The fixture's
    // indexList is passed by reference, and the tests check how the cursor completes it in place.
    std::unique_ptr<OrvexRpcDataSet> open(std::vector<std::string> blocks, bool moreData,
                                          std::vector<std::string> names = {"s1", "s2"},
                                          std::vector<std::string> types = {"INT32", "INT32"},
                                          bool ignoreTimeStamp = false) {
        auto cursor = std::make_unique<OrvexRpcDataSet>(
            kSql, names, types, std::map<std::string, int32_t>(), ignoreTimeStamp, moreData,
            kQueryId, kStatementId, rpc.client(), kSessionId, blocks, kFetchSize, kTimeout,
            "+00:00", OrvexRpcDataSet::DEFAULT_TIME_FORMAT, 1000, indexList);
        // budget stays empty unless a test creates one before calling open.
        cursor->limitFetches(budget);
        // Every cursor opened this way shares the fixture's turns, which the tests inspect with
        // awaiting().
        if (ahead) cursor->fetchAheadOn(turns);
        return cursor;
    }

    // Counts one operation in the server's log of calls; for example 2 for "closeOperation" after
    // a failed close and its retry.
    int count(const std::string& operation) const {
        int n = 0;
        for (const auto& call : rpc.calls()) n += call == operation ? 1 : 0;
        return n;
    }

    // The scripted server: replies are queued with replyFetch, replyClose and the like before the
    // calls that read them, and every request is logged by its operation name.
    ScriptedRpc rpc;
    std::vector<int32_t> indexList;
    std::shared_ptr<orvex::FetchBudget> budget;
    bool ahead = false;  // cursors from open() fetch ahead over `turns`
    std::shared_ptr<orvex::ReplyInFlight> turns = std::make_shared<orvex::ReplyInFlight>();
};

// The behaviours that must not depend on when the next batch is asked for: each runs with
// every fetch sent when the batch before is used up, and with fetches sent ahead.
class FetchModeTest : public CursorTest, public ::testing::WithParamInterface<bool> {
protected:
    // Reads the mode before each test body runs, so every cursor built by open() uses it.
    void SetUp() override { ahead = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, FetchModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two instantiations readable suffixes instead of 0 and 1.
                             return info.param ? "Ahead" : "OnDemand";
                         });

}  // namespace

// ---- Column description --------------------------------------------------------------

TEST_F(CursorTest, ColumnsWithTimeColumnAndNoServerIndexList) {
    // The cursor closes its query at the latest when it is destroyed, so a reply to that close is
    // queued first.
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({}, false, {"s1", "s2"}, {"INT32", "DOUBLE"});
    EXPECT_EQ(cursor->getColumnNameList(), (std::vector<std::string>{"Time", "s1", "s2"}));
    EXPECT_EQ(cursor->getColumnTypeList(), (std::vector<std::string>{"INT64", "INT32", "DOUBLE"}));
    // An empty list is filled in: -1 for the time column, then 0 and 1 for the value columns in
    // name order.
    EXPECT_EQ(indexList, (std::vector<int32_t>{-1, 0, 1}));  // completed in the caller's list
    // findColumn counts from 1 and gives -1 for a name the result lacks.
    EXPECT_EQ(cursor->findColumn("Time"), 1);
    EXPECT_EQ(cursor->findColumn("s1"), 2);
    EXPECT_EQ(cursor->findColumn("s2"), 3);
    EXPECT_EQ(cursor->findColumn("s3"), -1);
    EXPECT_EQ(cursor->getValueColumnStartIndex(), 1);
    EXPECT_EQ(cursor->getColumnSize(), 3);
    EXPECT_EQ(cursor->getDataType("Time"), TSDataType::TIMESTAMP);
    EXPECT_EQ(cursor->getDataTypeByIndex(3), TSDataType::DOUBLE);
}

// With a server list {1, 0}, s1 reads value column 1 and s2 reads value column 0; only the -1 for
// the time column is put in front.
TEST_F(CursorTest, ServerIndexListIsFollowed) {
    indexList = {1, 0};
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({intBlock({1}, {{intCell(100)}, {intCell(200)}})}, false);
    EXPECT_EQ(indexList, (std::vector<int32_t>{-1, 1, 0}));
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getInt("s1").value(), 200);
    EXPECT_EQ(cursor->getInt("s2").value(), 100);
    // Index 2 is s1, which maps to value column 1 and reads 200.
    EXPECT_EQ(cursor->getIntByIndex(2).value(), 200);
}

TEST_F(CursorTest, WithoutTimeColumn) {
    rpc.replyClose(ScriptedRpc::status(200));
    // The last argument drops the time column from the columns, but the block's own times are
    // still read for the current row.
    auto cursor = open({rows({42})}, false, {"s1", "s2"}, {"INT32", "INT32"}, true);
    EXPECT_EQ(cursor->getColumnNameList(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(indexList, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(cursor->findColumn("s1"), 1);
    EXPECT_EQ(cursor->getValueColumnStartIndex(), 0);
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getCurrentRowTime(), 42);
    EXPECT_EQ(cursor->getIntByIndex(1).value(), 420);
}

TEST_F(CursorTest, ServerIndexListWithoutTimeColumnIsKeptAsSent) {
    indexList = {1, 0};
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({intBlock({1}, {{intCell(100)}, {intCell(200)}})}, false, {"s1", "s2"},
                       {"INT32", "INT32"}, true);
    // With no time column, the list the server sent is kept exactly as it was.
    EXPECT_EQ(indexList, (std::vector<int32_t>{1, 0}));
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getInt("s1").value(), 200);
    // Index 2 is s2, which maps to value column 0 and reads 100.
    EXPECT_EQ(cursor->getIntByIndex(2).value(), 100);
}

// Each case makes the column description inconsistent: too few types, a list of the wrong length,
// or a list entry outside [-1, 65535], checked as small as -2 and as large as INT32_MAX.
TEST_F(CursorTest, InconsistentDescriptionIsRefusedAndTheQueryClosed) {
    const struct {
        std::vector<std::string> types;
        std::vector<int32_t> list;
        const char* message;
    } cases[] = {
        {{"INT32"}, {}, "OrvexRpcDataSet: 1 column type for 2 columns"},
        {{"INT32", "INT32"}, {0}, "OrvexRpcDataSet: column index list has 1 entry for 2 columns"},
        {{"INT32", "INT32"},
         {-2, 0},
         "OrvexRpcDataSet: column index list entry -2 at 0 is outside [-1, 65535]"},
        {{"INT32", "INT32"},
         {0, 65536},
         "OrvexRpcDataSet: column index list entry 65536 at 1 is outside [-1, 65535]"},
        {{"INT32", "INT32"},
         {INT32_MAX, 0},
         "OrvexRpcDataSet: column index list entry 2147483647 at 0 is outside [-1, 65535]"},
    };
    int closes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        indexList = c.list;
        // A refused opening also closes the query on the server, so each case needs its own close
        // reply.
        rpc.replyClose(ScriptedRpc::status(200));
        EXPECT_EQ(orvexMessage([&] { open({}, true, {"s1", "s2"}, c.types); }), c.message);
        // The close count grows by one per case, which shows that each refused opening sent
        // exactly one close.
        EXPECT_EQ(count("closeOperation"), ++closes);
    }
}

// The list may name any value column a block carries; the largest index, 4, means a block must
// have at least five value columns.
TEST_F(CursorTest, IndexListMayNameValueColumnsBeyondTheColumnCount) {
    // Two names read the third and fifth value column of blocks of five.
    indexList = {4, 2};
    rpc.replyClose(ScriptedRpc::status(200));
    const std::string wide =
        intBlock({1}, {{intCell(0)}, {intCell(1)}, {intCell(2)}, {intCell(3)}, {intCell(4)}});
    const std::string narrow = intBlock({2}, {{intCell(0)}, {intCell(1)}, {intCell(2)}});
    auto cursor = open({wide, narrow, wide}, false, {"s1", "s2"}, {"INT32", "DOUBLE"});
    EXPECT_EQ(indexList, (std::vector<int32_t>{-1, 4, 2}));
    EXPECT_EQ(cursor->getDataType("s1"), TSDataType::INT32);
    EXPECT_EQ(cursor->getDataType("s2"), TSDataType::DOUBLE);
    ASSERT_TRUE(cursor->next());
    // s1 maps to value column 4, which holds 4 in the wide block, and index 3 is s2, which maps to
    // column 2 and holds 2.
    EXPECT_EQ(cursor->getInt("s1").value(), 4);
    EXPECT_EQ(cursor->getIntByIndex(3).value(), 2);
    // A block without the fifth value column is still refused when it is reached.
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }),
              "OrvexRpcDataSet: block has 3 value columns, the result needs 5");
    // The refused narrow block is passed over, and the next move lands on the third block, which
    // is wide again.
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getInt("s1").value(), 4);

    // The largest index the bound allows sizes the type table without complaint.
    indexList = {65535, 0};
    rpc.replyClose(ScriptedRpc::status(200));
    // An entry of 65535 passes the range check and opens without error, even with no block to
    // read.
    auto far = open({}, false);
    // Index 2 is s1, whose declared type is INT32.
    EXPECT_EQ(far->getDataTypeByIndex(2), TSDataType::INT32);
}

// ---- Fetching and closing ------------------------------------------------------------

TEST_P(FetchModeTest, FetchesWhileTheServerHasMoreDataThenClosesOnce) {
    // Two replies are scripted: one row with more to come, then two rows and the end. The opening
    // batch already holds rows 1 and 2, and the server reports more.
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({3})}, true));
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({4, 5})}, false));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1}), rows({2})}, true);

    std::vector<int64_t> times;
    while (cursor->next()) {
        times.push_back(cursor->getCurrentRowTime());
        // The fetch size changes after row 3, between the first and the second fetch.
        if (times.size() == 3) cursor->setFetchSize(100);
    }
    EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(cursor->isClosed());
    EXPECT_FALSE(cursor->next());
    cursor.reset();
    EXPECT_EQ(rpc.calls(),
              (std::vector<std::string>{"fetchResultsV2", "fetchResultsV2", "closeOperation"}));

    auto fetches = rpc.fetchRequests();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].sessionId, kSessionId);
    EXPECT_EQ(fetches[0].statement, kSql);
    EXPECT_EQ(fetches[0].fetchSize, kFetchSize);
    EXPECT_EQ(fetches[0].queryId, kQueryId);
    EXPECT_TRUE(fetches[0].isAlign);
    EXPECT_TRUE(fetches[0].__isset.timeout);
    EXPECT_EQ(fetches[0].timeout, kTimeout);
    // Only the query id identifies the query in a fetch; the statement id is left unset.
    EXPECT_FALSE(fetches[0].__isset.statementId);
    // A new size applies to the fetches sent after it: fetching ahead, the second one had
    // been sent with the first batch's rows still unread.
    EXPECT_EQ(fetches[1].fetchSize, ahead ? kFetchSize : 100);

    auto closes = rpc.closeRequests();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].sessionId, kSessionId);
    EXPECT_TRUE(closes[0].__isset.queryId);
    EXPECT_EQ(closes[0].queryId, kQueryId);
    EXPECT_TRUE(closes[0].__isset.statementId);
    EXPECT_EQ(closes[0].statementId, kStatementId);
    // The close names both the query and the statement, and never a prepared statement.
    EXPECT_FALSE(closes[0].__isset.preparedStatementName);
}

TEST_P(FetchModeTest, FetchWithoutResultSetCloses) {
    // The third argument gives a reply with no result set; the cursor takes it as the end and
    // closes, although the reply still claims more data.
    rpc.replyFetch(ScriptedRpc::fetchResp({}, true, false));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    EXPECT_FALSE(cursor->next());
    EXPECT_TRUE(cursor->isClosed());
    // The server still claimed more data: fetching on a closed set is refused.
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }), "This data set is already closed");
    cursor.reset();
    EXPECT_EQ(rpc.calls(), (std::vector<std::string>{"fetchResultsV2", "closeOperation"}));
}

TEST_P(FetchModeTest, EmptyFirstBatchClosesOnTheFirstMove) {
    rpc.replyClose(ScriptedRpc::status(200));
    // An empty opening batch and no more data: the first move finds no row and closes at once.
    auto cursor = open({}, false);
    EXPECT_FALSE(cursor->next());
    EXPECT_EQ(count("closeOperation"), 1);
    EXPECT_FALSE(cursor->next());
    // Neither an explicit close nor destruction sends a second close once the query is closed.
    cursor->close(true);
    cursor.reset();
    EXPECT_EQ(count("closeOperation"), 1);
}

TEST_F(CursorTest, RowsOfTheBatchOutliveTheCallersClose) {
    for (bool moreData : {true, false}) {
        SCOPED_TRACE(moreData);
        // A server and cursor of its own for each round, so each round's log holds only its own
        // calls.
        ScriptedRpc server;
        server.replyClose(ScriptedRpc::status(200));
        std::vector<int32_t> list;
        {
            OrvexRpcDataSet cursor(kSql, {"s1", "s2"}, {"INT32", "INT32"}, {}, false, moreData,
                                   kQueryId, kStatementId, server.client(), kSessionId,
                                   {rows({1, 2}), rows({3})}, kFetchSize, kTimeout, "+00:00",
                                   OrvexRpcDataSet::DEFAULT_TIME_FORMAT, 1000, list);
            ASSERT_TRUE(cursor.next());
            // close(false) closes the query on the server but keeps the rows already received.
            cursor.close(false);
            EXPECT_TRUE(cursor.isClosed());
            ASSERT_TRUE(cursor.next());
            ASSERT_TRUE(cursor.next());
            // Rows 2 and 3, from both opening batches, are still read after the close.
            EXPECT_EQ(cursor.getCurrentRowTime(), 3);
            if (moreData) {
                // With more data reported, going past the last received row would need a fetch,
                // which a closed set refuses.
                EXPECT_EQ(orvexMessage([&] { cursor.next(); }), "This data set is already closed");
            } else {
                EXPECT_FALSE(cursor.next());
            }
        }
        // Across the close, the reads and the destruction, the server saw exactly one close.
        EXPECT_EQ(server.calls(), std::vector<std::string>{"closeOperation"});
    }
}

TEST_F(CursorTest, DestructionClosesAnOpenQuery) {
    rpc.replyClose(ScriptedRpc::status(200));
    {
        auto cursor = open({rows({1, 2})}, true);
        ASSERT_TRUE(cursor->next());
    }
    EXPECT_EQ(rpc.calls(), std::vector<std::string>{"closeOperation"});
}

// Both scripted closes fail with status 500, once for the explicit close and once for the retry
// made when the cursor is destroyed.
TEST_F(CursorTest, FailedCloseLeavesTheSetOpenAndDestructionRetries) {
    rpc.replyClose(ScriptedRpc::status(500, "busy"));
    rpc.replyClose(ScriptedRpc::status(500, "still busy"));
    auto cursor = open({}, true);
    try {
        cursor->close(false);
        FAIL() << "close passed";
    } catch (const ExecutionException& e) {
        // A failing status is raised as an ExecutionException whose text is the code, a colon and
        // the server's message.
        EXPECT_STREQ(e.what(), "500: busy");
    }
    EXPECT_FALSE(cursor->isClosed());
    EXPECT_TRUE(rpc.transport().isOpen());  // a failing status leaves the stream usable
    // Destruction retries the close and does not let a second failure escape.
    EXPECT_NO_THROW(cursor.reset());
    EXPECT_EQ(count("closeOperation"), 2);
}

TEST_F(CursorTest, CloseTransportFailureIsAConnectionFailure) {
    // With no reply queued, the read of the close reply ends early: a transport failure.
    auto cursor = open({}, true);  // no reply scripted: the read ends early
    EXPECT_THROW(cursor->close(false), OrvexConnectionException);
    EXPECT_FALSE(cursor->isClosed());
    // A transport failure leaves the connection's stream in an unknown place, so the transport is
    // closed.
    EXPECT_FALSE(rpc.transport().isOpen());
    EXPECT_NO_THROW(cursor.reset());
}

TEST_F(CursorTest, CloseApplicationErrorIsALibraryFailure) {
    // The first close gets an application exception and the second a normal status.
    rpc.replyException("closeOperation", "internal");
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({}, true);
    try {
        cursor->close(false);
        FAIL() << "close passed";
    } catch (const OrvexConnectionException&) {
        FAIL() << "not a connection failure";
    } catch (const OrvexException& e) {
        // An application exception is a library failure carrying the server's text, not a
        // connection failure.
        EXPECT_STREQ(e.what(), "internal");
    }
    EXPECT_TRUE(rpc.transport().isOpen());
    cursor->close(false);  // the stream is intact: the second attempt reads its own reply
    EXPECT_TRUE(cursor->isClosed());
    EXPECT_EQ(count("closeOperation"), 2);
}

TEST_P(FetchModeTest, FailingFetchChangesNothing) {
    // Three fetch replies in order: a status of 500, an application exception, and then one row
    // with no more data.
    rpc.replyFetch([] {
        auto resp = ScriptedRpc::fetchResp({}, false);
        resp.status = ScriptedRpc::status(500, "no");
        return resp;
    }());
    rpc.replyException("fetchResultsV2", "server said no");
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({2})}, false));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    // A failing status on the fetch is raised as an ExecutionException, and the cursor keeps its
    // state, so the next move fetches again.
    EXPECT_THROW(cursor->next(), ExecutionException);
    try {
        cursor->next();
        FAIL() << "next passed";
    } catch (const OrvexConnectionException&) {
        FAIL() << "not a connection failure";
    } catch (const OrvexException& e) {
        EXPECT_STREQ(e.what(), "server said no");
    }
    // Both replies were read to their end: the stream is intact and the next fetch works.
    EXPECT_TRUE(rpc.transport().isOpen());
    // The third fetch brings row 2, so no row was lost over the two failed attempts.
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getCurrentRowTime(), 2);
    EXPECT_FALSE(cursor->next());
    EXPECT_EQ(count("fetchResultsV2"), 3);
    EXPECT_EQ(count("closeOperation"), 1);
}

TEST_P(FetchModeTest, ReplyCutOffInsideItsFrameClosesTheTransport) {
    const std::string reply =
        ScriptedRpc::frame(ScriptedRpc::fetchReplyBody(ScriptedRpc::fetchResp({rows({2})}, false)));
    // Only half of a well-formed reply frame is sent, so the read stops partway through.
    rpc.replyRaw(reply.substr(0, reply.size() / 2));
    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    EXPECT_THROW(cursor->next(), OrvexConnectionException);
    EXPECT_FALSE(rpc.transport().isOpen());
    // Later calls on the connection fail at once instead of reading a stale frame.
    EXPECT_THROW(cursor->close(false), OrvexConnectionException);
    cursor.reset();
    EXPECT_EQ(rpc.calls(), std::vector<std::string>{"fetchResultsV2"});
}

TEST_P(FetchModeTest, ProtocolFailureInsideAReplyClosesTheTransport) {
    // A reply whose result field is a string of negative length, followed by bytes of the
    // same frame the client never reads; then a well-formed close reply.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    // The reply is built by hand with the same protocol the client uses, so the client reads it up
    // to the bad length.
    auto protocol = orvex::newProtocol(buffer);
    protocol->writeMessageBegin("fetchResultsV2", apache::thrift::protocol::T_REPLY, 0);
    protocol->writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
    // The length of the result string is negative, which makes the protocol layer fail partway
    // through the frame.
    protocol->writeI32(-5);
    // The padding leaves unread bytes in the frame after the failure point.
    std::string body = buffer->getBufferAsString() + std::string(32, '\x0b');
    // The close reply queued after it shows that nothing reads past the bad frame, because the
    // transport is closed first.
    rpc.replyFrame(body);
    rpc.replyClose(ScriptedRpc::status(200));

    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    try {
        cursor->next();
        FAIL() << "next passed";
    } catch (const OrvexConnectionException&) {
        FAIL() << "not a connection failure";
    } catch (const OrvexException&) {
    }
    EXPECT_FALSE(rpc.transport().isOpen());
    EXPECT_THROW(cursor->close(false), OrvexConnectionException);
    // The query was never closed on the server, so the set stays open.
    EXPECT_FALSE(cursor->isClosed());
    cursor.reset();
    EXPECT_EQ(rpc.calls(), std::vector<std::string>{"fetchResultsV2"});
}

namespace {

// An input protocol that runs out of memory as soon as it reads a reply, as a large batch
// may: the request has been sent by then.
class OutOfMemoryOnReply : public apache::thrift::protocol::TProtocolDecorator {
public:
    using TProtocolDecorator::TProtocolDecorator;
    uint32_t readMessageBegin_virt(std::string&, apache::thrift::protocol::TMessageType&,
                                   int32_t&) override {
        // Thrown at the first read of any reply, after the request has already been written to the
        // output protocol.
        throw std::bad_alloc();
    }
};

}  // namespace

TEST_F(CursorTest, OutOfMemoryInsideAReplyClosesTheTransport) {
    // The stub reads through the decorator but shares the scripted client's transport, so the
    // transport's state can be checked afterwards.
    auto stub = std::make_shared<IClientRPCServiceClient>(
        std::make_shared<OutOfMemoryOnReply>(rpc.client()->getInputProtocol()),
        rpc.client()->getOutputProtocol());
    std::vector<int32_t> list;
    auto cursor = std::make_unique<OrvexRpcDataSet>(
        kSql, std::vector<std::string>{"s1", "s2"}, std::vector<std::string>{"INT32", "INT32"},
        std::map<std::string, int32_t>(), false, true, kQueryId, kStatementId, stub, kSessionId,
        std::vector<std::string>{rows({1})}, kFetchSize, kTimeout, "+00:00",
        OrvexRpcDataSet::DEFAULT_TIME_FORMAT, 1000, list);
    ASSERT_TRUE(cursor->next());
    // The bad_alloc reaches the caller unchanged.
    EXPECT_THROW(cursor->next(), std::bad_alloc);
    // The reply that was not read is still on the stream, so the transport is closed instead of
    // being left with a stale frame.
    EXPECT_FALSE(rpc.transport().isOpen());
    EXPECT_THROW(cursor->close(false), OrvexConnectionException);
    cursor.reset();
    EXPECT_EQ(rpc.calls(), std::vector<std::string>{"fetchResultsV2"});
}

// ---- Blocks ----------------------------------------------------------------------------

TEST_P(FetchModeTest, EmptyBlocksArePassedOver) {
    // A block with times and columns but no rows.
    const std::string empty = intBlock({}, {{}, {}});
    // A fetched batch made only of empty blocks yields no row, so the cursor fetches again.
    rpc.replyFetch(ScriptedRpc::fetchResp({empty, empty}, true));  // a batch of nothing
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({3}), empty}, false));
    rpc.replyClose(ScriptedRpc::status(200));
    // Empty blocks before, between and after rows in the opening batch are all skipped.
    auto cursor = open({empty, rows({1, 2}), empty}, true);
    std::vector<int64_t> times;
    while (cursor->next()) times.push_back(cursor->getCurrentRowTime());
    EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3}));
    // After the end no row is current: the last one is not read a second time.
    const std::string ended = "no current row: next() has returned false";
    // After next() has returned false, the getters refuse the time column and value columns alike.
    EXPECT_EQ(orvexMessage([&] { cursor->getLong("Time"); }), ended);
    EXPECT_EQ(orvexMessage([&] { cursor->getInt("s1"); }), ended);
    // With no current row, the row time reads 0.
    EXPECT_EQ(cursor->getCurrentRowTime(), 0);
    EXPECT_FALSE(cursor->next());
}

TEST_P(FetchModeTest, EndlessEmptyFetchesEndInAnError) {
    const std::string empty = intBlock({}, {{}, {}});
    const int32_t limit = OrvexRpcDataSet::kMaxConsecutiveEmptyFetches;
    // Fetching ahead, the request after the last counted one is out when the limit is met.
    const int32_t sent = limit + (ahead ? 1 : 0);
    for (int32_t i = 0; i < sent; ++i) {
        rpc.replyFetch(ScriptedRpc::fetchResp({empty}, true));
    }
    rpc.replyClose(ScriptedRpc::status(200));
    // Every scripted fetch reply is empty and claims more data, so the rows never arrive.
    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }),
              "OrvexRpcDataSet: " + std::to_string(limit) +
                  " fetches in a row brought no rows although the server reported more data");
    EXPECT_EQ(count("fetchResultsV2"), sent);
    // The abandoned query is closed on the server, and the set says so from then on.
    EXPECT_EQ(count("closeOperation"), 1);
    EXPECT_TRUE(cursor->isClosed());
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }), "This data set is already closed");
}

TEST_P(FetchModeTest, RowsBetweenLongRunsOfEmptyFetchesAreNotCutOff) {
    const std::string empty = intBlock({}, {{}, {}});
    const int32_t limit = OrvexRpcDataSet::kMaxConsecutiveEmptyFetches;
    // Two runs, each of limit - 1 empty replies followed by one reply with a row, so no run
    // reaches the limit; the count restarts when rows arrive.
    for (int64_t t = 2; t <= 3; ++t) {
        for (int32_t i = 0; i + 1 < limit; ++i) {
            rpc.replyFetch(ScriptedRpc::fetchResp({empty}, true));
        }
        // The second run's last reply reports no more data, which ends the result after row 3.
        rpc.replyFetch(ScriptedRpc::fetchResp({empty, rows({t})}, t < 3));
    }
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1})}, true);
    std::vector<int64_t> times;
    while (cursor->next()) times.push_back(cursor->getCurrentRowTime());
    EXPECT_EQ(times, (std::vector<int64_t>{1, 2, 3}));
    // Each run costs limit fetches, so 2 * limit in total.
    EXPECT_EQ(count("fetchResultsV2"), 2 * limit);
}

// The row before a refused block is left by the failed move: nothing stays readable until
// the next move succeeds.
TEST_F(CursorTest, BlockWithTooFewValueColumnsIsRefused) {
    rpc.replyClose(ScriptedRpc::status(200));
    // One value column where the result needs two.
    const std::string narrow = intBlock({1}, {{intCell(5)}});
    auto cursor = open({rows({1}), narrow, rows({2})}, false);
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getInt("s2").value(), 10);
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }),
              "OrvexRpcDataSet: block has 1 value column, the result needs 2");
    // The failed move leaves row 1 behind, so reading s2 is refused instead of giving 10.
    EXPECT_EQ(orvexMessage([&] { cursor->getInt("s2"); }),
              "no current row: the last next() failed");
    EXPECT_EQ(cursor->getCurrentRowTime(), 0);
    EXPECT_FALSE(cursor->hasCachedRecord());
    // The refused block is passed over, and the next move reads row 2 of the third block.
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getInt("s2").value(), 20);
}

TEST_F(CursorTest, UndecodableEntryIsSkippedByTheNextMove) {
    rpc.replyClose(ScriptedRpc::status(200));
    // An entry that cannot be deserialized as a block, followed by a good block.
    auto cursor = open({std::string("\xff\xff\xff\xff", 4), rows({7})}, false);
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }),
              "TsBlock::deserialize: negative valueColumnCount");
    // The failed move gets past the bad entry, so the following move reaches the block with time
    // 7.
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getCurrentRowTime(), 7);
}

// ---- Reads of the current row ----------------------------------------------------------

class CursorReadTest : public CursorTest {
protected:
    void SetUp() override {
        rpc.replyClose(ScriptedRpc::status(200));
        // Two rows at times -5 and 1500: the first holds a value in every column, the second only
        // nulls. Ten value columns in the order of the names below.
        const std::string block =
            TsBlockBuilder()
                .times({-5, 1500})
                .column(TSDataType::BOOLEAN, {intCell(1), nullCell()})
                .column(TSDataType::INT32, {intCell(-1), nullCell()})
                .column(TSDataType::INT64, {intCell((int64_t{1} << 32) + 1), nullCell()})
                .column(TSDataType::FLOAT, {realCell(1.5), nullCell()})
                .column(TSDataType::DOUBLE, {realCell(0.1), nullCell()})
                .column(TSDataType::TEXT, {textCell(std::string("a\0b", 3)), nullCell()})
                .column(TSDataType::TIMESTAMP, {intCell(1500), nullCell()})
                .column(TSDataType::DATE, {intCell(20240229), nullCell()})
                .column(TSDataType::INT32, {intCell(3), nullCell()})
                .column(TSDataType::BLOB, {textCell(""), nullCell()})
                .build();
        // Column "u" is declared as VECTOR over an INT32 column, to test a type name that has no
        // code.
        cursor = open({block}, false, {"b", "i", "l", "f", "d", "t", "ts", "dt", "u", "bl"},
                      {"BOOLEAN", "INT32", "INT64", "FLOAT", "DOUBLE", "TEXT", "TIMESTAMP", "DATE",
                       "VECTOR", "BLOB"});
    }

    std::unique_ptr<OrvexRpcDataSet> cursor;
};

TEST_F(CursorReadTest, NothingIsReadableBeforeTheFirstRow) {
    const std::string first =
        "no record remains: call next() first; the getters read the row it moves to";
    // Before the first move there is no row, even for the check whether a value column is null.
    EXPECT_EQ(orvexMessage([&] { cursor->getInt("i"); }), first);
    EXPECT_EQ(orvexMessage([&] { cursor->getString("Time"); }), first);
    EXPECT_EQ(orvexMessage([&] { cursor->isNullByColumnName("i"); }), first);
    // The time column is never null, so asking about it needs no row.
    EXPECT_FALSE(cursor->isNullByColumnName("Time"));
}

TEST_F(CursorReadTest, TypedReadsAndConversions) {
    ASSERT_TRUE(cursor->next());
    EXPECT_TRUE(cursor->getBoolean("b").value());
    EXPECT_EQ(cursor->getInt("i").value(), -1);
    // INT32 to long is widened, keeping the sign of -1.
    EXPECT_EQ(cursor->getLong("i").value(), -1);  // sign-extended
    // 2^32 + 1 read as an int keeps its low 32 bits, which are 1.
    EXPECT_EQ(cursor->getInt("l").value(), 1);    // low 32 bits
    EXPECT_EQ(cursor->getLong("l").value(), (int64_t{1} << 32) + 1);
    EXPECT_EQ(cursor->getTimestamp("ts").value(), 1500);
    EXPECT_EQ(cursor->getFloat("f").value(), 1.5f);
    EXPECT_EQ(cursor->getDouble("f").value(), 1.5);
    EXPECT_EQ(cursor->getDouble("d").value(), 0.1);
    // TEXT keeps an embedded zero byte, so all three bytes come back.
    EXPECT_EQ(cursor->getBinary("t")->getStringValue(), std::string("a\0b", 3));
    EXPECT_EQ(cursor->getBinary("bl")->getStringValue(), "");
    Optional<OrvexDate> date = cursor->getDate("dt");
    ASSERT_TRUE(date.is_initialized());
    EXPECT_EQ(date.value().year(), 2024);
    EXPECT_EQ(date.value().day(), 29);
    EXPECT_FALSE(cursor->isLastReadWasNull());
    EXPECT_EQ(orvexMessage([&] { cursor->getFloat("l"); }),
              "Unsupported operation: getFloat on column \"l\" of type INT64");
    EXPECT_EQ(orvexMessage([&] { cursor->getBoolean("i"); }),
              "Unsupported operation: getBoolean on column \"i\" of type INT32");
}

// The text of each column in the first row: numbers in decimal, floats with six decimals, text as
// stored.
TEST_F(CursorReadTest, TextForms) {
    ASSERT_TRUE(cursor->next());
    const std::pair<const char*, std::string> cases[] = {
        {"Time", "-5"},
        {"b", "1"},
        {"i", "-1"},
        {"l", "4294967297"},
        {"f", "1.500000"},
        {"d", "0.100000"},
        {"t", std::string("a\0b", 3)},
        {"bl", ""},
        {"ts", "1970-01-01T00:00:01.500+00:00"},  // the instant, not 1500 seconds
        {"dt", "2024-02-29"},
        {"u", ""},  // a type name without a code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Optional<std::string> text = cursor->getString(c.first);
        ASSERT_TRUE(text.is_initialized());
        EXPECT_EQ(text.value(), c.second);
    }
    // The VECTOR name maps to UNKNOWN, which is why its text above is empty.
    EXPECT_EQ(cursor->getDataType("u"), TSDataType::UNKNOWN);
    // Index 1 is the time column, and index 2 is the first value column, b.
    EXPECT_EQ(cursor->getStringByIndex(1).value(), "-5");
    EXPECT_EQ(cursor->getStringByIndex(2).value(), "1");
}

TEST_F(CursorReadTest, TimeColumnRules) {
    ASSERT_TRUE(cursor->next());
    // A read of a non-null value clears the flag that records whether the last read was null.
    cursor->getInt("i");
    EXPECT_FALSE(cursor->isLastReadWasNull());
    // getLong on "Time" returns the row's time rather than a value column.
    EXPECT_EQ(cursor->getLong("Time").value(), -5);
    EXPECT_FALSE(cursor->isNullByColumnName("Time"));
    EXPECT_FALSE(cursor->isNullByIndex(1));
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { cursor->getInt("Time"); }, "Cannot read int32 from time column"},
        {[&] { cursor->getDate("Time"); }, "Cannot read int32 from time column"},
        {[&] { cursor->getBoolean("Time"); }, "Cannot read boolean from time column"},
        {[&] { cursor->getFloat("Time"); }, "Cannot read float from time column"},
        {[&] { cursor->getDouble("Time"); }, "Cannot read double from time column"},
        {[&] { cursor->getBinary("Time"); }, "Cannot read binary from time column"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvexMessage(c.first), c.second);
    }
}

TEST_F(CursorReadTest, NullCells) {
    ASSERT_TRUE(cursor->next());
    // The second move lands on the row of nulls.
    ASSERT_TRUE(cursor->next());
    EXPECT_TRUE(cursor->isNullByColumnName("i"));
    // Index 3 is "i": Time is 1, b is 2, i is 3.
    EXPECT_TRUE(cursor->isNullByIndex(3));
    const std::function<bool()> reads[] = {
        [&] { return cursor->getBoolean("b").is_initialized(); },
        [&] { return cursor->getInt("i").is_initialized(); },
        [&] { return cursor->getLong("l").is_initialized(); },
        [&] { return cursor->getFloat("f").is_initialized(); },
        [&] { return cursor->getDouble("d").is_initialized(); },
        [&] { return cursor->getBinary("t") != nullptr; },
        [&] { return cursor->getString("ts").is_initialized(); },
        [&] { return cursor->getDate("dt").is_initialized(); },
    };
    for (const auto& read : reads) {
        // A read of the time column clears the null flag before each read, so each check below
        // sees only that read's effect.
        cursor->getLong("Time");
        EXPECT_FALSE(cursor->isLastReadWasNull());
        EXPECT_FALSE(read());
        EXPECT_TRUE(cursor->isLastReadWasNull());
    }
    // The time column's text leaves the flag as it was.
    cursor->getString("Time");
    EXPECT_TRUE(cursor->isLastReadWasNull());
}

TEST_F(CursorReadTest, LookupFailures) {
    ASSERT_TRUE(cursor->next());
    // An unknown name is told with the columns the result has and the hint on full paths.
    for (const std::string& text : {orvexMessage([&] { cursor->getInt("zz"); }),
                                    orvexMessage([&] { cursor->getDataType("zz"); })}) {
        EXPECT_EQ(0u, text.rfind("unknown column name: zz (this result's columns are Time, ", 0))
            << text;
        EXPECT_NE(std::string::npos, text.find(", bl)")) << text;
        EXPECT_NE(std::string::npos, text.find("full path, like root.sg.d1.s1")) << text;
    }
    // Only the index as the caller gave it is named, never its zero-based form (11 for 12,
    // -1 for 0).
    const std::vector<std::pair<int32_t, std::string>> badIndexes = {
        {12, "column index 12 was given, but getters by index count the columns from 1 to 11"},
        {0, "column index 0 was given, but getters by index count the columns from 1 to 11"},
        {INT32_MIN,
         "column index -2147483648 was given, but getters by index count the columns from 1 "
         "to 11"},
    };
    for (const auto& [index, message] : badIndexes) {
        SCOPED_TRACE(index);
        try {
            cursor->getStringByIndex(index);
            FAIL() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // isNullByIndex and getDataTypeByIndex use the same bounds and throw std::out_of_range too.
    EXPECT_THROW(cursor->isNullByIndex(12), std::out_of_range);
    EXPECT_THROW(cursor->getDataTypeByIndex(0), std::out_of_range);
    EXPECT_EQ(cursor->findColumnNameByIndex(11), "bl");
    // findColumnNameByIndex checks the index with its own messages: 0 is refused as below the
    // start, and 12 against a zero-based range of 0 to 10.
    EXPECT_EQ(orvexMessage([&] { cursor->findColumnNameByIndex(0); }),
              "column index should start from 1");
    EXPECT_EQ(orvexMessage([&] { cursor->findColumnNameByIndex(12); }),
              "Column index 12 is out of range. Valid range is 0 to 10");
    // Direct reads by TsBlock column index stay inside the block.
    EXPECT_EQ(orvexMessage([&] { cursor->getIntByTsBlockColumnIndex(99); }),
              "TsBlock column index 99 is beyond the block's 10 value columns");
    // The current block has two rows, so row index 2 is outside it.
    EXPECT_EQ(orvexMessage([&] { cursor->isNull(0, 2); }),
              "row index 2 is outside the current block");
}

TEST_F(CursorTest, NoColumnsAtAll) {
    rpc.replyClose(ScriptedRpc::status(200));
    // No names, no types and no time column, so the result has no columns at all.
    auto cursor = open({}, false, {}, {}, true);
    EXPECT_EQ(orvexMessage([&] { cursor->findColumnNameByIndex(1); }),
              "Column index 1 is out of range. Valid range is 0 to 18446744073709551615");
}

TEST_F(CursorTest, RepeatedNamesUseTheirFirstOccurrence) {
    // Both names "a" map to value columns 0 and 1 in order.
    indexList = {0, 1};
    rpc.replyClose(ScriptedRpc::status(200));
    const std::string block = TsBlockBuilder()
                                  .times({1})
                                  .column(TSDataType::INT32, {intCell(11)})
                                  .column(TSDataType::INT64, {intCell(22)})
                                  .build();
    auto cursor = open({block}, false, {"a", "a"}, {"INT32", "INT64"});
    ASSERT_TRUE(cursor->next());
    // By name, the first "a" wins: column 2, which reads 11 from value column 0.
    EXPECT_EQ(cursor->findColumn("a"), 2);
    EXPECT_EQ(cursor->getInt("a").value(), 11);
    // By index, the second "a" is still reachable: index 3 reads 22 from value column 1.
    EXPECT_EQ(cursor->getIntByIndex(3).value(), 22);
    EXPECT_EQ(cursor->getDataTypeByIndex(2), TSDataType::INT32);
    EXPECT_EQ(cursor->getDataTypeByIndex(3), TSDataType::INT64);
}

TEST_F(CursorTest, ValueColumnNamedTime) {
    rpc.replyClose(ScriptedRpc::status(200));
    // A value column named "Time", beside the time column the cursor adds.
    auto cursor = open({intBlock({8}, {{intCell(5)}, {intCell(6)}})}, false, {"Time", "s1"},
                       {"INT32", "INT32"});
    ASSERT_TRUE(cursor->next());
    // By name, "Time" always means the time column, which gives the row time 8 and the TIMESTAMP
    // type.
    EXPECT_EQ(cursor->getLong("Time").value(), 8);   // by name: the time column
    EXPECT_EQ(cursor->getIntByIndex(2).value(), 5);  // by index: its own value column
    EXPECT_EQ(cursor->getDataType("Time"), TSDataType::TIMESTAMP);
}

TEST(TimestampTextTest, InstantWithTheFactorsFraction) {
    // This suite sets UTC for itself, since CursorTest's setup does not run for it.
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        int64_t value;
        int32_t factor;
        const char* text;
    } cases[] = {
        {1500, 1000, "1970-01-01T00:00:01.500+00:00"},
        {-1, 1000, "1969-12-31T23:59:59.999+00:00"},
        {1700000000123456, 1000000, "2023-11-14T22:13:20.123456+00:00"},
        {1700000000000000007, 1000000000, "2023-11-14T22:13:20.000000007+00:00"},
        {86400, 1, "1970-01-02T00:00:00+00:00"},
        {42, 0, "42"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvex::formatTimestampText(c.value, c.factor, "+00:00"), c.text);
    }
    setenv("TZ", "TST-2", 1);  // POSIX form: two hours east of UTC, no zone files needed
    tzset();
    // An empty zone string makes the process's zone apply, here two hours ahead of UTC.
    EXPECT_EQ(orvex::formatTimestampText(0, 1000, ""), "1970-01-01T02:00:00.000+02:00");
    // Restores UTC so that later tests in the same process see the zone they expect.
    setenv("TZ", "UTC", 1);
    tzset();
}

// ---- Blocks read in place from their reply frames ---------------------------------------

namespace {

// Rows [first, first + count): INT64 value t * 3, TEXT "v<t>" or null every seventh row.
// A thousand rows make a block far larger than a frame read with one receive.
std::string mixedBlock(int64_t first, int count) {
    std::vector<int64_t> times;
    std::vector<Cell> longs;
    std::vector<Cell> texts;
    for (int64_t t = first; t < first + count; ++t) {
        times.push_back(t);
        longs.push_back(intCell(t * 3));
        // Rows whose time is a multiple of seven get a null text, starting with row 0.
        texts.push_back(t % 7 == 0 ? nullCell() : textCell("v" + std::to_string(t)));
    }
    return TsBlockBuilder()
        .times(std::move(times))
        .column(TSDataType::INT64, std::move(longs))
        .column(TSDataType::TEXT, std::move(texts))
        .build();
}

}  // namespace

// The first batch and two fetched ones, two blocks each, as large frames: every row reads
// back exactly, and a cell taken from the last row of a batch stays intact after the next
// batch has been read into the transport.
TEST_F(CursorTest, BlocksLeftInLargeReplyFramesReadTheSameRows) {
    // Three batches of two blocks each, 6000 rows in all, with times running 0 to 5999 without a
    // gap.
    constexpr int kRows = 1000;
    rpc.replyFetch(
        ScriptedRpc::fetchResp({mixedBlock(2 * kRows, kRows), mixedBlock(3 * kRows, kRows)}, true));
    rpc.replyFetch(ScriptedRpc::fetchResp(
        {mixedBlock(4 * kRows, kRows), mixedBlock(5 * kRows, kRows)}, false));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor =
        open({mixedBlock(0, kRows), mixedBlock(kRows, kRows)}, true, {"l", "t"}, {"INT64", "TEXT"});

    std::shared_ptr<Binary> lastOfBatch;
    int64_t expected = 0;
    while (cursor->next()) {
        ASSERT_EQ(cursor->getCurrentRowTime(), expected);
        ASSERT_EQ(cursor->getLongByIndex(2).value(), expected * 3);
        std::shared_ptr<Binary> text = cursor->getBinaryByIndex(3);
        if (expected % 7 == 0) {
            // A null TEXT cell reads as a null pointer and sets the null flag.
            ASSERT_EQ(text, nullptr);
            ASSERT_TRUE(cursor->isLastReadWasNull());
        } else {
            ASSERT_NE(text, nullptr);
            ASSERT_EQ(text->getStringValue(), "v" + std::to_string(expected));
        }
        // Rows 1999 and 3999 are the last rows of the first and second batch; neither is a
        // multiple of seven, so their text is not null.
        if (expected == 2 * kRows - 1 || expected == 4 * kRows - 1) {
            lastOfBatch = text;
        }
        // Rows 2000 and 4000 are the first of the next batch, read after its reply frame arrived,
        // and the held cell must still read its own value.
        if ((expected == 2 * kRows || expected == 4 * kRows) && lastOfBatch != nullptr) {
            EXPECT_EQ(lastOfBatch->getStringValue(), "v" + std::to_string(expected - 1));
        }
        ++expected;
    }
    EXPECT_EQ(expected, 6 * kRows);
    // On demand, one fetch after each used-up batch: two fetches, and then the end.
    EXPECT_EQ(count("fetchResultsV2"), 2);
    EXPECT_TRUE(cursor->isClosed());
}

// ---- Fetching ahead --------------------------------------------------------------------

TEST_P(FetchModeTest, FetchBudgetEndsTheResultAlike) {
    // A budget of one fetch for the whole result.
    budget = std::make_shared<orvex::FetchBudget>();
    budget->left = 1;
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({2})}, true));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1})}, true);
    std::vector<int64_t> times;
    while (cursor->next()) times.push_back(cursor->getCurrentRowTime());
    // The one allowed fetch brings row 2; after it the result ends although the server reported
    // more data.
    EXPECT_EQ(times, (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(budget->reached);
    // No second fetch is sent, even when fetching ahead, and the ended query is closed.
    EXPECT_EQ(rpc.calls(), (std::vector<std::string>{"fetchResultsV2", "closeOperation"}));
}

// A caller's close while the next batch is on its way: the reply is read and dropped, the
// query closed once, the budget given back; the rows of the current batch stay readable and
// the result ends as a closed one.
TEST_F(CursorTest, CloseWithAFetchInFlightReadsItAndClosesOnce) {
    ahead = true;
    budget = std::make_shared<orvex::FetchBudget>();
    budget->left = 5;
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({3})}, true));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1, 2})}, true);
    // Fetching ahead, the first fetch is sent at the opening, which also takes one fetch from the
    // budget.
    EXPECT_TRUE(turns->awaiting());  // asked for at the opening
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(budget->left, 4);
    // Closing while that fetch is out reads its reply first, then sends the close.
    cursor->close(false);
    EXPECT_FALSE(turns->awaiting());
    EXPECT_TRUE(cursor->isClosed());
    // The dropped fetch is given back, so the budget is again 5.
    EXPECT_EQ(budget->left, 5);
    // Row 2 is still in the current batch and readable after the close; the dropped batch with row
    // 3 is never shown.
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getCurrentRowTime(), 2);
    EXPECT_EQ(orvexMessage([&] { cursor->next(); }), "This data set is already closed");
    cursor.reset();
    EXPECT_EQ(rpc.calls(), (std::vector<std::string>{"fetchResultsV2", "closeOperation"}));
    // The fetch reply was read whole before the close, so the stream stays usable.
    EXPECT_TRUE(rpc.transport().isOpen());
}

TEST_F(CursorTest, DestructionWithAFetchInFlightReadsItAndClosesOnce) {
    ahead = true;
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({3})}, true));
    rpc.replyClose(ScriptedRpc::status(200));
    {
        auto cursor = open({rows({1, 2})}, true);
        ASSERT_TRUE(cursor->next());
    }
    // Destruction does the same as close: it reads the fetch in flight, then sends a single close.
    EXPECT_EQ(rpc.calls(), (std::vector<std::string>{"fetchResultsV2", "closeOperation"}));
    EXPECT_TRUE(rpc.transport().isOpen());  // both replies were read whole
}

// The server delivered the batch fetched ahead: a close that fails leaves the set open with
// that batch, so no row is lost.
TEST_F(CursorTest, FailedCloseKeepsTheBatchFetchedAhead) {
    ahead = true;
    // The batch fetched ahead holds row 2 and ends the result.
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({2})}, false));
    rpc.replyClose(ScriptedRpc::status(500, "busy"));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    // The first close fails with status 500, after the fetch in flight was read.
    EXPECT_THROW(cursor->close(false), ExecutionException);
    EXPECT_FALSE(cursor->isClosed());
    // The batch read during the failed close is kept, so row 2 is still delivered.
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getCurrentRowTime(), 2);
    EXPECT_FALSE(cursor->next());
    // Reaching the end then closes the query with the second scripted reply.
    EXPECT_TRUE(cursor->isClosed());
    EXPECT_EQ(rpc.calls(),
              (std::vector<std::string>{"fetchResultsV2", "closeOperation", "closeOperation"}));
}

// Rows were delivered: a failing close at the end of the result is logged, not raised, and
// the set stays open for a later close.
TEST_P(FetchModeTest, FailedCloseAfterTheLastRowIsNotRaised) {
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({2})}, false));
    rpc.replyClose(ScriptedRpc::status(500, "busy"));
    rpc.replyClose(ScriptedRpc::status(200));
    auto cursor = open({rows({1})}, true);
    ASSERT_TRUE(cursor->next());
    ASSERT_TRUE(cursor->next());
    // Reaching the end tries a close, which fails; the failure is not raised because rows were
    // delivered.
    EXPECT_FALSE(cursor->next());
    EXPECT_FALSE(cursor->isClosed());
    // A later explicit close uses the second reply and succeeds.
    cursor->close(false);
    EXPECT_TRUE(cursor->isClosed());
    EXPECT_EQ(count("closeOperation"), 2);
}

// Two sets on one stream, moved in turn: each send is preceded by reading the reply in flight,
// so the replies arrive in the order of the requests and each reaches the set that asked.
TEST_F(CursorTest, SetsSharingAStreamEachReadTheirOwnReplies) {
    // Both cursors use the same client and the same turns, so they share one stream and take turns
    // on it.
    auto openQuery = [&](int64_t queryId, int64_t firstTime) {
        std::vector<int32_t> list;
        auto cursor = std::make_unique<OrvexRpcDataSet>(
            kSql, std::vector<std::string>{"s1", "s2"}, std::vector<std::string>{"INT32", "INT32"},
            std::map<std::string, int32_t>(), false, true, queryId, kStatementId, rpc.client(),
            kSessionId, std::vector<std::string>{rows({firstTime})}, kFetchSize, kTimeout, "+00:00",
            OrvexRpcDataSet::DEFAULT_TIME_FORMAT, 1000, list);
        // Each cursor sends its first fetch here, as soon as it is opened.
        cursor->fetchAheadOn(turns);
        return cursor;
    };
    // The replies are queued in the order the requests go out: a's first fetch, b's first fetch,
    // then a's second and b's second.
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({2})}, true));     // a, asked at its opening
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({200})}, true));   // b, asked at its opening
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({3})}, false));    // a, asked with its batch 2
    rpc.replyFetch(ScriptedRpc::fetchResp({rows({300})}, false));  // b, asked with its batch 2
    rpc.replyClose(ScriptedRpc::status(200));
    rpc.replyClose(ScriptedRpc::status(200));
    auto a = openQuery(1, 1);
    auto b = openQuery(2, 100);
    std::vector<int64_t> seenA, seenB;
    bool moreA = true, moreB = true;
    while (moreA || moreB) {
        // The moves alternate between a and b, so each send must first read the reply already in
        // flight for the other cursor.
        if (moreA && (moreA = a->next())) seenA.push_back(a->getInt("s1").value());
        if (moreB && (moreB = b->next())) seenB.push_back(b->getInt("s1").value());
    }
    // s1 holds ten times the row time, so a's rows 1, 2, 3 read 10, 20, 30 and b's rows 100, 200,
    // 300 read 1000, 2000, 3000.
    EXPECT_EQ(seenA, (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(seenB, (std::vector<int64_t>{1000, 2000, 3000}));
    std::vector<int64_t> askedFor;
    for (const auto& fetch : rpc.fetchRequests()) askedFor.push_back(fetch.queryId);
    EXPECT_EQ(askedFor, (std::vector<int64_t>{1, 2, 1, 2}));
    std::vector<int64_t> closed;
    for (const auto& close : rpc.closeRequests()) closed.push_back(close.queryId);
    // a reaches its end first in the alternation, so its query is closed before b's.
    EXPECT_EQ(closed, (std::vector<int64_t>{1, 2}));
}
