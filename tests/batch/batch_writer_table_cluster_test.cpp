// A table writer on a cluster of three nodes: the rows of one table go to the nodes leading
// their devices, and a node that refuses or does not answer costs only the rows it was sent,
// handed back as tablets of exactly those rows; what the other nodes stored is not counted
// and is not sent again.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BatchWriter.h"
#include "DeviceID.h"
#include "Exceptions.h"
#include "Session.h"
#include "TableSession.h"
#include "batch/BatchTestSupport.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"

using namespace orvex::cluster;
using orvex::test::noDelay;

namespace {

constexpr size_t kNodes = 3;
constexpr size_t kTags = 9;
constexpr int64_t kRows = 100;

// Tag k's rows are at times k * 1000 + t, so that a row's time names its tag.
int64_t timeOf(size_t tag, int64_t t) { return static_cast<int64_t>(tag) * 1000 + t; }
size_t tagOf(int64_t time) { return static_cast<size_t>(time / 1000); }
std::string tagName(size_t tag) { return "k" + std::to_string(tag); }

class BatchWriterTableClusterTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions options;
        options.nodes = kNodes;
        return options;
    }

    void SetUp() override {
        ClusterFixture::SetUp();
        session = orvex::test::makeSession({cluster().url(0)});
        session->setSqlDialect("table");
        session->open();
        table = std::make_unique<TableSession>(session);
        // Tag k's device is led by node k % 3, and the session knows it: every tablet of
        // the table is split into one group of three devices per node.
        for (size_t k = 0; k < kTags; ++k) {
            auto device = std::make_shared<storage::StringArrayDeviceID>(
                std::vector<std::string>{"t1", tagName(k)});
            orvex::test::implOf(*session).router().handleRedirection(
                device, cluster().endpoint(k % kNodes));
        }
    }
    void TearDown() override {
        table.reset();
        if (session) session->close();
        session.reset();
        ClusterFixture::TearDown();
    }

    void addRows(BatchWriter& writer) {
        for (size_t k = 0; k < kTags; ++k) {
            for (int64_t t = 0; t < kRows; ++t) {
                std::string tag = tagName(k);
                double v = static_cast<double>(t);
                writer.addRow("t1", timeOf(k, t), {"tag", "v"},
                              {TSDataType::STRING, TSDataType::DOUBLE},
                              {ColumnCategory::TAG, ColumnCategory::FIELD},
                              {&tag[0], reinterpret_cast<char*>(&v)});
            }
        }
    }

    std::shared_ptr<Session> session;
    std::unique_ptr<TableSession> table;
};

// Node 1 refuses its rows and node 2 does not answer within the call's time: the rows of
// their six devices are lost and handed back, each lost tablet holding rows of one node
// only; node 0's rows are stored once and not counted. Sent again, the lost rows complete
// the table.
TEST_F(BatchWriterTableClusterTest, ARefusingAndAFrozenNodeLoseOnlyTheirOwnRows) {
    cluster().script(1, "insertTablet", Scripted::withStatus(500, "disk full"));
    cluster().script(2, "insertTablet", Scripted::delay(10000));
    BatchWriterOptions o = noDelay();
    o.closeTimeoutMs = 500;  // also the longest one call may take
    BatchWriter writer(*table, o);
    addRows(writer);
    std::vector<Tablet> lost;
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), 6u * kRows) << e.what();
        EXPECT_EQ(e.devices(), std::vector<std::string>{"t1"});
        lost = e.tablets();
    }
    // One request per node, none sent again.
    EXPECT_EQ(cluster().requests("insertTablet").size(), kNodes);
    EXPECT_EQ(cluster().store().tableRowCount("t1"), 3u * kRows);

    // Two tablets, one of each failed node, each with every row of that node's devices.
    ASSERT_EQ(lost.size(), 2u);
    std::set<size_t> nodes;
    for (const Tablet& tablet : lost) {
        std::map<size_t, size_t> rowsOfTag;
        for (size_t r = 0; r < tablet.rowSize; ++r) ++rowsOfTag[tagOf(tablet.timestamps[r])];
        ASSERT_EQ(rowsOfTag.size(), 3u);
        const size_t node = rowsOfTag.begin()->first % kNodes;
        nodes.insert(node);
        for (const auto& tag : rowsOfTag) {
            EXPECT_EQ(tag.first % kNodes, node) << "tag " << tag.first;
            EXPECT_EQ(tag.second, static_cast<size_t>(kRows)) << "tag " << tag.first;
        }
    }
    EXPECT_EQ(nodes, (std::set<size_t>{1, 2}));

    // The frozen node's call ends with it; what was handed back is ready to be written again.
    writer.close();
    cluster().clearScripts();
    cluster().stopNode(2);
    cluster().startNode(2);
    for (Tablet& tablet : lost) table->insert(tablet);
    EXPECT_EQ(cluster().store().tableRowCount("t1"), kTags * kRows);
}

// A table that goes to one node as it is (no split) and is refused hands back the whole
// tablet; the public insert still raises the refusal with its class.
TEST_F(BatchWriterTableClusterTest, AnUnsplitTableRefusedWholeIsHandedBackWhole) {
    BatchWriter writer(*table, noDelay());
    std::string tag = tagName(0);  // led by node 0: every row of the tablet goes there
    for (int64_t t = 0; t < 5; ++t) {
        double v = static_cast<double>(t);
        writer.addRow("t1", t, {"tag", "v"}, {TSDataType::STRING, TSDataType::DOUBLE},
                      {ColumnCategory::TAG, ColumnCategory::FIELD},
                      {&tag[0], reinterpret_cast<char*>(&v)});
    }
    cluster().script(0, "insertTablet", Scripted::withStatus(500, "disk full"));
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), 5u);
        ASSERT_EQ(e.tablets().size(), 1u);
        EXPECT_EQ(e.tablets()[0].rowSize, 5u);
        try {
            std::rethrow_exception(e.cause());
        } catch (const ExecutionException& cause) {
            EXPECT_STREQ(cause.what(), "500: disk full");
        } catch (...) {
            ADD_FAILURE() << "the cause lost its class";
        }
    }
    writer.close();

    Tablet rows = orvex::test::tableTablet({{tagName(0), 1}});
    cluster().script(0, "insertTablet", Scripted::withStatus(500, "disk full"));
    EXPECT_THROW(
        {
            try {
                table->insert(rows);
            } catch (const ExecutionException& e) {
                EXPECT_STREQ(e.what(), "500: disk full");
                throw;
            }
        },
        ExecutionException);
}

}  // namespace
