// The connection's operations as one table: what reaches the server, with which session id,
// which loop repeats it, and which raise a redirect; then the query and statement requests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "connection/ConnectionTestKit.h"
#include "support/ClusterFixture.h"

namespace orvex {
namespace {

using cluster::ClusterFixture;
using cluster::ClusterOptions;
using cluster::Scripted;
using test::connect;
using test::ConnectionSettings;
using test::CountedSleeps;
using test::FakeOwner;
using test::FakeSupplier;

// Which retry loop an operation runs in: Write operations are sent again after a transport
// failure, with one wait in between; Status operations fail at once without waiting.
enum class Loop { Write, Status };

// One row of the operation table; each test below walks every row.
struct OpCase {
    const char* op;  // the server operation
    Loop loop;
    bool redirects;  // a first reply naming another node raises RedirectException
    std::function<void(SessionConnection&)> call;
};

// Each call passes a default-built request. The insert operations are the only rows that raise a
// redirect. deleteData and deleteTimeseries retry like writes but ignore redirects.
std::vector<OpCase> operations() {
    return {
        {"insertRecord", Loop::Write, true,
         [](SessionConnection& c) { c.insertRecord(TSInsertRecordReq()); }},
        {"insertStringRecord", Loop::Write, true,
         [](SessionConnection& c) { c.insertStringRecord(TSInsertStringRecordReq()); }},
        {"insertRecords", Loop::Write, true,
         [](SessionConnection& c) { c.insertRecords(TSInsertRecordsReq()); }},
        {"insertStringRecords", Loop::Write, true,
         [](SessionConnection& c) { c.insertStringRecords(TSInsertStringRecordsReq()); }},
        {"insertRecordsOfOneDevice", Loop::Write, true,
         [](SessionConnection& c) { c.insertRecordsOfOneDevice(TSInsertRecordsOfOneDeviceReq()); }},
        {"insertStringRecordsOfOneDevice", Loop::Write, true,
         [](SessionConnection& c) {
             c.insertStringRecordsOfOneDevice(TSInsertStringRecordsOfOneDeviceReq());
         }},
        {"insertTablet", Loop::Write, true,
         [](SessionConnection& c) { c.insertTablet(TSInsertTabletReq()); }},
        {"insertTablets", Loop::Write, true,
         [](SessionConnection& c) { c.insertTablets(TSInsertTabletsReq()); }},
        {"deleteData", Loop::Write, false,
         [](SessionConnection& c) { c.deleteData(TSDeleteDataReq()); }},
        {"deleteTimeseries", Loop::Write, false,
         [](SessionConnection& c) { c.deleteTimeseries({"root.sg.d1.s1"}); }},
        {"setStorageGroup", Loop::Status, false,
         [](SessionConnection& c) { c.setStorageGroup("root.sg"); }},
        {"deleteStorageGroups", Loop::Status, false,
         [](SessionConnection& c) { c.deleteStorageGroups({"root.sg"}); }},
        {"createTimeseries", Loop::Status, false,
         [](SessionConnection& c) {
             // Passed as a named request because a schema call writes the session id into it, as
             // checked in WritesLeaveTheCallersRequestAloneSchemaCallsFillIt.
             TSCreateTimeseriesReq r;
             c.createTimeseries(r);
         }},
        {"createAlignedTimeseries", Loop::Status, false,
         [](SessionConnection& c) {
             TSCreateAlignedTimeseriesReq r;
             c.createAlignedTimeseries(r);
         }},
        {"createMultiTimeseries", Loop::Status, false,
         [](SessionConnection& c) {
             TSCreateMultiTimeseriesReq r;
             c.createMultiTimeseries(r);
         }},
        {"createSchemaTemplate", Loop::Status, false,
         [](SessionConnection& c) { c.createSchemaTemplate(TSCreateSchemaTemplateReq()); }},
        {"appendSchemaTemplate", Loop::Status, false,
         [](SessionConnection& c) { c.appendSchemaTemplate(TSAppendSchemaTemplateReq()); }},
        {"pruneSchemaTemplate", Loop::Status, false,
         [](SessionConnection& c) { c.pruneSchemaTemplate(TSPruneSchemaTemplateReq()); }},
        {"querySchemaTemplate", Loop::Status, false,
         [](SessionConnection& c) { c.querySchemaTemplate(TSQueryTemplateReq()); }},
        {"setSchemaTemplate", Loop::Status, false,
         [](SessionConnection& c) { c.setSchemaTemplate(TSSetSchemaTemplateReq()); }},
        {"unsetSchemaTemplate", Loop::Status, false,
         [](SessionConnection& c) { c.unsetSchemaTemplate(TSUnsetSchemaTemplateReq()); }},
        {"testInsertTablet", Loop::Status, false,
         [](SessionConnection& c) {
             TSInsertTabletReq r;
             c.testInsertTablet(r);
         }},
        {"testInsertStringRecord", Loop::Status, false,
         [](SessionConnection& c) {
             TSInsertStringRecordReq r;
             c.testInsertStringRecord(r);
         }},
        {"testInsertRecords", Loop::Status, false,
         [](SessionConnection& c) {
             TSInsertRecordsReq r;
             c.testInsertRecords(r);
         }},
        {"testInsertStringRecords", Loop::Status, false,
         [](SessionConnection& c) {
             TSInsertStringRecordsReq r;
             c.testInsertStringRecords(r);
         }},
        {"getTimeZone", Loop::Status, false, [](SessionConnection& c) { c.getTimeZone(); }},
        {"setTimeZone", Loop::Status, false,
         [](SessionConnection& c) {
             TSSetTimeZoneReq r;
             // The zone differs from the default "+0800", so the change is visible.
             r.__set_timeZone("+0100");
             c.setTimeZone(r);
         }},
    };
}

// A result with one text column and no rows; scripted as the answer to the raw and last-value
// queries.
cluster::ResultSet oneEmptyColumn() {
    cluster::ResultSet rs;
    rs.addColumn("root.sg.d1.s1", cluster::kText);
    return rs;
}

class ConnectionOpsTest : public ClusterFixture {
protected:
    // Two nodes, so node 1 can be named in redirect replies while the connection stays on node 0.
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        o.discardWrites = true;
        return o;
    }
    // The supplier lists only node 0, so any reconnect lands back on the scripted node.
    std::shared_ptr<SessionConnection> open(const ConnectionSettings& s = {}) {
        return connect(
            owner_, cluster().endpoint(0),
            std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(0)}), s);
    }

    FakeOwner owner_;
};

// A fresh connection per row keeps the requests of different rows apart. clearRequests drops the
// login's own requests, so exactly one request, the operation itself, should remain.
TEST_F(ConnectionOpsTest, EachOperationReachesTheServerWithTheSessionId) {
    for (const auto& t : operations()) {
        SCOPED_TRACE(t.op);
        auto c = open();
        cluster().clearRequests();
        cluster().script(0, t.op, Scripted::withStatus(200));
        t.call(*c);
        auto sent = cluster().requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].op, t.op);
        EXPECT_EQ(sent[0].sessionId, c->getSessionId());
        c->close();
    }
}

// A redirect reply makes the insert rows throw RedirectException; every other row treats the same
// reply as success.
TEST_F(ConnectionOpsTest, RedirectsRaisedOnlyForWritesThatFollowThem) {
    for (const auto& t : operations()) {
        SCOPED_TRACE(t.op);
        auto c = open();
        cluster().script(0, t.op, Scripted::redirect(cluster().endpoint(1)));
        if (t.redirects) {
            EXPECT_THROW(t.call(*c), RedirectException);
        } else {
            EXPECT_NO_THROW(t.call(*c));
        }
        c->close();
    }
}

// Two scripts are queued for the operation: the first drops the transport and the second answers
// status 200 if a retry comes. A write therefore sends two requests and waits once; a status call
// sends one request and does not wait.
TEST_F(ConnectionOpsTest, ATransportFailureIsRetriedOnlyByWrites) {
    for (const auto& t : operations()) {
        SCOPED_TRACE(t.op);
        auto c = open();
        cluster().clearRequests();
        cluster().script(0, t.op, Scripted::drop());
        cluster().script(0, t.op, Scripted::withStatus(200));  // the repetition, if any
        CountedSleeps sleeps;
        if (t.loop == Loop::Write) {
            EXPECT_NO_THROW(t.call(*c));
            EXPECT_EQ(cluster().requests(t.op).size(), 2u);
            EXPECT_EQ(sleeps.count(), 1u);
            c->close();
        } else {
            EXPECT_THROW(t.call(*c), OrvexConnectionException);
            EXPECT_EQ(cluster().requests(t.op).size(), 1u);
            EXPECT_EQ(sleeps.count(), 0u);
            // Removes the unused 200 script so it cannot answer a later row.
            cluster().clearScripts();
        }
    }
}

// Status 507 with message "disk full" must surface as an ExecutionException whose text is "507:
// disk full", for every row.
TEST_F(ConnectionOpsTest, AFailingStatusIsAnExecutionException) {
    for (const auto& t : operations()) {
        SCOPED_TRACE(t.op);
        auto c = open();
        cluster().script(0, t.op, Scripted::withStatus(507, "disk full"));
        try {
            t.call(*c);
            ADD_FAILURE() << "no exception";
        } catch (const ExecutionException& e) {
            EXPECT_EQ(std::string(e.what()), "507: disk full");
        }
        c->close();
    }
}

// Writes send their own copy of the request: the caller's tablet compares equal afterwards, and
// rec.sessionId stays 0. The schema call createTimeseries fills sessionId in the caller's request.
TEST_F(ConnectionOpsTest, WritesLeaveTheCallersRequestAloneSchemaCallsFillIt) {
    auto c = open();
    TSInsertTabletReq tablet;
    tablet.__set_prefixPath("root.sg.d1");
    const TSInsertTabletReq tabletBefore = tablet;
    cluster().script(0, "insertTablet", Scripted::withStatus(200));
    c->insertTablet(tablet);
    EXPECT_EQ(tablet, tabletBefore);

    TSInsertRecordReq rec;
    cluster().script(0, "insertRecord", Scripted::withStatus(200));
    c->insertRecord(rec);
    EXPECT_EQ(rec.sessionId, 0);

    TSCreateTimeseriesReq create;
    cluster().script(0, "createTimeseries", Scripted::withStatus(200));
    c->createTimeseries(create);
    EXPECT_EQ(create.sessionId, c->getSessionId());
    c->close();
}

// The first reply asks for a retry and the second names node 1. Only a redirect in the first reply
// is raised, so the call passes after two requests. CountedSleeps keeps the retry's wait from
// really sleeping.
TEST_F(ConnectionOpsTest, AWriteRedirectedOnItsSecondAttemptPasses) {
    auto c = open();
    cluster().script(0, "insertTablet", Scripted::withStatus(500, "busy", /*needRetry=*/true));
    cluster().script(0, "insertTablet", Scripted::redirect(cluster().endpoint(1)));
    CountedSleeps sleeps;
    EXPECT_NO_THROW(c->insertTablet(TSInsertTabletReq()));
    EXPECT_EQ(cluster().requests("insertTablet").size(), 2u);
    c->close();
}

// The first answer is the default zone "+0800" from ConnectionSettings.
TEST_F(ConnectionOpsTest, ZoneIdKeptAsTheServerAnswers) {
    auto c = open();
    // getTimeZone keeps the reply's zone even when its status then fails.
    EXPECT_EQ(c->getTimeZone().timeZone, "+0800");
    cluster().script(0, "getTimeZone", Scripted::withStatus(500, "no"));
    EXPECT_THROW(c->getTimeZone(), ExecutionException);
    // The failing reply carried no zone, yet it still replaced the kept one, which is now empty.
    EXPECT_EQ(c->getZoneId(), "");

    // setTimeZone keeps the requested zone once the server has answered, whatever it said.
    TSSetTimeZoneReq req;
    req.__set_timeZone("+0200");
    cluster().script(0, "setTimeZone", Scripted::withStatus(500, "no"));
    EXPECT_THROW(c->setTimeZone(req), ExecutionException);
    EXPECT_EQ(c->getZoneId(), "+0200");

    req.__set_timeZone("+0300");
    cluster().script(0, "setTimeZone", Scripted::drop());
    EXPECT_THROW(c->setTimeZone(req), OrvexConnectionException);
    // A dropped transport means the server never answered, so "+0300" is not kept and "+0200"
    // remains.
    EXPECT_EQ(c->getZoneId(), "+0200");
}

// Queries and statements.

TEST_F(ConnectionOpsTest, QueryRequests) {
    // fetchSize 77 shows which requests carry it: the raw-data and last-value queries do, and the
    // statement query leaves it unset.
    ConnectionSettings s;
    s.fetchSize = 77;
    auto c = open(s);

    // The timeout of 1234 reaches the request as given, and only this query type sets
    // enableRedirectQuery to true.
    auto q = c->executeQueryStatement("SHOW DATABASES", 1234);
    auto sent = cluster().requests("executeQueryStatementV2");
    ASSERT_EQ(sent.size(), 1u);
    const auto* query = sent[0].as<TSExecuteStatementReq>();
    EXPECT_EQ(query->statement, "SHOW DATABASES");
    EXPECT_EQ(query->sessionId, c->getSessionId());
    EXPECT_EQ(query->statementId, c->getStatementId());
    EXPECT_TRUE(query->__isset.timeout);
    EXPECT_EQ(query->timeout, 1234);
    EXPECT_TRUE(query->__isset.enableRedirectQuery);
    EXPECT_TRUE(query->enableRedirectQuery);
    EXPECT_FALSE(query->__isset.fetchSize);
    q.reset();

    cluster().script(0, "executeRawDataQueryV2", Scripted::answerRows(oneEmptyColumn()));
    auto raw = c->executeRawDataQuery({"root.sg.d1.s1"}, 10, 20);
    sent = cluster().requests("executeRawDataQueryV2");
    ASSERT_EQ(sent.size(), 1u);
    const auto* rawReq = sent[0].as<TSRawDataQueryReq>();
    EXPECT_EQ(rawReq->paths, std::vector<std::string>{"root.sg.d1.s1"});
    EXPECT_EQ(rawReq->fetchSize, 77);
    EXPECT_EQ(rawReq->startTime, 10);
    EXPECT_EQ(rawReq->endTime, 20);
    EXPECT_EQ(rawReq->statementId, c->getStatementId());
    EXPECT_FALSE(rawReq->__isset.enableRedirectQuery);
    raw.reset();

    // The last-value query goes out under the name without the V2 suffix, so no V2 request may
    // appear.
    cluster().script(0, "executeLastDataQuery", Scripted::answerRows(oneEmptyColumn()));
    auto last = c->executeLastDataQuery({"root.sg.d1.s1"}, 5);
    EXPECT_TRUE(cluster().requests("executeLastDataQueryV2").empty());
    sent = cluster().requests("executeLastDataQuery");
    ASSERT_EQ(sent.size(), 1u);
    const auto* lastReq = sent[0].as<TSLastDataQueryReq>();
    EXPECT_EQ(lastReq->time, 5);
    EXPECT_EQ(lastReq->fetchSize, 77);
    EXPECT_EQ(lastReq->sessionId, c->getSessionId());
    last.reset();
    c->close();
}

// A redirected query throws without leaving a query open on the server (openQueries stays 0). A
// dropped query is sent once and never waits, because queries are not retried.
TEST_F(ConnectionOpsTest, QueryFailures) {
    auto c = open();
    cluster().script(0, "executeQueryStatementV2", Scripted::redirect(cluster().endpoint(1)));
    EXPECT_THROW(c->executeQueryStatement("SHOW DATABASES", 0), RedirectException);
    EXPECT_EQ(cluster().counters().openQueries, 0);

    cluster().script(0, "executeRawDataQueryV2", Scripted::withStatus(500, "no"));
    EXPECT_THROW(c->executeRawDataQuery({"root.x"}, 0, 1), ExecutionException);

    CountedSleeps sleeps;
    cluster().clearRequests();
    cluster().script(0, "executeQueryStatementV2", Scripted::drop());
    EXPECT_THROW(c->executeQueryStatement("SHOW DATABASES", 0), OrvexConnectionException);
    EXPECT_EQ(cluster().requests("executeQueryStatementV2").size(), 1u);
    EXPECT_EQ(sleeps.count(), 0u);
}

// db1 exists beforehand so that "USE db1" succeeds. "CREATE DATABASE" leaves the current database
// unset and reports nothing to the owner.
TEST_F(ConnectionOpsTest, NonQueryStatementAndItsDatabase) {
    cluster().store().createDatabase("db1");
    auto c = open();
    c->executeNonQueryStatement("CREATE DATABASE db2");
    EXPECT_EQ(c->getDatabase(), "");
    EXPECT_TRUE(owner_.databases().empty());

    // A successful USE updates getDatabase and reports db1 to the owner exactly once. The
    // statement goes out with timeout 0 and with enableRedirectQuery unset.
    c->executeNonQueryStatement("USE db1");
    EXPECT_EQ(c->getDatabase(), "db1");
    EXPECT_EQ(owner_.databases(), std::vector<std::string>{"db1"});
    auto sent = cluster().requests("executeUpdateStatementV2");
    ASSERT_EQ(sent.size(), 2u);
    const auto* req = sent[1].as<TSExecuteStatementReq>();
    EXPECT_EQ(req->statement, "USE db1");
    EXPECT_EQ(req->timeout, 0);
    EXPECT_EQ(req->statementId, c->getStatementId());
    EXPECT_FALSE(req->__isset.enableRedirectQuery);

    EXPECT_THROW(c->executeNonQueryStatement("NOT A STATEMENT"), ExecutionException);

    // A failing statement whose reply names a database still switches to it.
    cluster().script(0, "executeUpdateStatementV2", Scripted::statusNamingDatabase(500, "db3"));
    EXPECT_THROW(c->executeNonQueryStatement("USE db3"), ExecutionException);
    EXPECT_EQ(c->getDatabase(), "db3");
    EXPECT_EQ(owner_.databases(), (std::vector<std::string>{"db1", "db3"}));

    // A dropped statement is sent once and never waits: non-query statements do not retry.
    CountedSleeps sleeps;
    cluster().clearRequests();
    cluster().script(0, "executeUpdateStatementV2", Scripted::drop());
    EXPECT_THROW(c->executeNonQueryStatement("USE db1"), OrvexConnectionException);
    EXPECT_EQ(cluster().requests("executeUpdateStatementV2").size(), 1u);
    EXPECT_EQ(sleeps.count(), 0u);
}

}  // namespace
}  // namespace orvex
