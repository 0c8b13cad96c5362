// Record writes: the requests each form sends, the checks made before anything is sent,
// and how redirects and failed connections are handled.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/HexDigits.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::hextest::hex;
using orvex::test::implOf;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;
using Types = std::vector<TSDataType::TSDataType>;

namespace {

// Fixture for record writes against a test cluster: each test opens a session, writes, then reads
// back the requests the cluster recorded and checks their fields, the route cache, or the stored
// points.
class RecordInsertsTest : public orvex::test::SessionClusterFixture {
protected:
    // Returns every request recorded under the operation name `op`, each converted with `as<T>`
    // and copied, in the order `requests()` lists them. The list covers all requests since the
    // last `clearRequests`, so a later call also returns the earlier ones.
    template <class T>
    std::vector<T> sent(const std::string& op) {
        std::vector<T> out;
        for (const auto& r : cluster().requests(op)) out.push_back(*r.as<T>());
        return out;
    }

    // These are members so the typed-value pointers passed below stay valid for the whole test;
    // typed records take each value as a `char*` to its bytes.
    int32_t one = 1;
    int64_t two = 2;
    // Three characters plus the terminating null; passed as a TEXT value.
    char text[4] = "abc";
};

// The two string forms go out as `insertStringRecord` requests and the two typed forms as
// `insertRecord` requests; the aligned variant differs only in `isAligned`.
TEST_F(RecordInsertsTest, SingleRecordRequests) {
    open();
    session->insertRecord("root.sg.d1", 5, {"a", "b"}, {"1", "x"});
    session->insertAlignedRecord("root.sg.d2", 6, {"a"}, {"2"});
    session->insertRecord("root.sg.d3", 7, {"i", "t"}, {TSDataType::INT32, TSDataType::TEXT},
                          {reinterpret_cast<char*>(&one), text});
    session->insertAlignedRecord("root.sg.d4", 8, {"l"}, {TSDataType::INT64},
                                 {reinterpret_cast<char*>(&two)});

    auto strings = sent<TSInsertStringRecordReq>("insertStringRecord");
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0].prefixPath, "root.sg.d1");
    EXPECT_EQ(strings[0].timestamp, 5);
    EXPECT_EQ(strings[0].measurements, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(strings[0].values, (std::vector<std::string>{"1", "x"}));
    // `isAligned` is marked as set even when false, while `timeout` is left unset.
    EXPECT_TRUE(strings[0].__isset.isAligned);
    EXPECT_FALSE(strings[0].isAligned);
    EXPECT_FALSE(strings[0].__isset.timeout);
    EXPECT_TRUE(strings[1].isAligned);
    // A non-zero `sessionId` shows each request carries the id the session got at its login.
    EXPECT_NE(strings[0].sessionId, 0);

    auto typed = sent<TSInsertRecordReq>("insertRecord");
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].prefixPath, "root.sg.d3");
    EXPECT_EQ(typed[0].timestamp, 7);
    EXPECT_EQ(hex(typed[0].values), "01000000010500000003616263");
    EXPECT_FALSE(typed[0].isAligned);
    // A tree-model record leaves the table-model fields unset.
    EXPECT_FALSE(typed[0].__isset.isWriteToTable);
    EXPECT_FALSE(typed[0].__isset.columnCategoryies);
    EXPECT_TRUE(typed[1].isAligned);
    EXPECT_EQ(hex(typed[1].values), "020000000000000002");
}

// Both redirection settings send each multi-device call as one request; the session is reopened on
// each pass.
TEST_F(RecordInsertsTest, MultiRecordRequestsWithAndWithoutRedirection) {
    for (bool redirection : {true, false}) {
        open(redirection);
        // Without this, the second pass would also count the first pass's requests.
        cluster().clearRequests();
        session->insertRecords({"root.sg.d1", "root.sg.d2"}, {1, 2}, {{"a"}, {"b"}},
                               {{"1"}, {"2"}});
        session->insertAlignedRecords({"root.sg.d1"}, {3}, {{"i"}}, {{TSDataType::INT32}},
                                      {{reinterpret_cast<char*>(&one)}});
        auto strings = sent<TSInsertStringRecordsReq>("insertStringRecords");
        ASSERT_EQ(strings.size(), 1u);
        EXPECT_EQ(strings[0].prefixPaths, (std::vector<std::string>{"root.sg.d1", "root.sg.d2"}));
        EXPECT_EQ(strings[0].timestamps, (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(strings[0].valuesList, (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
        EXPECT_FALSE(strings[0].isAligned);
        auto typed = sent<TSInsertRecordsReq>("insertRecords");
        ASSERT_EQ(typed.size(), 1u);
        EXPECT_TRUE(typed[0].isAligned);
        ASSERT_EQ(typed[0].valuesList.size(), 1u);
        EXPECT_EQ(hex(typed[0].valuesList[0]), "0100000001");
        session->close();
    }
}

// With redirection on, an empty call sends nothing; with it off, one empty `insertStringRecords`
// request is sent.
TEST_F(RecordInsertsTest, EmptyRecordLists) {
    open(true);
    session->insertRecords({}, {}, {}, std::vector<std::vector<std::string>>{});
    EXPECT_TRUE(cluster().requests("insertStringRecords").empty());
    session->close();
    open(false);
    session->insertRecords({}, {}, {}, std::vector<std::vector<std::string>>{});
    EXPECT_EQ(cluster().requests("insertStringRecords").size(), 1u);
}

// Unsorted rows are sorted by time both in the request and in the caller's own lists. Names and
// values move with their times: 30, 10, 20 becomes 10, 20, 30.
TEST_F(RecordInsertsTest, RecordsOfOneDeviceAreSentAndLeftInTimeOrder) {
    open();
    int32_t v30 = 30, v10 = 10, v20 = 20;
    std::vector<int64_t> times{30, 10, 20};
    std::vector<std::vector<std::string>> names{{"m30"}, {"m10"}, {"m20"}};
    std::vector<Types> types{{TSDataType::INT32}, {TSDataType::INT32}, {TSDataType::INT32}};
    std::vector<std::vector<char*>> values{{reinterpret_cast<char*>(&v30)},
                                           {reinterpret_cast<char*>(&v10)},
                                           {reinterpret_cast<char*>(&v20)}};
    session->insertRecordsOfOneDevice("root.sg.d1", times, names, types, values);
    EXPECT_EQ(times, (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"m10"}, {"m20"}, {"m30"}}));
    // This compares pointers, so the caller's value pointers themselves were reordered, not only
    // copied into the request.
    EXPECT_EQ(values[0][0], reinterpret_cast<char*>(&v10));

    auto req = sent<TSInsertRecordsOfOneDeviceReq>("insertRecordsOfOneDevice");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].prefixPath, "root.sg.d1");
    EXPECT_EQ(req[0].timestamps, (std::vector<int64_t>{10, 20, 30}));
    // The request's value rows follow the sorted order, first row for time 10, last for time 30.
    EXPECT_EQ(hex(req[0].valuesList[0]), "010000000A");
    EXPECT_EQ(hex(req[0].valuesList[2]), "010000001E");
    EXPECT_FALSE(req[0].isAligned);

    // A caller who says the rows are sorted is taken at his word.
    std::vector<int64_t> unsorted{5, 4};
    std::vector<std::vector<std::string>> n2{{"a"}, {"b"}};
    std::vector<Types> t2{{TSDataType::INT32}, {TSDataType::INT32}};
    std::vector<std::vector<char*>> v2{{reinterpret_cast<char*>(&one)},
                                       {reinterpret_cast<char*>(&one)}};
    session->insertAlignedRecordsOfOneDevice("root.sg.d2", unsorted, n2, t2, v2, true);
    EXPECT_EQ(unsorted, (std::vector<int64_t>{5, 4}));
    req = sent<TSInsertRecordsOfOneDeviceReq>("insertRecordsOfOneDevice");
    // Index 1 is this call's request, because `sent` also returns the one from the first call
    // above.
    EXPECT_EQ(req[1].timestamps, (std::vector<int64_t>{5, 4}));
    EXPECT_TRUE(req[1].isAligned);
}

// Every check is made before anything is sent, and a refused call leaves the caller's lists
// as they were.
TEST_F(RecordInsertsTest, BadArgumentsAreRefusedBeforeSending) {
    open();
    char* p = reinterpret_cast<char*>(&one);
    // Three devices against two times fails the size check. Catching `OrvexException` first makes
    // such an exception fail the test before the broader handler can accept it.
    try {
        session->insertRecords({"a", "b", "c"}, {1, 2}, {{"s"}, {"s"}, {"s"}},
                               {{"1"}, {"2"}, {"3"}});
        FAIL() << "no exception";
    } catch (const OrvexException&) {
        FAIL() << "the size check raises a plain std::exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "deviceIds, times, measurementsList and valuesList's size should be equal");
    }
    // The type lists take no part in that check, but in their own.
    EXPECT_EQ(orvexMessage([&] {
                  // The types list has two entries against one values list, so its own check fails
                  // even though the four main lists agree.
                  session->insertRecords({"a"}, {1}, {{"s"}}, {{TSDataType::INT32}, {}}, {{p}});
              }),
              "typesList and valuesList's size should be equal, got 2 and 1");
    EXPECT_EQ(orvexMessage([&] {
                  session->insertRecord("a", 1, {"s", "t"}, {TSDataType::INT32}, {p, p});
              }),
              "A record of device a needs one type per value, got 1 type for 2 values");
    // The null is value 0 of the second record (device b), and the message names its type,
    // measurement and device.
    EXPECT_EQ(orvexMessage([&] {
                  session->insertRecords({"a", "b"}, {1, 2}, {{"s"}, {"s"}},
                                         {{TSDataType::INT32}, {TSDataType::TEXT}},
                                         {{p}, {nullptr}});
              }),
              "Value 0 of type TEXT (measurement s of device b) is null");

    // The times are out of order and the second row's value is null; the unchanged `times` after
    // the refusal shows the null check ran before any sorting.
    std::vector<int64_t> times{2, 1};
    std::vector<std::vector<std::string>> names{{"s"}, {"s"}};
    std::vector<Types> types{{TSDataType::INT32}, {TSDataType::INT32}};
    std::vector<std::vector<char*>> values{{p}, {nullptr}};
    EXPECT_EQ(
        orvexMessage([&] { session->insertRecordsOfOneDevice("a", times, names, types, values); }),
        "Value 0 of type INT32 (measurement s of device a) is null");
    EXPECT_EQ(times, (std::vector<int64_t>{2, 1}));
    // One value row against two of everything else trips the one-device size check.
    values = {{p}};
    EXPECT_EQ(
        orvexMessage([&] { session->insertRecordsOfOneDevice("a", times, names, types, values); }),
        "times, measurementsList, typesList and valuesList's size should be equal");

    // None of the refused calls above reached the node under any of the operations they could use.
    for (const char* op :
         {"insertRecord", "insertRecords", "insertStringRecords", "insertRecordsOfOneDevice"}) {
        EXPECT_TRUE(cluster().requests(op).empty()) << op;
    }
}

// A failing status from the node is raised as `ExecutionException`. Its text is "code: message"
// and it keeps the status code. After `close`, calls are refused without being sent.
TEST_F(RecordInsertsTest, ClosedSessionAndFailingStatus) {
    open();
    cluster().script(0, "insertStringRecord", Scripted::withStatus(507, "type mismatch"));
    try {
        session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
        FAIL() << "no exception";
    } catch (const ExecutionException& e) {
        EXPECT_STREQ(e.what(), "507: type mismatch");
        EXPECT_EQ(e.status.code, 507);
    }
    session->close();
    EXPECT_EQ(orvexMessage([&] { session->insertRecord("root.sg.d1", 1, {"s"}, {"1"}); }),
              "Session is not open, please invoke Session.open() first");
}

// With redirection off, the node's leader recommendation for the devices is not stored in the
// route cache.
TEST_F(RecordInsertsTest, RedirectionOffIgnoresMultiRecordRecommendations) {
    open(false);
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecords({"root.sg.d1"}, {1}, {{"s"}}, {{"1"}});
    EXPECT_TRUE(routesOf(*session).deviceIdToEndpoint.empty());
}

// The cached node is down: the entry goes and the record is written on the default node.
TEST_F(RecordInsertsTest, CachedNodeDownResendsOnDefault) {
    // The first write is answered with a recommendation for node 1, which puts a cache entry for
    // d1 pointing there.
    open();
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    ASSERT_EQ(routesOf(*session).deviceIdToEndpoint.count("root.sg.d1"), 1u);
    cluster().clearScripts();
    cluster().stopNode(1);
    // With retries off, the failure to reach node 1 is seen at once. The write then drops the
    // entry and is sent on the default node, so both points are stored.
    orvex::test::NoRetries noRetries;
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(routesOf(*session).deviceIdToEndpoint.count("root.sg.d1"), 0u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 2u);

    // Without a cache entry the failure reaches the caller.
    cluster().stopNode(0);
    // Both nodes are down and d1 has no cache entry, so there is nowhere to resend and the
    // connection error is raised.
    EXPECT_THROW(session->insertRecord("root.sg.d1", 3, {"s"}, {"3"}), OrvexConnectionException);
    cluster().startNode(0);
    cluster().startNode(1);
}

// The resend after a failed connection is answered with a recommendation: it succeeded,
// and the recommendation is followed.
TEST_F(RecordInsertsTest, RedirectOnTheResendCountsAsSuccess) {
    // The restart of node 1 cuts the cached connection. The resend is answered with a
    // recommendation for node 1 again, so the entry stays, with node 1's port, and both points are
    // stored.
    open();
    cluster().setLeader("root.sg.d1", 1);
    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    cluster().stopNode(1);
    cluster().startNode(1);  // the cached connection is cut, the node is back
    orvex::test::NoRetries noRetries;
    session->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    Session::Impl& impl = implOf(*session);
    ASSERT_EQ(impl.routes().snapshot().deviceIdToEndpoint.count("root.sg.d1"), 1u);
    EXPECT_EQ(impl.routes().snapshot().deviceIdToEndpoint.at("root.sg.d1").port, cluster().port(1));
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 2u);
}

}  // namespace
