// Session test inserts over the test cluster: the operation and session id each one sends,
// the shape of what is sent, and how failures reach the caller.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "Session.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "connection/SessionConnection.h"
#include "session/SessionCallLog.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::test::InstantRetries;
using orvex::test::makeSession;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;

namespace {

const char kNotOpen[] = "Session is not open, please invoke Session.open() first";
const char kSizeMismatch[] =
    "deviceIds, times, measurementsList and valuesList's size should be equal";

// Runs f with logging at debug level and returns what it printed to standard output, so tests can
// search for the log lines a failing call writes.
std::string stdoutOf(const std::function<void()>& f) {
    return orvex::test::stdoutOf(LEVEL_DEBUG, f);
}

// Each test starts with a session opened against node 0 of the cluster. TearDown closes and drops
// that session before the cluster fixture tears down, so the close still reaches a running
// cluster.
class SessionTestInsertTest : public ClusterFixture {
protected:
    void SetUp() override {
        ClusterFixture::SetUp();
        session_ = openSession({cluster().url(0)});
    }
    void TearDown() override {
        if (session_) session_->close();
        session_.reset();
        ClusterFixture::TearDown();
    }

    // Reads the session id from the session's default connection. The first test compares this
    // value with the id carried by each test request.
    int64_t sessionId() { return routesOf(*session_).defaultSessionConnection->getSessionId(); }

    // Every request of the cluster, by operation name, in order.
    std::vector<std::string> ops() {
        // Only operations whose names start with "test" or "insert" are kept. rfind(prefix, 0) ==
        // 0 is a prefix check, so any other requests the cluster records are left out.
        std::vector<std::string> out;
        for (const auto& r : cluster().requests()) {
            if (r.op.rfind("test", 0) == 0 || r.op.rfind("insert", 0) == 0) out.push_back(r.op);
        }
        return out;
    }

    // Calls each of the three test inserts once.
    void runAll(Session& session) {
        // One INT32 column with room for two rows, but only row 0 is filled, with the value 7.
        Tablet tablet("root.sg.d", {{"s", TSDataType::INT32}}, 2);
        tablet.addTimestamp(0, 1);
        tablet.addValue(0, 0, int32_t{7});
        session.testInsertRecord("root.sg.d", 1, {"s"}, {"1"});
        session.testInsertRecords({"root.sg.d"}, {1}, {{"s"}}, {{"1"}});
        session.testInsertTablet(tablet);
    }

    std::unique_ptr<Session> session_;
};

// The three requests must appear once each, in call order, and each must carry the live, nonzero
// session id. The record and records requests leave isAligned unset, and the store ends with no
// points for the measured series.
TEST_F(SessionTestInsertTest, EachSendsItsTestOperationWithTheSessionId) {
    runAll(*session_);
    EXPECT_EQ(ops(), (std::vector<std::string>{"testInsertStringRecord", "testInsertStringRecords",
                                               "testInsertTablet"}));
    for (const auto& r : cluster().requests()) {
        if (r.op.rfind("test", 0) == 0) {
            EXPECT_EQ(r.sessionId, sessionId()) << r.op;
        }
    }
    EXPECT_NE(sessionId(), 0);

    const auto recordCalls = cluster().requests("testInsertStringRecord");
    const auto* record = recordCalls.at(0).as<TSInsertStringRecordReq>();
    EXPECT_EQ(record->prefixPath, "root.sg.d");
    EXPECT_EQ(record->timestamp, 1);
    EXPECT_FALSE(record->__isset.isAligned);

    const auto recordsCalls = cluster().requests("testInsertStringRecords");
    const auto* records = recordsCalls.at(0).as<TSInsertStringRecordsReq>();
    EXPECT_EQ(records->prefixPaths, std::vector<std::string>{"root.sg.d"});
    EXPECT_EQ(records->valuesList, (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_FALSE(records->__isset.isAligned);
    // Nothing was stored.
    EXPECT_EQ(cluster().store().pointCount("root.sg.d.s"), 0u);
}

// Every test insert is repeated when a status asks for it, the records' one included.
TEST_F(SessionTestInsertTest, AStatusAskingForARetryIsRepeated) {
    InstantRetries instant;
    for (const char* op :
         {"testInsertStringRecord", "testInsertStringRecords", "testInsertTablet"}) {
        // Node 0 answers each operation with status 500 and the retry flag set. The expected list
        // shows each operation exactly twice, so the scripted status answers one call and the
        // repeat goes through.
        cluster().script(0, op, Scripted::withStatus(500, "busy", /*needRetry=*/true));
    }
    runAll(*session_);
    EXPECT_EQ(ops(), (std::vector<std::string>{"testInsertStringRecord", "testInsertStringRecord",
                                               "testInsertStringRecords", "testInsertStringRecords",
                                               "testInsertTablet", "testInsertTablet"}));
}

TEST_F(SessionTestInsertTest, TabletRowsAreSentAsAddedWithAllNullColumnsKept) {
    // The tablet has three rows with timestamps out of order (30, 10, 20). Column "a" holds 0, 1
    // and 2, and every row of column "empty" is marked in its bitmap, so that column carries no
    // value at all.
    Tablet tablet("root.sg.d", {{"a", TSDataType::INT64}, {"empty", TSDataType::DOUBLE}}, 3);
    const int64_t times[] = {30, 10, 20};
    for (int r = 0; r < 3; ++r) {
        tablet.addTimestamp(r, times[r]);
        tablet.addValue(0, r, int64_t{r});
        tablet.bitMaps[1].mark(r);
    }
    // Both expected encodings are built from the tablet as filled, before the send. Matching them
    // proves the request carries the rows unsorted and still includes the all-null column.
    const std::string expectedTimes = SessionUtils::getTime(tablet);
    const std::string expectedValues = SessionUtils::getValue(tablet);
    session_->testInsertTablet(tablet);

    const auto calls = cluster().requests("testInsertTablet");
    const auto* sent = calls.at(0).as<TSInsertTabletReq>();
    EXPECT_EQ(sent->prefixPath, "root.sg.d");
    EXPECT_EQ(sent->measurements, (std::vector<std::string>{"a", "empty"}));
    EXPECT_EQ(sent->types, (std::vector<int32_t>{TSDataType::INT64, TSDataType::DOUBLE}));
    EXPECT_EQ(sent->size, 3);
    EXPECT_EQ(sent->timestamps, expectedTimes);
    EXPECT_EQ(sent->values, expectedValues);
    // The optional fields isAligned, writeToTable and columnCategories must stay unset on a plain
    // test tablet insert.
    EXPECT_FALSE(sent->__isset.isAligned);
    EXPECT_FALSE(sent->__isset.writeToTable);
    EXPECT_FALSE(sent->__isset.columnCategories);
    // The caller's tablet keeps its order.
    EXPECT_EQ(tablet.timestamps[0], 30);
}

// A row count beyond 32 bits cannot travel; it is refused before any row is read.
TEST_F(SessionTestInsertTest, TabletOfMoreRowsThanARequestHoldsIsRefused) {
    Tablet tablet("root.sg.d", {{"a", TSDataType::INT64}}, 1);
    // The tablet only has room for one row, but its count becomes 2147483648, one past INT32_MAX.
    // The exception must therefore come from the count check alone, before any row data is
    // touched.
    tablet.rowSize = static_cast<size_t>(INT32_MAX) + 1;
    EXPECT_THROW(session_->testInsertTablet(tablet), OrvexException);
    // The count is set back to 0 once the check is done, so the tablet no longer claims 2147483648
    // rows for the rest of its life.
    tablet.rowSize = 0;
    EXPECT_TRUE(ops().empty());
}

TEST_F(SessionTestInsertTest, UnequalRecordListsRaiseAPlainExceptionBeforeSending) {
    // The three cases are three devices against two timestamps, an empty measurements list, and an
    // empty values list. Each case has exactly one list out of step with the others.
    struct Case {
        std::vector<std::string> devices;
        std::vector<int64_t> times;
        std::vector<std::vector<std::string>> measurements;
        std::vector<std::vector<std::string>> values;
    } cases[] = {
        {{"a", "b", "c"}, {1, 2}, {{"s"}, {"s"}, {"s"}}, {{"1"}, {"1"}, {"1"}}},
        {{"a"}, {1}, {}, {{"1"}}},
        {{"a"}, {1}, {{"s"}}, {}},
    };
    for (const Case& c : cases) {
        // OrvexException is caught ahead of std::exception, so a library exception counts as a
        // failure instead of being taken by the general handler. Only the plain size-mismatch
        // message passes.
        try {
            session_->testInsertRecords(c.devices, c.times, c.measurements, c.values);
            ADD_FAILURE() << "no exception";
        } catch (const OrvexException&) {
            ADD_FAILURE() << "a library exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), kSizeMismatch);
        }
    }
    // None of the mismatched calls may reach the cluster.
    EXPECT_TRUE(ops().empty());
}

TEST_F(SessionTestInsertTest, FailuresAreTranslatedAfterADebugLine) {
    // A failing status keeps its class; a closed session raises the connection exception.
    for (const char* op :
         {"testInsertStringRecord", "testInsertStringRecords", "testInsertTablet"}) {
        // The failing status 507 is sent without the retry flag, so each call makes one attempt
        // and then raises.
        cluster().script(0, op, Scripted::withStatus(507, "wrong type"));
    }
    std::string out = stdoutOf([&] {
        EXPECT_THROW(session_->testInsertRecord("root.sg.d", 1, {"s"}, {"1"}), ExecutionException);
        EXPECT_THROW(session_->testInsertRecords({"root.sg.d"}, {1}, {{"s"}}, {{"1"}}),
                     ExecutionException);
        Tablet tablet("root.sg.d", {{"s", TSDataType::INT32}}, 1);
        tablet.addTimestamp(0, 1);
        tablet.addValue(0, 0, int32_t{1});
        try {
            session_->testInsertTablet(tablet);
            ADD_FAILURE() << "no exception";
        } catch (const ExecutionException& e) {
            // The exception text is the code and message joined as "507: wrong type", and the
            // status code itself is kept on the exception.
            EXPECT_STREQ(e.what(), "507: wrong type");
            EXPECT_EQ(e.status.code, 507);
        }
    });
    // The debug lines name the Session method in parentheses, such as testInsertRecord, not the
    // wire operation testInsertStringRecord, and then give the translated status text.
    for (const char* name : {"testInsertRecord", "testInsertRecords", "testInsertTablet"}) {
        EXPECT_NE(out.find(std::string("(") + name + ") - 507: wrong type"), std::string::npos)
            << name << "\n"
            << out;
    }

    // A call that fails instead of answering is reported as a connection failure with its
    // text, as the connection's own loops report it.
    cluster().script(0, "testInsertStringRecords", Scripted::exception("server broke"));
    // This answer is scripted as a raised failure with the text "server broke" instead of a
    // status. It must come back as a connection exception whose message keeps that text.
    try {
        session_->testInsertRecords({"root.sg.d"}, {1}, {{"s"}}, {{"1"}});
        FAIL() << "no exception";
    } catch (const OrvexConnectionException& e) {
        EXPECT_NE(std::string(e.what()).find("server broke"), std::string::npos) << e.what();
    }

    // This session is made but never opened. It uses the same node address as the fixture's
    // session.
    auto closed = makeSession({cluster().url(0)});
    out = stdoutOf([&] {
        // The single-record insert on the unopened session must fail with exactly the not-open
        // message. The other two only need to raise the connection exception.
        EXPECT_EQ(orvexMessage([&] { closed->testInsertRecord("d", 1, {"s"}, {"1"}); }), kNotOpen);
        EXPECT_THROW(closed->testInsertRecords({"d"}, {1}, {{"s"}}, {{"1"}}),
                     OrvexConnectionException);
        Tablet tablet("d", {{"s", TSDataType::INT32}}, 1);
        EXPECT_THROW(closed->testInsertTablet(tablet), OrvexConnectionException);
    });
    // The not-open failure is also logged, so the captured output must hold a debug line and the
    // not-open message.
    EXPECT_NE(out.find(std::string("[DEBUG] ")), std::string::npos) << out;
    EXPECT_NE(out.find(kNotOpen), std::string::npos) << out;

    // A transport failure is a connection failure.
    cluster().script(0, "testInsertStringRecord", Scripted::drop());
    // Node 0 drops the connection for this call, which must also surface as a connection
    // exception.
    EXPECT_THROW(session_->testInsertRecord("root.sg.d", 1, {"s"}, {"1"}),
                 OrvexConnectionException);
}

}  // namespace
