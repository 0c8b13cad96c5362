// Node discovery against a node whose "SHOW AVAILABLE URLS" answer is hostile or broken:
// endless, run-length, or far longer than any cluster. Each answer must leave a refresh
// bounded (counted in rows stored and batches fetched) and let the supplier, and a session
// over it, be opened and released.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Session.h"
#include "connection/DiscoverySettings.h"
#include "connection/NodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "support/ClusterFixture.h"
#include "support/TestEndpoint.h"
#include "support/TsBlockBuilder.h"

namespace {

using orvex::cluster::ClusterFixture;
using orvex::cluster::ClusterOptions;
using orvex::cluster::kInt32;
using orvex::cluster::kText;
using orvex::cluster::ResultSet;
using orvex::cluster::Scripted;
using orvex::cluster::Value;
using orvex::discovery::kMaxNodeListFetches;
using orvex::discovery::kMaxNodeListRows;
using orvex::test::intCell;
using orvex::test::loopback;
using orvex::test::textCell;
using orvex::test::TsBlockBuilder;

// Far beyond anything a bounded refresh needs; only a hang gets near it.
constexpr std::chrono::seconds kHangLimit(30);
// Ports no node listens on: the answers name them, nothing connects to them.
constexpr int kFirstNamedPort = 20000;

// Runs `call` on its own thread and reports whether it returned within kHangLimit. Whatever
// the call uses must be owned by it, since a hung thread is left behind.
bool returnsInTime(std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    return finished.wait_for(kHangLimit) == std::future_status::ready;
}

ResultSet nodeColumns() {
    ResultSet rs;
    rs.ignoreTimeStamp = true;
    rs.addColumn("RpcAddress", kText);
    rs.addColumn("RpcPort", kInt32);
    return rs;
}

void addNode(ResultSet& rs, const TEndPoint& node) {
    rs.times.push_back(0);
    rs.rows.push_back({Value::bytes(kText, node.ip), Value::integer(kInt32, node.port)});
}

// `first`, then `count - 1` distinct named nodes.
ResultSet distinctNodes(const TEndPoint& first, int count) {
    ResultSet rs = nodeColumns();
    addNode(rs, first);
    for (int i = 1; i < count; ++i) addNode(rs, loopback(kFirstNamedPort + i));
    return rs;
}

// Every batch names the same rows again and reports more data.
ResultSet endless(ResultSet rs) {
    rs.endless = true;
    return rs;
}

// Every batch is one block without rows, and more data is always promised.
ResultSet endlessEmptyBatches(const TEndPoint& first) {
    ResultSet rs = endless(distinctNodes(first, 1));
    rs.preparedBlocks[0] = {TsBlockBuilder()
                                .times({})
                                .column(TSDataType::TEXT, {})
                                .column(TSDataType::INT32, {})
                                .build()};
    return rs;
}

// One batch of 200 run-length blocks, each claiming 65,536 rows of one node: 13 million
// rows in a few kilobytes.
ResultSet runLengthBlocks(const TEndPoint& first) {
    ResultSet rs = distinctNodes(first, 1);
    std::vector<std::string> blocks;
    for (int b = 0; b < 200; ++b) {
        const TEndPoint node = b == 0 ? first : loopback(kFirstNamedPort + b);
        blocks.push_back(TsBlockBuilder()
                             .runLengthTimes(0, 65536)
                             .runLengthColumn(TSDataType::TEXT, textCell(node.ip))
                             .runLengthColumn(TSDataType::INT32, intCell(node.port))
                             .build());
    }
    rs.preparedBlocks[0] = std::move(blocks);
    return rs;
}

struct HostileAnswer {
    std::string name;
    std::function<ResultSet(const TEndPoint& first)> answer;
    size_t storedNodes;  // nodes in the list after the refreshes
    bool cut;            // the answer goes beyond a cap and is cut with a warning
};

std::vector<HostileAnswer> hostileAnswers() {
    return {
        {"endless list, 1000 nodes a batch",
         [](const TEndPoint& first) { return endless(distinctNodes(first, 1000)); }, 1000, true},
        {"endless list of empty batches", endlessEmptyBatches, 1, true},
        {"run-length blocks", runLengthBlocks, 1, true},
        {"200,000 distinct nodes in one reply",
         [](const TEndPoint& first) { return distinctNodes(first, 200000); },
         static_cast<size_t>(kMaxNodeListRows), true},
        {"a list just within the row cap",
         [](const TEndPoint& first) { return distinctNodes(first, kMaxNodeListRows); },
         static_cast<size_t>(kMaxNodeListRows), false},
    };
}

class HostileDiscoveryTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        // A first batch takes every row the answer has, as one reply.
        o.defaultFetchSize = 1 << 20;
        o.logRequestBodies = false;
        return o;
    }

    // Queues `rs` as node 0's answer to the next `times` discovery queries.
    void answerDiscovery(const ResultSet& rs, int times) {
        auto shared = std::make_shared<const ResultSet>(rs);
        for (int i = 0; i < times; ++i) {
            cluster().script(0, "executeQueryStatementV2", Scripted::answerRows(shared));
        }
    }
    size_t discoveryQueries() { return cluster().requests("executeQueryStatementV2").size(); }
    size_t fetches() { return cluster().requests("fetchResultsV2").size(); }

    // Both refreshes of a supplier's start, counted from `queriesBefore`, have read their
    // answer and closed its query.
    bool bothStartRefreshesDone(size_t queriesBefore) {
        for (int i = 0; i < 2000; ++i) {
            if (discoveryQueries() >= queriesBefore + 2 && cluster().counters().openQueries == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(HostileDiscoveryTest, SupplierKeepsEachAnswerWithinTheCaps) {
    const TEndPoint node = cluster().endpoint(0);
    for (const HostileAnswer& c : hostileAnswers()) {
        SCOPED_TRACE(c.name);
        cluster().clearScripts();
        const size_t queriesBefore = discoveryQueries();
        const size_t fetchesBefore = fetches();
        answerDiscovery(c.answer(node), 2);

        testing::internal::CaptureStdout();
        auto created = std::make_shared<std::shared_ptr<NodesSupplier>>();
        ASSERT_TRUE(returnsInTime([created, node] {
            *created = NodesSupplier::create({node}, "root", "pw", SslConfig(), "", 4096, 1048576,
                                             1000, false, "V_1_0", 60000, RoundRobinPolicy::select);
        }));
        std::shared_ptr<NodesSupplier> supplier = std::move(*created);
        ASSERT_TRUE(bothStartRefreshesDone(queriesBefore));
        std::vector<TEndPoint> list = supplier->getEndPointList();
        ASSERT_TRUE(
            returnsInTime([supplier = std::move(supplier)]() mutable { supplier.reset(); }));
        const std::string out = testing::internal::GetCapturedStdout();

        ASSERT_EQ(list.size(), c.storedNodes);
        EXPECT_EQ(list.front(), node) << "the answer's first node leads the list";
        const size_t queries = discoveryQueries() - queriesBefore;
        EXPECT_EQ(queries, 2u);
        EXPECT_LE(fetches() - fetchesBefore, queries * kMaxNodeListFetches);
        const std::string warning =
            "Node list from " + node.ip + ":" + std::to_string(node.port) + " cut after ";
        EXPECT_EQ(out.find(warning) != std::string::npos, c.cut) << out.substr(0, 2000);
    }
}

TEST_F(HostileDiscoveryTest, SessionOpensAndClosesWhateverTheAnswer) {
    const TEndPoint node = cluster().endpoint(0);
    const std::string url = node.ip + ":" + std::to_string(node.port);
    for (const HostileAnswer& c : hostileAnswers()) {
        SCOPED_TRACE(c.name);
        cluster().clearScripts();
        const size_t queriesBefore = discoveryQueries();
        const size_t fetchesBefore = fetches();
        // The refresh in open(), and the refresh thread's first one, which may still be
        // reading when the session closes.
        answerDiscovery(c.answer(node), 2);

        testing::internal::CaptureStdout();
        auto session = std::make_shared<Session>(std::vector<std::string>{url}, "root", "root");
        EXPECT_TRUE(returnsInTime([session] { session->open(); }));
        EXPECT_TRUE(returnsInTime([session] { session->close(); }));
        EXPECT_TRUE(returnsInTime([session = std::move(session)]() mutable { session.reset(); }));
        testing::internal::GetCapturedStdout();

        const size_t queries = discoveryQueries() - queriesBefore;
        EXPECT_GE(queries, 1u);
        EXPECT_LE(queries, 2u);
        EXPECT_LE(fetches() - fetchesBefore, queries * kMaxNodeListFetches);
    }
}

}  // namespace
