// Tests of the loopback test cluster itself, through the bare generated stub.

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "MyStringBuffer.h"
#include "SessionDataSet.h"
#include "SessionUtils.h"
#include "Tablet.h"
#include "Template.h"
#include "query/TsBlock.h"
#include "support/ClusterFixture.h"
#include "support/StubClient.h"
#include "support/TestCertificates.h"

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using namespace orvex::cluster;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Builds the insertTablet request a session would send for `tablet`: names and types come from
// `schemas`, and one category byte comes from `columnTypes` for each column. Values and timestamps
// are packed by SessionUtils, and `size` is taken from `rowSize`, so callers must set `rowSize`
// before calling. `columnTypes` is indexed alongside `schemas` and needs at least as many entries.
// `writeToTable` is left unset; the table test sets it on the result.
TSInsertTabletReq tabletRequest(const Tablet& tablet, int64_t sessionId) {
    TSInsertTabletReq req;
    req.__set_sessionId(sessionId);
    req.__set_prefixPath(tablet.deviceId);
    std::vector<std::string> names;
    std::vector<int32_t> types;
    std::vector<int8_t> categories;
    for (size_t c = 0; c < tablet.schemas.size(); ++c) {
        names.push_back(tablet.schemas[c].first);
        types.push_back(tablet.schemas[c].second);
        categories.push_back(static_cast<int8_t>(tablet.columnTypes[c]));
    }
    req.__set_measurements(names);
    req.__set_types(types);
    // The node decodes this byte string against `types` and `size`. The bad-input test spoils
    // exactly these fields of a copy to provoke the 305 answers.
    req.__set_values(SessionUtils::getValue(tablet));
    req.__set_timestamps(SessionUtils::getTime(tablet));
    req.__set_size(static_cast<int32_t>(tablet.rowSize));
    req.__set_isAligned(tablet.isAligned);
    req.__set_columnCategories(categories);
    return req;
}

// A one-row insert whose `values` are already encoded: a type byte, then the value, for each
// measurement in order, as int32Record and the every-type test build them. Rows are always sent as
// not aligned.
TSInsertRecordReq recordRequest(int64_t sessionId, const std::string& device,
                                std::vector<std::string> measurements, std::string values,
                                int64_t time) {
    TSInsertRecordReq req;
    req.__set_sessionId(sessionId);
    req.__set_prefixPath(device);
    // The vectors and string are taken by value and moved in, so a braced list or a temporary
    // buffer from the caller is not copied a second time.
    req.__set_measurements(std::move(measurements));
    req.__set_values(std::move(values));
    req.__set_timestamp(time);
    req.__set_isAligned(false);
    return req;
}

// One INT32 measurement "s" with the value v.
std::string int32Record(int32_t v) {
    // The type byte comes first, then the four-byte integer. The node reads the same layout back
    // when it stores the point.
    MyStringBuffer buffer;
    buffer.putChar(1);
    buffer.putInt(v);
    return buffer.str;
}

// The library's own result set over a query run through the stub.
std::unique_ptr<SessionDataSet> openDataSet(StubClient& client, const std::string& sql,
                                            int fetchSize) {
    // Runs the query directly on the stub, then gives the raw answer to createSessionDataSet. From
    // then on the library's result set sends its own fetches and its own close over
    // `client.sharedStub()`, in the same session and under the same statement id.
    TSExecuteStatementReq req;
    req.__set_sessionId(client.sessionId());
    req.__set_statementId(client.statementId());
    req.__set_statement(sql);
    req.__set_timeout(-1);
    TSExecuteStatementResp resp;
    client.stub().executeQueryStatementV2(resp, req);
    // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions that
    // return void. A failed query still yields a data set, and the caller's checks on it then
    // fail.
    EXPECT_EQ(resp.status.code, 200) << resp.status.message;
    std::vector<int32_t> index = resp.columnIndex2TsBlockColumnIndexList;
    return createSessionDataSet(sql, resp.columns, resp.dataTypeList, resp.columnNameIndexMap,
                                resp.queryId, client.statementId(), client.sharedStub(),
                                client.sessionId(), resp.queryResult, resp.ignoreTimeStamp, -1,
                                resp.moreData, fetchSize, "+00:00", 1000, index);
}

}  // namespace

// Two nodes give the leader, redirect and stop tests a second endpoint. The small fetch size and
// block size make every query result here cross both fetch and block boundaries.
class ClusterServerTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        // Node 1 is only used directly by the leader, redirect and stop tests; everything else
        // talks to node 0.
        o.nodes = 2;
        o.defaultFetchSize = 4;      // first batch of 4 rows, so that fetches follow
        o.blocks.rowsPerBlock = 3;   // several blocks per batch
        o.blocks.emptyBlock = true;  // and a zero-row block in each
        return o;
    }
};

// One tablet of every fixed and text type, with nulls, is written through the bare stub and read
// back twice: once as the stub's text rows, and once through the library's own SessionDataSet.
// Both reads are counted in fetches and blocks.
TEST_F(ClusterServerTest, TabletWrittenThroughTheStubReadsBackAcrossFetches) {
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);

    // Eight columns with room for 10 rows. The last column holds the same value in every row, so a
    // column that repeats one value is covered.
    Tablet tablet("root.sg.d1",
                  {{"b", TSDataType::BOOLEAN},
                   {"i", TSDataType::INT32},
                   {"l", TSDataType::INT64},
                   {"f", TSDataType::FLOAT},
                   {"d", TSDataType::DOUBLE},
                   {"t", TSDataType::TEXT},
                   {"day", TSDataType::DATE},
                   {"same", TSDataType::INT32}},
                  10);
    // Row r gets time 100 + r. For r = 1: b is false, i is -4, l is 1 << 40 = 1099511627776, f is
    // 0.5, d is 1.25, t is "row1" and day is 2024-01-02. That is exactly the first expected row,
    // because the query drops time 100.
    for (size_t r = 0; r < 10; ++r) {
        tablet.addTimestamp(r, static_cast<int64_t>(100 + r));
        tablet.addValue(0, r, r % 2 == 0);
        tablet.addValue(1, r, static_cast<int32_t>(r) - 5);
        tablet.addValue(2, r, static_cast<int64_t>(r) << 40);
        tablet.addValue(3, r, 0.5f * static_cast<float>(r));
        tablet.addValue(4, r, 1.25 * static_cast<double>(r));
        tablet.addValue(5, r, std::string("row") + std::to_string(r));
        tablet.addValue(6, r, OrvexDate(2024, 1, static_cast<int>(r) + 1));
        tablet.addValue(7, r, int32_t{7});
    }
    // Set after filling, because `tabletRequest` copies `rowSize` into the request's `size`.
    tablet.rowSize = 10;
    // Row 3 is time 103, the third row once time 100 is filtered out, so it shows as rows[2][2].
    // Column 0 of a text row is the time. Likewise row 9 of `t` shows as rows[8][6].
    tablet.bitMaps[1].mark(3);  // nulls in a fixed-width and a text column
    tablet.bitMaps[5].mark(9);
    TSStatus status;
    client.stub().insertTablet(status, tabletRequest(tablet, client.sessionId()));
    ASSERT_EQ(status.code, 200) << status.message;

    // `time >= 101` leaves 9 of the 10 rows. With a fetch size of 4 they arrive as 4, 4 and 1.
    StubQueryResult result = client.query("select * from root.sg.d1 where time >= 101", 4);
    ASSERT_EQ(result.status.code, 200) << result.status.message;
    EXPECT_EQ(result.columns,
              (std::vector<std::string>{"root.sg.d1.b", "root.sg.d1.i", "root.sg.d1.l",
                                        "root.sg.d1.f", "root.sg.d1.d", "root.sg.d1.t",
                                        "root.sg.d1.day", "root.sg.d1.same"}));
    ASSERT_EQ(result.rows.size(), 9u);
    // A text row is the time followed by the eight values in column order. INT64 1 << 40 prints in
    // full, and the DATE prints as yyyymmdd.
    EXPECT_EQ(result.rows[0], (std::vector<std::string>{"101", "false", "-4", "1099511627776",
                                                        "0.5", "1.25", "row1", "20240102", "7"}));
    EXPECT_EQ(result.rows[2][2], "null");
    EXPECT_EQ(result.rows[8][6], "null");
    EXPECT_EQ(result.rows[8][0], "109");
    // 9 rows in batches of 4: the first answer and two fetches, each batch an empty block
    // and blocks of at most 3 rows.
    EXPECT_EQ(result.batches, 3);
    EXPECT_EQ(result.emptyBlocks, 3);
    // Each batch has one empty block, and its rows are cut into blocks of at most 3. The batches
    // of 4, 4 and 1 rows give 2, 2 and 1 blocks, plus the 3 empty blocks.
    EXPECT_EQ(result.blocks, 3 + 2 + 2 + 1);
    // The first batch comes in the execute answer, so only the second and third batches are
    // fetches.
    EXPECT_EQ(cluster().counters().fetches, 2);

    // The same rows through the library's result set, which fetches on its own and closes
    // the query when it has read the last batch.
    auto dataSet = openDataSet(client, "select * from root.sg.d1 where time >= 101", 4);
    std::vector<std::shared_ptr<RowRecord>> records;
    while (dataSet->hasNext()) records.push_back(dataSet->next());
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[0]->timestamp, 101);
    // `fields` leaves the time out, so field 1 is column `i`. Row time 101 holds 1 - 5 = -4.
    EXPECT_EQ(records[0]->fields.at(1).intValue.value(), -4);
    // Records[2] is time 103, the null that bitmap 1 marked. The null shows as an unset optional,
    // not as a zero.
    EXPECT_FALSE(records[2]->fields.at(1).intValue.is_initialized());
    // Records[4] is time 105, so field 5, the text column, holds "row5".
    EXPECT_EQ(records[4]->fields.at(5).stringValue.value(), "row5");
    EXPECT_EQ(records[8]->fields.at(7).intValue.value(), 7);
    // The data set makes the same two fetches again, which brings the counter from 2 to 4.
    EXPECT_EQ(cluster().counters().fetches, 4);
    // The counter is zero here, so neither the stub's query nor the data set's query is left open
    // on the node.
    EXPECT_EQ(cluster().counters().openQueries, 0);
    // The data set is destroyed while the session it reads from is still logged in.
    dataSet.reset();
    client.logout();
}

// A session id is only honoured on the connection that opened it. Borrowing another connection's
// id is refused, and nothing is stored.
TEST_F(ClusterServerTest, RequestsMustCarryTheSessionOfTheirConnection) {
    StubClient a(cluster().port(0));
    StubClient b(cluster().port(0));
    ASSERT_EQ(a.login().status.code, 200);
    ASSERT_EQ(b.login().status.code, 200);
    ASSERT_NE(a.sessionId(), b.sessionId());

    TSStatus status;
    // Connection b sends a's session id, gets `kNotLoggedIn` back as a status, and the point is
    // not stored.
    b.stub().insertRecord(status,
                          recordRequest(a.sessionId(), "root.sg.d1", {"s"}, int32Record(1), 1));
    EXPECT_EQ(status.code, kNotLoggedIn);
    // requestStatementId returns only an id, with no status, so the node's refusal arrives as a
    // Thrift application exception instead.
    EXPECT_THROW(b.stub().requestStatementId(a.sessionId()), TApplicationException);
    b.stub().insertRecord(status,
                          recordRequest(b.sessionId(), "root.sg.d1", {"s"}, int32Record(1), 1));
    EXPECT_EQ(status.code, 200);
    // Only b's insert under its own session reached the store.
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 1u);
    a.logout();
    b.logout();
}

// Scripts queue per node and operation, and each call takes the next one in order. Once the queue
// is empty, the call is handled normally again.
TEST_F(ClusterServerTest, ScriptedAnswersAreConsumedOnePerCall) {
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    auto insert = [&] {
        TSStatus status;
        client.stub().insertRecord(
            status, recordRequest(client.sessionId(), "root.sg.d1", {"s"}, int32Record(5), 1));
        return status;
    };
    // The first call gets this status as its answer, including the retry flag, and nothing is
    // stored.
    cluster().script(0, "insertRecord", Scripted::withStatus(500, "disk full", /*needRetry=*/true));
    // A scripted exception reaches the client as a TApplicationException carrying the given text.
    cluster().script(0, "insertRecord", Scripted::exception("handler failed"));
    // The call is answered after 50 ms, then handled as usual.
    cluster().script(0, "insertRecord", Scripted::delay(50));
    // Node 1 has its own queue, and this client only talks to node 0, so the drop is never
    // reached.
    cluster().script(1, "insertRecord", Scripted::drop());  // another node: not consumed here

    TSStatus failed = insert();
    EXPECT_EQ(failed.code, 500);
    EXPECT_EQ(failed.message, "disk full");
    EXPECT_TRUE(failed.__isset.needRetry && failed.needRetry);
    try {
        insert();
        ADD_FAILURE() << "no exception reply";
    } catch (const TApplicationException& e) {
        EXPECT_STREQ(e.what(), "handler failed");
    }
    EXPECT_EQ(insert().code, 200);  // after the delay
    EXPECT_EQ(insert().code, 200);  // script used up
    // Every call is logged, including the refused and failed ones.
    EXPECT_EQ(cluster().requests("insertRecord").size(), 4u);
    // Only the last two calls were applied, and both wrote time 1 of the same series, which counts
    // as one point.
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 1u);

    // "*" matches any operation. A drop ends the connection without an answer, which the stub sees
    // as a transport error.
    cluster().script(0, "*", Scripted::drop());
    EXPECT_THROW(insert(), TTransportException);
    // close, not logout, because the connection was dropped and no session call can reach the
    // node.
    client.close();
}

// A held call waits on the node, unapplied, until the test lets it go; a release that comes
// first lets it pass; a node that stops meanwhile cuts it without applying it.
TEST_F(ClusterServerTest, HeldCallsWaitForTheirRelease) {
    // Covers three orders of events: a hold entered before its release, a release that comes
    // before the call, and a node stopped while a call is held.
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    auto insert = [&](int64_t time) {
        TSStatus status;
        client.stub().insertRecord(
            status, recordRequest(client.sessionId(), "root.sg.d1", {"s"}, int32Record(5), time));
        return status.code;
    };

    // The next insertRecord on node 0 will block on the node until `held` is released.
    HeldCall held = cluster().hold(0, "insertRecord");
    // The insert runs on another thread, because it blocks until the release below.
    std::future<int> written = std::async(std::launch::async, insert, 1);
    // Returns once the call has reached the node and is waiting. The checks that follow depend on
    // that.
    ASSERT_TRUE(held.waitEntered());
    EXPECT_EQ(cluster().requests("insertRecord").size(), 1u) << "logged before it waits";
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 0u);
    // A zero wait that times out shows the client is still blocked on the answer.
    EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held.release();
    EXPECT_EQ(written.get(), 200);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 1u);

    // Released before any call arrives, the hold lets the next insert straight through.
    HeldCall early = cluster().hold(0, "insertRecord");
    early.release();
    EXPECT_EQ(insert(2), 200);
    // A zero timeout is enough here: the call has already entered and passed.
    EXPECT_TRUE(early.waitEntered(std::chrono::milliseconds(0)));

    // No deleteData call is ever made, so the hold is never entered and the wait gives up after 20
    // ms.
    HeldCall never = cluster().hold(0, "deleteData");
    EXPECT_FALSE(never.waitEntered(std::chrono::milliseconds(20)));
    // Removes the unused deleteData hold, so it does not catch a later call.
    cluster().clearScripts();

    HeldCall cut = cluster().hold(0, "insertRecord");
    std::future<int> lost = std::async(std::launch::async, insert, 3);
    ASSERT_TRUE(cut.waitEntered());
    // Stopping the node while the call is held cuts the connection before the insert is applied.
    cluster().stopNode(0);
    EXPECT_THROW(lost.get(), TTransportException);
    // Times 1 and 2 are stored. Time 3, cut while held, must not be.
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 2u) << "a cut call was applied";
    // Restarts node 0 on its port.
    cluster().startNode(0);
}

// The two scripted openSession answers are used by the first two logins, in order.
TEST_F(ClusterServerTest, ScriptedLoginsRefuseOrReportAnOldProtocol) {
    cluster().script(0, "openSession", Scripted::refuseLogin());
    cluster().script(0, "openSession", Scripted::oldProtocol());
    StubClient client(cluster().port(0));
    TSOpenSessionResp refused = client.login();
    EXPECT_EQ(refused.status.code, kWrongLogin);
    // A refused login carries no session id.
    EXPECT_FALSE(refused.__isset.sessionId);
    TSOpenSessionResp old = client.login();
    EXPECT_EQ(old.status.code, 200);
    // The old-protocol answer is still a successful login, but it reports the V1 protocol version.
    EXPECT_EQ(old.serverProtocolVersion, TSProtocolVersion::ORVEX_SERVICE_PROTOCOL_V1);
    client.logout();
    // Only the login that opened a session counts; the refused one does not.
    EXPECT_EQ(cluster().counters().logins, 1);
}

// With root.sg.d2 led by node 1, node 0 still applies its writes but answers with a redirect. Node
// 1 applies them without one.
TEST_F(ClusterServerTest, LeaderRuleRedirectsWritesOfADeviceToItsNode) {
    cluster().setLeader("root.sg.d2", 1);
    StubClient node0(cluster().port(0));
    ASSERT_EQ(node0.login().status.code, 200);

    TSStatus single;
    node0.stub().insertRecord(
        single, recordRequest(node0.sessionId(), "root.sg.d2", {"s"}, int32Record(2), 1));
    // The write succeeds on node 0, and the redirect to node 1 rides along in the 200 status.
    EXPECT_EQ(single.code, 200);
    ASSERT_TRUE(single.__isset.redirectNode);
    EXPECT_EQ(single.redirectNode, cluster().endpoint(1));

    TSInsertRecordsReq many;
    many.__set_sessionId(node0.sessionId());
    many.__set_prefixPaths({"root.sg.d1", "root.sg.d2"});
    many.__set_measurementsList({{"s"}, {"s"}});
    many.__set_valuesList({int32Record(1), int32Record(3)});
    many.__set_timestamps({2, 2});
    TSStatus multi;
    node0.stub().insertRecords(multi, many);
    // A multi-device write answers with one sub-status per record, in request order. Only the
    // record of d2, at index 1, is redirected.
    EXPECT_EQ(multi.code, kMultipleStatus);
    ASSERT_EQ(multi.subStatus.size(), 2u);
    EXPECT_FALSE(multi.subStatus[0].__isset.redirectNode);
    EXPECT_EQ(multi.subStatus[1].redirectNode, cluster().endpoint(1));

    // The leader itself accepts the device without a redirect, and both nodes see the data.
    StubClient node1(cluster().port(1));
    ASSERT_EQ(node1.login().status.code, 200);
    TSStatus led;
    node1.stub().insertRecord(
        led, recordRequest(node1.sessionId(), "root.sg.d2", {"s"}, int32Record(4), 3));
    EXPECT_FALSE(led.__isset.redirectNode);
    // Times 1 and 2 were written through node 0 and time 3 through node 1, yet node 1 reads all
    // three, so the nodes share one store.
    EXPECT_EQ(node1.query("select * from root.sg.d2").rows,
              (Rows{{"1", "2"}, {"2", "3"}, {"3", "4"}}));
    node0.logout();
    node1.logout();
}

// The node's statement handling: case-insensitive keywords, USE echoing its database, series
// listing, node discovery, and the error codes for unknown templates, unsupported aggregates and
// dropped paths.
TEST_F(ClusterServerTest, StatementsOfTheTestServer) {
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    EXPECT_EQ(client.execute("CREATE DATABASE root.sg").status.code, 200);
    // The lower-case repeat is recognised as the same statement and is refused because the
    // database already exists.
    EXPECT_EQ(client.execute("create database root.sg").status.code, kDatabaseAlreadyExists);
    EXPECT_EQ(client.query("SHOW DATABASES").rows, (Rows{{"root.sg"}}));
    TSExecuteStatementResp used = client.execute("USE root.sg");
    // The USE answer carries the database it switched to.
    EXPECT_EQ(used.database, "root.sg");

    TSStatus status;
    client.stub().insertRecord(
        status, recordRequest(client.sessionId(), "root.sg.d1", {"s"}, int32Record(1), 1));
    // The insert created root.sg.d1.s as an INT32 series without any schema call. Columns 2 and 3
    // of the listing are its database and type.
    StubQueryResult series = client.query("SHOW TIMESERIES root.sg.**");
    ASSERT_EQ(series.rows.size(), 1u);
    EXPECT_EQ(series.rows[0][0], "root.sg.d1.s");
    EXPECT_EQ(series.rows[0][2], "root.sg");
    EXPECT_EQ(series.rows[0][3], "INT32");

    // Lists every running node with its own port, in node order. This is the statement that node
    // discovery sends.
    StubQueryResult urls = client.query("SHOW AVAILABLE URLS");
    EXPECT_EQ(urls.columns, (std::vector<std::string>{"RpcAddress", "RpcPort"}));
    EXPECT_EQ(urls.rows, (Rows{{"127.0.0.1", std::to_string(cluster().port(0))},
                               {"127.0.0.1", std::to_string(cluster().port(1))}}));

    StubQueryResult missing = client.query("SHOW NODES IN DEVICE TEMPLATE t1");
    EXPECT_EQ(missing.status.code, kTemplateNotExist);
    EXPECT_NE(missing.status.message.find("does not exist"), std::string::npos);
    // A count aggregate is answered as a syntax error, not evaluated.
    EXPECT_EQ(client.query("SELECT count(*) FROM root.sg.d1").status.code, kSyntaxError);
    EXPECT_EQ(client.execute("DROP DATABASE root.sg").status.code, 200);
    // After the drop, reading a series of the database fails with `kPathNotExist`.
    EXPECT_EQ(client.query("select * from root.sg.d1").status.code, kPathNotExist);
    client.logout();
}

// A path takes one template, as on a server: setting the same template or another one on
// a path that already has one is refused with "already set" (and changes nothing); once
// unset, the path takes a template again, and another path is free meanwhile.
TEST_F(ClusterServerTest, ATemplateIsSetOnAPathOnlyWhileItHasNone) {
    // Both templates hold one INT32 measurement `s`. Setting, unsetting and refusing are then
    // checked as a table of steps run in order, each depending on the state the earlier ones left.
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    // One call of `op` with `req`, in this client's session.
    const auto call = [&](auto req, auto op) {
        req.__set_sessionId(client.sessionId());
        TSStatus status;
        (client.stub().*op)(status, req);
        return status;
    };
    // Both templates must exist before the steps, so a step's refusal can only come from the path
    // already having a template, never from a missing template.
    for (const char* name : {"t1", "t2"}) {
        Template templ(name);
        templ.addToTemplate(std::make_shared<MeasurementNode>(
            "s", TSDataType::INT32, TSEncoding::PLAIN, CompressionType::UNCOMPRESSED));
        TSCreateSchemaTemplateReq req;
        req.__set_name(name);
        req.__set_serializedTemplate(templ.serialize());
        const TSStatus status = call(req, &IClientRPCServiceClient::createSchemaTemplate);
        ASSERT_EQ(status.code, 200) << status.message;
    }
    const auto set = [&](const std::string& name, const std::string& path) {
        TSSetSchemaTemplateReq req;
        req.__set_templateName(name);
        req.__set_prefixPath(path);
        return call(req, &IClientRPCServiceClient::setSchemaTemplate);
    };
    const auto unset = [&](const std::string& name, const std::string& path) {
        TSUnsetSchemaTemplateReq req;
        req.__set_prefixPath(path);
        req.__set_templateName(name);
        return call(req, &IClientRPCServiceClient::unsetSchemaTemplate);
    };
    // `message` is searched for in the answer. An empty text is found at position 0, so success
    // steps only check the code.
    const struct Step {
        const char* what;
        std::function<TSStatus()> call;
        int32_t code;
        const char* message;  // a part of it; "" for success
    } steps[] = {
        {"set t1 on root.tp", [&] { return set("t1", "root.tp"); }, 200, ""},
        {"set t1 on root.tp again", [&] { return set("t1", "root.tp"); },
         kTemplateAlreadyExists, "Template t1 is already set on root.tp"},
        {"set t2 on root.tp", [&] { return set("t2", "root.tp"); }, kTemplateAlreadyExists,
         "Template t1 is already set on root.tp"},
        {"set t2 on root.other", [&] { return set("t2", "root.other"); }, 200, ""},
        {"unset t2 from root.tp, where it never was", [&] { return unset("t2", "root.tp"); },
         kTemplateNotExist, "Template t2 is not set on root.tp"},
        {"unset t1 from root.tp", [&] { return unset("t1", "root.tp"); }, 200, ""},
        {"set t2 on root.tp, now free", [&] { return set("t2", "root.tp"); }, 200, ""},
        {"set a template that does not exist", [&] { return set("t3", "root.new"); },
         kTemplateNotExist, "Template t3 does not exist"},
    };
    for (const Step& step : steps) {
        // Names the failing step in gtest's output, since all steps share the same two checks.
        SCOPED_TRACE(step.what);
        const TSStatus status = step.call();
        EXPECT_EQ(status.code, step.code) << status.message;
        EXPECT_NE(status.message.find(step.message), std::string::npos) << status.message;
    }
    client.logout();
}

// A stopped node cuts existing connections and refuses new ones. Discovery on the other node stops
// listing it, and after a restart it listens on the same port.
TEST_F(ClusterServerTest, StoppedNodeRefusesAndRestartsOnItsPort) {
    const int port = cluster().port(1);
    StubClient client(port);
    ASSERT_EQ(client.login().status.code, 200);

    cluster().stopNode(1);
    EXPECT_FALSE(cluster().isRunning(1));
    // The old connection breaks at the transport level; it does not get a status answer.
    EXPECT_THROW(client.stub().requestStatementId(client.sessionId()), TTransportException);
    // A new connection to the stopped port is refused in the StubClient constructor.
    EXPECT_THROW(StubClient{port}, TTransportException);
    StubClient survivor(cluster().port(0));
    ASSERT_EQ(survivor.login().status.code, 200);
    // Only node 0 is listed while node 1 is down.
    EXPECT_EQ(survivor.query("SHOW AVAILABLE URLS").rows.size(), 1u);

    cluster().startNode(1);
    EXPECT_EQ(cluster().port(1), port);
    StubClient again(port);
    EXPECT_EQ(again.login().status.code, 200);
    // The session `client` opened on node 1 ended with the stop, without closeSession, and is
    // counted as lost.
    EXPECT_EQ(cluster().counters().lostSessions, 1);
    again.logout();
    survivor.logout();
}

TEST(ClusterPortsTest, RefusingPortRefusesConnections) {
    RefusingPort refusing;
    // The connection attempt fails inside the constructor, before any call.
    EXPECT_THROW(StubClient{refusing.port()}, TTransportException);
}

// Four TLS pairings are tried: the trusted name succeeds, an untrusted CA fails, a certificate for
// another host name fails, and a mutual-TLS node without a client certificate fails. With one, the
// mutual-TLS login succeeds.
TEST(ClusterTlsTest, LoginsAcceptedOnlyForTheTrustedNodeName) {
    const TestCertificates& certs = TestCertificates::get();
    ClusterOptions options;
    options.tls = certs.serverFiles();
    TestCluster cluster(options);
    {
        StubClient client(cluster.port(), certs.clientConfig());
        EXPECT_EQ(client.login().status.code, 200);
        client.logout();
    }
    // The handshake runs with the first exchange, so a refused peer fails the login call.
    auto loginWith = [](int port, const SslConfig& ssl) {
        StubClient client(port, ssl);
        client.login();
    };
    // The node's certificate is checked against a CA that did not sign it, so the first exchange
    // fails.
    EXPECT_ANY_THROW(loginWith(cluster.port(), certs.clientConfigTrusting(certs.untrustedCaCert)));

    ClusterOptions otherHost;
    otherHost.tls = certs.otherHostFiles();
    TestCluster misnamed(otherHost);
    // The certificate names another host, so a client expecting the trusted name rejects it.
    EXPECT_ANY_THROW(loginWith(misnamed.port(), certs.clientConfig()));

    ClusterOptions mutual;
    mutual.tls = certs.serverFiles(/*requireClientCert=*/true);
    TestCluster strict(mutual);
    // The node requires a client certificate, and this client sends none.
    EXPECT_ANY_THROW(loginWith(strict.port(), certs.clientConfig(/*withClientCert=*/false)));
    {
        StubClient client(strict.port(), certs.clientConfig(/*withClientCert=*/true));
        EXPECT_EQ(client.login().status.code, 200);
        client.logout();
    }
    // Failed handshakes must not leave sessions or queries open on either node that accepted
    // logins.
    expectNothingLeftOpen(cluster);
    expectNothingLeftOpen(strict);
}

// Many large calls over one connection must all be answered, with no reconnect.
TEST(ClusterVolumeTest, MoreThan100MegabytesOverOneConnection) {
    ClusterOptions options;
    // These two options keep the node from holding on to the bodies, so the run does not keep 108
    // MiB in memory.
    options.discardWrites = true;
    options.logRequestBodies = false;
    TestCluster cluster(options);
    StubClient client(cluster.port());
    ASSERT_EQ(client.login().status.code, 200);
    TSInsertTabletReq req;
    req.__set_sessionId(client.sessionId());
    req.__set_prefixPath("root.sg.bulk");
    // 4 << 20 bytes is 4 MiB. The body is only counted and discarded here, so its content does not
    // matter.
    req.__set_values(std::string(4 << 20, '\x5a'));  // 4 MiB per call, under the frame limit
    // One row needs one eight-byte timestamp, to match `size` 1.
    req.__set_timestamps(std::string(8, '\0'));
    req.__set_size(1);
    const int calls = 27;  // 108 MiB in all
    for (int k = 0; k < calls; ++k) {
        TSStatus status;
        client.stub().insertTablet(status, req);
        ASSERT_EQ(status.code, 200) << "call " << k;
    }
    EXPECT_EQ(cluster.requests("insertTablet").size(), static_cast<size_t>(calls));
    // All 27 calls went over the one connection the client opened.
    EXPECT_EQ(cluster.counters().connections, 1);
    client.logout();
    expectNothingLeftOpen(cluster);
}

// In a table session a tablet's tag values pick the device for each row. Leadership is set for
// device "sensors.north", so only that row is redirected, and every row is stored.
TEST_F(ClusterServerTest, TableTabletsAreStoredPerDeviceAndRedirectedPerRow) {
    ASSERT_NO_THROW(cluster().store().createDatabase("plant"));
    // Leadership is keyed by table name plus tag value, here "sensors.north".
    cluster().setLeader("sensors.north", 1);
    StubClient client(cluster().port(0));
    // The configuration map turns this into a table session on database "plant". The database was
    // created in the store above, since a login into a missing database is refused.
    ASSERT_EQ(client
                  .login("vane", "vane",
                         {{"version", "V_1_0"}, {"sql_dialect", "table"}, {"db", "plant"}})
                  .status.code,
              200);
    Tablet tablet("sensors", {{"region", TSDataType::STRING}, {"temp", TSDataType::DOUBLE}},
                  {ColumnCategory::TAG, ColumnCategory::FIELD}, 3);
    const char* regions[] = {"south", "north", "south"};
    for (size_t r = 0; r < 3; ++r) {
        // r / 2 gives times 0, 0 and 1, so two rows with different tags share time 0.
        tablet.addTimestamp(r, static_cast<int64_t>(r / 2));
        tablet.addValue(0, r, std::string(regions[r]));
        tablet.addValue(1, r, 20.5 + static_cast<double>(r));
    }
    tablet.rowSize = 3;
    TSInsertTabletReq req = tabletRequest(tablet, client.sessionId());
    // Without this flag the request would be a tree-model tablet write, and the tag values would
    // not choose devices.
    req.__set_writeToTable(true);
    TSStatus status;
    client.stub().insertTablet(status, req);
    EXPECT_EQ(status.code, 200);
    // One sub-status per row. Row 1 is the north row and points to node 1.
    ASSERT_EQ(status.subStatus.size(),
              3u);  // one per row; only the row of "north" is led elsewhere
    EXPECT_FALSE(status.subStatus[0].__isset.redirectNode);
    EXPECT_EQ(status.subStatus[1].redirectNode, cluster().endpoint(1));

    EXPECT_EQ(cluster().store().tableRowCount("plant.sensors"), 3u);
    StubQueryResult rows = client.query("SELECT * FROM sensors WHERE time < 1");
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"time", "region", "temp"}));
    // `time < 1` keeps the two rows at time 0. They come back with north before south, not in
    // insertion order.
    EXPECT_EQ(rows.rows, (Rows{{"0", "north", "21.5"}, {"0", "south", "20.5"}}));
    client.logout();
}

// Whatever a client sends, a handler answers with a status: a value that does not parse
// like a value of a wrong type (507), a request that does not decode as an internal error
// (305), never by breaking the exchange (which a client reads as a lost node and retries).
TEST_F(ClusterServerTest, EveryHandlerAnswersBadInputWithAStatusAndTheNodeServesOn) {
    // A good INT64 tablet on d1 and a DOUBLE record on d3 create the series first. That way the
    // type mismatches below are refused for type, not for a missing series.
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    const int64_t id = client.sessionId();
    auto& stub = client.stub();
    Tablet tablet("root.sg.d1", {{"s", TSDataType::INT64}}, 2);
    tablet.addTimestamp(0, 1);
    tablet.addTimestamp(1, 2);
    tablet.addValue(0, 0, int64_t{1});
    tablet.addValue(0, 1, int64_t{2});
    tablet.rowSize = 2;
    const TSInsertTabletReq good = tabletRequest(tablet, id);
    TSStatus created;
    stub.insertTablet(created, good);
    ASSERT_EQ(created.code, 200) << "root.sg.d1.s is an INT64 series";
    MyStringBuffer real;
    real.putChar(4);
    real.putDouble(1.5);
    stub.insertRecord(created, recordRequest(id, "root.sg.d3", {"x"}, real.str, 1));
    ASSERT_EQ(created.code, 200) << "root.sg.d3.x is a DOUBLE series";

    // Each case copies `good` and spoils only one field, so its refusal comes from that field
    // alone. `stub` and `good` are captured by reference and outlive the case table.
    auto spoiledTablet = [&](std::function<void(TSInsertTabletReq&)> spoil) {
        return [&stub, &good, spoil] {
            TSInsertTabletReq bad = good;
            spoil(bad);
            TSStatus r;
            stub.insertTablet(r, bad);
            return r;
        };
    };
    // The strings are copied into the closure, because the case table keeps the closure after this
    // call returns.
    auto stringRecord = [&](const std::string& device, const std::string& measurement,
                            const std::string& value) {
        return [&stub, id, device, measurement, value] {
            TSInsertStringRecordReq req;
            req.sessionId = id;
            req.prefixPath = device;
            req.measurements = {measurement};
            req.values = {value};
            req.timestamp = 9;
            TSStatus r;
            stub.insertStringRecord(r, req);
            return r;
        };
    };
    struct Case {
        const char* what;
        std::function<TSStatus()> call;
        int code;
    };
    const Case cases[] = {
        {"tablet values cut short",
         spoiledTablet([](TSInsertTabletReq& r) { r.values.resize(r.values.size() - 3); }), 305},
        {"tablet with trailing bytes", spoiledTablet([](TSInsertTabletReq& r) { r.values += "x"; }),
         305},
        {"absurd tablet row count", spoiledTablet([](TSInsertTabletReq& r) { r.size = INT32_MAX; }),
         305},
        {"negative tablet row count", spoiledTablet([](TSInsertTabletReq& r) { r.size = -1; }),
         305},
        {"unknown tablet type", spoiledTablet([](TSInsertTabletReq& r) { r.types = {6}; }), 305},
        {"fewer types than columns", spoiledTablet([](TSInsertTabletReq& r) { r.types.clear(); }),
         305},
        {"tablets of lists that differ in length",
         [&] {
             // The only list filled is prefixPaths, with one entry; every other list is empty, so
             // the lengths differ.
             TSInsertTabletsReq req;
             req.sessionId = id;
             req.prefixPaths = {"root.sg.d1"};
             TSStatus r;
             stub.insertTablets(r, req);
             return r;
         },
         305},
        {"a truncated record value",
         [&] {
             TSStatus r;
             // Two bytes only, which is too short for the value.
             stub.insertRecord(
                 r, recordRequest(id, "root.sg.d2", {"s"}, std::string("\x01\x00", 2), 1));
             return r;
         },
         305},
        {"records of lists that differ in length",
         [&] {
             TSInsertRecordsReq req;
             req.sessionId = id;
             req.prefixPaths = {"root.sg.d2"};
             TSStatus r;
             stub.insertRecords(r, req);
             return r;
         },
         305},
        {"records of one device of lists that differ in length",
         [&] {
             TSInsertRecordsOfOneDeviceReq req;
             req.sessionId = id;
             req.prefixPath = "root.sg.d2";
             req.timestamps = {1, 2};
             TSStatus r;
             stub.insertRecordsOfOneDevice(r, req);
             return r;
         },
         305},
        {"text records of lists that differ in length",
         [&] {
             TSInsertStringRecordsReq req;
             req.sessionId = id;
             req.prefixPaths = {"root.sg.d2"};
             TSStatus r;
             stub.insertStringRecords(r, req);
             return r;
         },
         305},
        {"text records of one device of lists that differ in length",
         [&] {
             TSInsertStringRecordsOfOneDeviceReq req;
             req.sessionId = id;
             req.prefixPath = "root.sg.d2";
             req.timestamps = {1};
             TSStatus r;
             stub.insertStringRecordsOfOneDevice(r, req);
             return r;
         },
         305},
        {"a word for a DOUBLE", stringRecord("root.sg.d3", "x", "abc"), 507},
        {"a number with a tail for an INT64", stringRecord("root.sg.d1", "s", "12abc"), 507},
        {"an empty text for an INT64", stringRecord("root.sg.d1", "s", ""), 507},
        // A grouped write answers per record: 302, with the record's 507 as its sub-status.
        {"an unparseable text among text records of one device",
         [&] {
             // 1.5e is not a complete number, so the one record fails with 507. Its group answers
             // 302.
             TSInsertStringRecordsOfOneDeviceReq req;
             req.sessionId = id;
             req.prefixPath = "root.sg.d3";
             req.timestamps = {1};
             req.measurementsList = {{"x"}};
             req.valuesList = {{"1.5e"}};
             TSStatus r;
             stub.insertStringRecordsOfOneDevice(r, req);
             return r;
         },
         302},
        {"a template that does not decode",
         [&] {
             TSCreateSchemaTemplateReq req;
             req.sessionId = id;
             req.name = "t1";
             req.serializedTemplate = std::string("\x00\x00\x00\x7f", 4);
             TSStatus r;
             stub.createSchemaTemplate(r, req);
             return r;
         },
         305},
        {"a template query of an unknown kind",
         [&] {
             TSQueryTemplateReq req;
             req.sessionId = id;
             req.name = "t1";
             // No query kind has this number, so the node answers 700 and does not break the
             // exchange.
             req.queryType = 99;
             TSQueryTemplateResp r;
             stub.querySchemaTemplate(r, req);
             return r.status;
         },
         700},
        {"a fetch of a query that is not open",
         [&] {
             TSFetchResultsReq req;
             req.sessionId = id;
             // No query with this id was opened in the session.
             req.queryId = 12345;
             req.fetchSize = 10;
             TSFetchResultsResp r;
             stub.fetchResultsV2(r, req);
             return r.status;
         },
         708},
        {"a statement the node does not know",
         [&] { return client.execute("FLY TO THE MOON").status; }, 700},
    };
    // A thrown exception here would mean the exchange broke. The case's own code is then checked
    // with the node's message attached.
    for (const Case& c : cases) {
        TSStatus status;
        ASSERT_NO_THROW(status = c.call()) << c.what;
        EXPECT_EQ(status.code, c.code) << c.what << ": " << status.message;
    }
    TSStatus status;
    // The node still serves after every bad request.
    stub.insertTablet(status, good);
    EXPECT_EQ(status.code, 200);
    // The good tablet is sent again with the same times 1 and 2, so the count stays 2. None of the
    // spoiled tablets added a point.
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 2u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.d3.x"), 1u) << "no unparseable value stored";
    // What a refusal of an unparseable value says: the value, the series and its type.
    const TSStatus word = stringRecord("root.sg.d3", "x", "abc")();
    // The full text is checked: the rejected value in quotes, the series path and the series type.
    EXPECT_EQ(word.message, "value 'abc' of root.sg.d3.x does not fit type DOUBLE");
    client.logout();
}

// A node accepts only the logins it is given, and a login into a database it does not have
// is refused as USE of that database is.
TEST(ClusterLoginTest, WrongLoginsAndUnknownDatabasesAreRefused) {
    // With `users` set, only this user and password pair is accepted.
    ClusterOptions options;
    options.users = {{"writer", "s3cret"}};
    TestCluster cluster(options);
    struct Case {
        const char* what;
        std::string user, password;
        std::map<std::string, std::string> configuration;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"the given login", "writer", "s3cret", {}, 200, ""},
        {"a wrong password", "writer", "s3cre", {}, 801, "Authentication failed."},
        {"an unknown user", "vane", "s3cret", {}, 801, "Authentication failed."},
        {"a table session on an unknown database",
         "writer",
         "s3cret",
         {{"sql_dialect", "table"}, {"db", "nowhere"}},
         904,
         "Database nowhere does not exist"},
    };
    for (const Case& c : cases) {
        StubClient client(cluster.port(0));
        const TSOpenSessionResp reply = client.login(c.user, c.password, c.configuration);
        EXPECT_EQ(reply.status.code, c.code) << c.what;
        EXPECT_EQ(reply.status.message, c.message) << c.what;
        // Only a successful login has a session to close. Failed ones just drop their connection
        // when the client goes out of scope.
        if (c.code == 200) client.logout();
    }
    // With the database there, the same table session logs in.
    cluster.store().createDatabase("nowhere");
    StubClient client(cluster.port(0));
    EXPECT_EQ(
        client.login("writer", "s3cret", {{"sql_dialect", "table"}, {"db", "nowhere"}}).status.code,
        200);
    client.logout();
    expectNothingLeftOpen(cluster);
}

// Left at its options' defaults, a node takes the library's default login.
TEST(ClusterLoginTest, TheDefaultLoginIsTheLibrarysDefault) {
    // No users are set, so the node accepts the library's default user and password and refuses
    // other pairs with 801.
    TestCluster cluster{ClusterOptions()};
    StubClient client(cluster.port(0));
    EXPECT_EQ(client.login(orvex::kDefaultUser, orvex::kDefaultPassword).status.code, 200);
    client.logout();
    StubClient other(cluster.port(0));
    EXPECT_EQ(other.login("root", "root").status.code, 801);
}

// Every value type is written in one record, plus a value with no type. The series are read back
// through a raw-data query and a last-data query, both decoded as TsBlocks.
TEST_F(ClusterServerTest, RecordsOfEveryTypeReadBackThroughRawAndLastDataQueries) {
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    struct Case {
        const char* measurement;
        char type;
        std::function<void(MyStringBuffer&)> put;
        std::string text;
    };
    // Each case gives the type byte, the encoder of the value and its expected text. The text case
    // keeps an embedded NUL byte and the blob case a byte over 0x7f, to show both pass through
    // unchanged.
    const std::vector<Case> cases = {
        {"b", 0, [](MyStringBuffer& b) { b.putBool(true); }, "true"},
        {"i", 1, [](MyStringBuffer& b) { b.putInt(-7); }, "-7"},
        {"l", 2, [](MyStringBuffer& b) { b.putInt64(INT64_MIN); }, std::to_string(INT64_MIN)},
        {"f", 3, [](MyStringBuffer& b) { b.putFloat(1.5f); }, "1.5"},
        {"d", 4, [](MyStringBuffer& b) { b.putDouble(-0.25); }, "-0.25"},
        {"t", 5, [](MyStringBuffer& b) { b.putString(std::string("a\0b", 3)); },
         std::string("a\0b", 3)},
        {"ts", 8, [](MyStringBuffer& b) { b.putInt64(42); }, "42"},
        {"day", 9, [](MyStringBuffer& b) { b.putInt(20240229); }, "20240229"},
        {"blob", 10, [](MyStringBuffer& b) { b.putString("\xff"); }, "\xff"},
        {"s", 11, [](MyStringBuffer& b) { b.putString(""); }, ""},
    };
    MyStringBuffer values;
    std::vector<std::string> measurements, paths;
    for (const Case& c : cases) {
        // Each value is written as its type byte followed by its encoding, the layout
        // `recordRequest` expects.
        values.putChar(c.type);
        c.put(values);
        measurements.push_back(c.measurement);
        paths.push_back(std::string("root.sg.d1.") + c.measurement);
    }
    // The 0xFF type byte has no value after it. The record is still accepted, but nothing is
    // stored for "untyped", as checked below.
    values.putChar(static_cast<char>(0xFF));  // a value without a type is not stored
    measurements.push_back("untyped");
    TSStatus status;
    client.stub().insertRecord(
        status, recordRequest(client.sessionId(), "root.sg.d1", measurements, values.str, 5));
    ASSERT_EQ(status.code, 200) << status.message;

    TSInsertStringRecordReq text;
    text.__set_sessionId(client.sessionId());
    text.__set_prefixPath("root.sg.d1");
    // "12" is parsed into the existing INT32 series `i`. "note" did not exist, and it becomes a
    // TEXT series.
    text.__set_measurements({"i", "note"});  // an existing INT32 series, and a new one
    text.__set_values({"12", "hello"});
    text.__set_timestamp(6);
    client.stub().insertStringRecord(status, text);
    ASSERT_EQ(status.code, 200) << status.message;
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.untyped"), 0u);

    TSRawDataQueryReq raw;
    raw.__set_sessionId(client.sessionId());
    raw.__set_paths(paths);
    raw.__set_startTime(0);
    // The range is half open: time 6 of the text record lies outside it, so only the time 5 record
    // is read.
    raw.__set_endTime(6);
    raw.__set_statementId(client.statementId());
    raw.__set_fetchSize(10);
    TSExecuteStatementResp resp;
    client.stub().executeRawDataQueryV2(resp, raw);
    ASSERT_EQ(resp.status.code, 200) << resp.status.message;
    // The query is closed before the result is inspected, so a failed assertion that returns early
    // does not leave it open.
    TSCloseOperationReq close;
    close.__set_sessionId(client.sessionId());
    close.__set_queryId(resp.queryId);
    TSStatus closed;
    client.stub().closeOperation(closed, close);
    // Block 0 is the fixture's empty block, and block 1 holds the rows.
    ASSERT_EQ(resp.queryResult.size(), 2u);  // the fixture's empty block, then the rows
    auto block = TsBlock::deserialize(resp.queryResult[1]);
    ASSERT_EQ(block->getPositionCount(), 1);  // time 6 lies outside [0, 6)
    EXPECT_EQ(block->getTimeByIndex(0), 5);
    for (size_t c = 0; c < cases.size(); ++c) {
        // The type names follow the order of `paths`, which is the order of the cases.
        EXPECT_EQ(resp.dataTypeList[c], typeName(cases[c].type)) << cases[c].measurement;
    }
    // Columns follow `paths`: column 0 is b, column 2 is l, column 5 is t and column 7 is day.
    EXPECT_TRUE(block->getColumn(0)->getBoolean(0));
    EXPECT_EQ(block->getColumn(2)->getLong(0), INT64_MIN);
    EXPECT_EQ(block->getColumn(5)->getBinary(0)->getStringValue(), cases[5].text);
    EXPECT_EQ(block->getColumn(7)->getInt(0), 20240229);

    TSLastDataQueryReq last;
    last.__set_sessionId(client.sessionId());
    last.__set_paths({"root.sg.d1.i", "root.sg.d1.note", "root.sg.d1.t"});
    // INT64_MIN as the lower bound lets every series' last point qualify.
    last.__set_time(INT64_MIN);
    last.__set_statementId(client.statementId());
    TSExecuteStatementResp lastResp;
    client.stub().executeLastDataQuery(lastResp, last);
    ASSERT_EQ(lastResp.status.code, 200);
    close.__set_queryId(lastResp.queryId);
    client.stub().closeOperation(closed, close);
    // Block 0 is the empty block, as in the raw query. `at` fails loudly if the second block is
    // missing.
    auto lastBlock = TsBlock::deserialize(lastResp.queryResult.at(1));
    // One row per requested path, in request order: i, note, t.
    ASSERT_EQ(lastBlock->getPositionCount(), 3);
    // Column 1 holds the last value as text. For `i` that is "12", written at time 6 by the string
    // record.
    EXPECT_EQ(lastBlock->getColumn(1)->getBinary(0)->getStringValue(), "12");
    // Column 2 is the series type. Row 1 shows that "note" was created as TEXT.
    EXPECT_EQ(lastBlock->getColumn(2)->getBinary(1)->getStringValue(), "TEXT");
    // The last point of `t` is the time 5 record, since the string record did not touch it.
    EXPECT_EQ(lastBlock->getTimeByIndex(2), 5);
    client.logout();
}

// One scripted answer replaces the node's own rows for a single query. The next identical query is
// answered by the live cluster again.
TEST_F(ClusterServerTest, ScriptedRowsAnswerAQueryInPlaceOfTheStore) {
    ResultSet urls;
    urls.ignoreTimeStamp = true;
    urls.addColumn("RpcAddress", kText);
    urls.addColumn("RpcPort", kInt32);
    urls.times = {0, 0};
    urls.rows = {{Value::bytes(kText, "0.0.0.0"), Value::integer(kInt32, 6667)},
                 {Value::null(kText), Value::null(kInt32)}};
    cluster().script(0, "executeQueryStatementV2", Scripted::answerRows(urls));
    StubClient client(cluster().port(0));
    ASSERT_EQ(client.login().status.code, 200);
    EXPECT_EQ(client.query("SHOW AVAILABLE URLS").rows,
              (Rows{{"0.0.0.0", "6667"}, {"null", "null"}}));
    // The script was used up by the first query, so this one lists the two live nodes.
    EXPECT_EQ(client.query("SHOW AVAILABLE URLS").rows.size(), 2u);  // the live nodes again
    client.logout();
}

// An unclosed query and session are named in the leftovers report. Closing the query, then
// dropping the connection, empties the report, and the session is counted as lost, not closed.
TEST(ClusterLeftoversTest, OpenQueriesAndSessionsAreReportedUntilClosed) {
    TestCluster cluster;
    StubClient client(cluster.port());
    ASSERT_EQ(client.login().status.code, 200);
    TSExecuteStatementReq req;
    req.__set_sessionId(client.sessionId());
    req.__set_statementId(client.statementId());
    req.__set_statement("SHOW AVAILABLE URLS");
    TSExecuteStatementResp resp;
    client.stub().executeQueryStatementV2(resp, req);
    ASSERT_EQ(resp.status.code, 200);

    // With a wait of 0, the report of what is open right now comes back at once.
    std::string open = cluster.waitUntilNothingOpen(0);
    EXPECT_NE(open.find("query " + std::to_string(resp.queryId)), std::string::npos) << open;
    EXPECT_NE(open.find("session " + std::to_string(client.sessionId())), std::string::npos)
        << open;

    TSCloseOperationReq close;
    close.__set_sessionId(client.sessionId());
    close.__set_queryId(resp.queryId);
    TSStatus status;
    client.stub().closeOperation(status, close);
    // Closing the operation is what clears the open query; the session is still open here.
    EXPECT_EQ(cluster.counters().openQueries, 0);
    // No closeSession is sent; the connection just ends, which ends the session with it.
    client.close();  // no closeSession: the session ends with its connection
    EXPECT_EQ(cluster.waitUntilNothingOpen(), "");
    // A session that ends with its connection counts as lost, not as closed.
    EXPECT_EQ(cluster.counters().lostSessions, 1);
    EXPECT_EQ(cluster.counters().closedSessions, 0);
}
