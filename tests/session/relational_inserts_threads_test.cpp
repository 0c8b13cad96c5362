// Table-model tablet writes: sent whole while no device is cached, split by the device
// of each row once the cluster has recommended nodes, groups sent in parallel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceID.h"
#include "Exceptions.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/WireDecoding.h"

using namespace orvex::cluster;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::tableTablet;

namespace {

// Builds the device ID of a row of table t1 with the given tag value; the lookups below find cache
// entries with it, so it equals the key the session stores.
std::shared_ptr<storage::IDeviceID> device(const std::string& tag) {
    return std::make_shared<storage::StringArrayDeviceID>(std::vector<std::string>{"t1", tag});
}

class RelationalInsertsTest : public orvex::test::SessionClusterFixture {
protected:
    // The cluster is started by the base SetUp before the session connects to node 0; the table
    // dialect is set before open.
    void SetUp() override {
        SessionClusterFixture::SetUp();
        session = orvex::test::makeSession({cluster().url(0)});
        session->setSqlDialect("table");
        session->open();
    }
    // Only insertTablet requests are counted, and only those recorded since the last
    // clearRequests.
    std::vector<RequestRecord> sent() { return cluster().requests("insertTablet"); }
};

TEST_F(RelationalInsertsTest, EmptyCacheSendsTheTabletWholeAndSorted) {
    // Rows are (tag, time) pairs. With nothing cached the tablet goes whole to node 0, and its
    // times arrive as 1, 2, 3 while the caller's copy still starts at 3, so the sort works on a
    // copy. Column 0 is the tag column and column 1 the field.
    Tablet t = tableTablet({{"a", 3}, {"b", 1}, {"a", 2}});
    t.isAligned = true;
    session->insertRelationalTablet(t);
    EXPECT_EQ(t.timestamps[0], 3);  // the caller's tablet keeps its order

    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = *requests[0].as<TSInsertTabletReq>();
    EXPECT_EQ(requests[0].node, 0u);
    EXPECT_TRUE(r.__isset.writeToTable);
    EXPECT_TRUE(r.writeToTable);
    EXPECT_TRUE(r.isAligned);
    EXPECT_EQ(r.columnCategories, (std::vector<int8_t>{0, 1}));
    EXPECT_EQ(r.sessionId, routes().defaultSessionConnection->getSessionId());
    EXPECT_EQ(decodeTabletTimes(r.timestamps, r.size), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(cluster().store().tableRowCount("t1"), 3u);
}

TEST_F(RelationalInsertsTest, OnlyTagColumnsLeftWhenFieldsAreAllNull) {
    Tablet t = tableTablet({{"a", 1}});
    // Marking every row of column 1 null leaves only the tag column in the request.
    t.bitMaps[1].markAll();
    session->insertRelationalTablet(t);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].as<TSInsertTabletReq>()->measurements, (std::vector<std::string>{"tag"}));
}

// The first write teaches the cache from the per-row recommendations; the second is split
// by device and sent to both nodes in parallel.
TEST_F(RelationalInsertsTest, RecommendationsFillTheCacheAndSplitLaterWrites) {
    // Node 1 leads device a. The first write still goes whole to node 0; its reply teaches the
    // cache a single entry, for a on node 1, and opens a second connection. Row 2, the second row
    // of device a, has its field marked null.
    cluster().setLeader("t1.a", 1);
    Tablet t = tableTablet({{"a", 1}, {"b", 2}, {"a", 3}});
    t.bitMaps[1].mark(2);
    session->insertRelationalTablet(t);
    ASSERT_EQ(routes().tableModelDeviceIdToEndpoint.size(), 1u);
    EXPECT_EQ(routes().tableModelDeviceIdToEndpoint.at(device("a")).port, cluster().port(1));
    EXPECT_EQ(routes().endPointToSessionConnection.size(), 2u);

    cluster().clearRequests();
    session->insertRelationalTablet(t);
    auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    // Rows of a at times 1 and 3 go to node 1, with the null field now the second cell of that
    // request; b at time 2 stays on node 0. cells is indexed by column, then row. Each request
    // carries the session id of the connection to its own node.
    for (const auto& record : requests) {
        const auto& r = *record.as<TSInsertTabletReq>();
        EXPECT_FALSE(r.isAligned);
        EXPECT_TRUE(r.writeToTable);
        auto cells = decodeTabletValues(r.values, r.types, r.size);
        if (record.node == 1) {
            EXPECT_EQ(decodeTabletTimes(r.timestamps, r.size), (std::vector<int64_t>{1, 3}));
            EXPECT_FALSE(cells[1][0].isNull);
            EXPECT_TRUE(cells[1][1].isNull);
            EXPECT_EQ(cells[0][1].s, "a");
        } else {
            EXPECT_EQ(decodeTabletTimes(r.timestamps, r.size), (std::vector<int64_t>{2}));
            EXPECT_EQ(cells[0][0].s, "b");
        }
        EXPECT_EQ(r.sessionId, record.node == 1
                                   ? impl()
                                         .routes().snapshot()
                                         .endPointToSessionConnection.at(cluster().endpoint(1))
                                         ->getSessionId()
                                   : routes().defaultSessionConnection->getSessionId());
    }

    // One device: no split, the whole tablet to its node.
    cluster().clearRequests();
    // Every row belongs to device a, so the tablet is sent unsplit to node 1 with both rows.
    Tablet onlyA = tableTablet({{"a", 7}, {"a", 8}});
    session->insertRelationalTablet(onlyA);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].node, 1u);
    EXPECT_EQ(sent()[0].as<TSInsertTabletReq>()->size, 2);
}

TEST_F(RelationalInsertsTest, FailuresKeepTheirClasses) {
    // A status of 500 from the node is raised as an ExecutionException whose text is the code, a
    // colon and the message.
    cluster().script(0, "insertTablet", Scripted::withStatus(500, "disk full"));
    Tablet t = tableTablet({{"a", 1}});
    try {
        session->insertRelationalTablet(t);
        FAIL() << "no exception";
    } catch (const ExecutionException& e) {
        EXPECT_STREQ(e.what(), "500: disk full");
    }

    // Two groups fail: the first started one is raised, after both have ended.
    impl().router().handleRedirection(device("a"), cluster().endpoint(1));
    cluster().script(0, "insertTablet", Scripted::withStatus(500, "m0"));
    cluster().script(1, "insertTablet", Scripted::withStatus(500, "m1"));
    Tablet two = tableTablet({{"a", 1}, {"b", 2}});
    const std::string message = orvexMessage([&] { session->insertRelationalTablet(two); });
    EXPECT_TRUE(message == "500: m0" || message == "500: m1") << message;
    EXPECT_EQ(sent().size(), 3u);

    // After close, every insert is refused with the not-open message before anything is sent.
    session->close();
    EXPECT_EQ(orvexMessage([&] { session->insertRelationalTablet(t); }),
              "Session is not open, please invoke Session.open() first");
}

// A single group whose node is gone is dropped and written on the default connection.
TEST_F(RelationalInsertsTest, BrokenNodeFallsBackToTheDefaultConnection) {
    // With node 1 stopped, the write drops that node's connection and its cache entry, and both
    // rows are stored through node 0. Node 1 is started again before the test ends.
    impl().router().handleRedirection(device("a"), cluster().endpoint(1));
    cluster().stopNode(1);
    Tablet t = tableTablet({{"a", 1}, {"a", 2}});
    session->insertRelationalTablet(t);
    EXPECT_EQ(routes().endPointToSessionConnection.count(cluster().endpoint(1)), 0u);
    EXPECT_TRUE(routes().tableModelDeviceIdToEndpoint.empty());
    EXPECT_EQ(cluster().store().tableRowCount("t1"), 2u);
    cluster().startNode(1);
}

}  // namespace
