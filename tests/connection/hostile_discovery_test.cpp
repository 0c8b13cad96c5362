// Node discovery against a node whose "SHOW AVAILABLE URLS" answer is hostile or broken:
// endless, run-length, or far longer than any cluster. Each answer must leave a refresh
// bounded (counted in rows stored and batches fetched) and let the supplier, and a session
// over it, be opened and released.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"
#include "connection/DiscoverySettings.h"
#include "connection/NodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "query/TsBlock.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/NodeListAnswer.h"
#include "support/Promptly.h"
#include "support/ResultBlocks.h"
#include "support/TestEndpoint.h"
#include "support/TsBlockBuilder.h"

namespace {

using orvex::cluster::ClusterFixture;
using orvex::cluster::ClusterOptions;
using orvex::cluster::encodeBatch;
using orvex::cluster::endlessNodeListAnswer;
using orvex::cluster::nodeListAnswer;
using orvex::cluster::ResultSet;
using orvex::cluster::Scripted;
using orvex::discovery::kMaxNodeListFetches;
using orvex::discovery::kMaxNodeListRows;
using orvex::test::eventually;
using orvex::test::intCell;
using orvex::test::loopback;
using orvex::test::textCell;
using orvex::test::TsBlockBuilder;

// Far beyond anything a bounded refresh needs; only a hang gets near it.
constexpr std::chrono::seconds kHangLimit(30);
// Ports no node listens on: the answers name them, nothing connects to them.
constexpr int kFirstNamedPort = 20000;

bool returnsInTime(std::function<void()> call) {
    return orvex::test::endsWithin(kHangLimit, std::move(call));
}

// `first`, then `count - 1` distinct named nodes.
std::vector<TEndPoint> distinctNodes(const TEndPoint& first, int count) {
    std::vector<TEndPoint> nodes = {first};
    for (int i = 1; i < count; ++i) nodes.push_back(loopback(kFirstNamedPort + i));
    return nodes;
}

// Every batch is one block without rows, and more data is always promised.
ResultSet endlessEmptyBatches(const TEndPoint& first) {
    ResultSet rs = endlessNodeListAnswer({first});
    rs.preparedBlocks[0] = {TsBlockBuilder()
                                .times({})
                                .column(TSDataType::TEXT, {})
                                .column(TSDataType::INT32, {})
                                .build()};
    return rs;
}

// One batch of 200 run-length blocks, each claiming the most rows a small block may claim
// for one node: 200,000 rows in a few kilobytes.
ResultSet runLengthBlocks(const TEndPoint& first) {
    ResultSet rs = nodeListAnswer({first});
    std::vector<std::string> blocks;
    for (int b = 0; b < 200; ++b) {
        const TEndPoint node = b == 0 ? first : loopback(kFirstNamedPort + b);
        blocks.push_back(
            TsBlockBuilder()
                .runLengthTimes(0, static_cast<int32_t>(TsBlock::kClaimedRowsAlwaysAllowed))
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
         [](const TEndPoint& first) { return endlessNodeListAnswer(distinctNodes(first, 1000)); },
         1000, true},
        {"endless list of empty batches", endlessEmptyBatches, 1, true},
        // Each block's rows count one by one towards the row cap: the blocks read before it
        // is reached give a node each.
        {"run-length blocks", runLengthBlocks,
         static_cast<size_t>(kMaxNodeListRows / TsBlock::kClaimedRowsAlwaysAllowed), true},
        {"200,000 distinct nodes in one reply",
         [](const TEndPoint& first) { return nodeListAnswer(distinctNodes(first, 200000)); },
         static_cast<size_t>(kMaxNodeListRows), true},
        {"a list just within the row cap",
         [](const TEndPoint& first) {
             return nodeListAnswer(distinctNodes(first, kMaxNodeListRows));
         },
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

    // Queues the case's answer on node 0 for the refreshes of a supplier (the start's, and a
    // background one should it come), and notes the requests so far.
    void startCase(const HostileAnswer& c) {
        cluster().clearScripts();
        queriesBefore_ = discoveryQueries();
        fetchesBefore_ = fetches();
        ResultSet rs = c.answer(cluster().endpoint(0));
        // Encoded here, ahead of the queries: a slow (sanitized) node must not outlast the
        // discovery connection's timeout while it encodes a long answer.
        if (rs.preparedBlocks.empty()) {
            rs.preparedBlocks[0] = encodeBatch(rs, 0, rs.rows.size(), clusterOptions().blocks);
        }
        auto answer = std::make_shared<const ResultSet>(std::move(rs));
        for (int i = 0; i < 2; ++i) {
            cluster().script(0, "executeQueryStatementV2", Scripted::answerRows(answer));
        }
    }
    size_t caseQueries() { return discoveryQueries() - queriesBefore_; }
    size_t caseFetches() { return fetches() - fetchesBefore_; }
    size_t discoveryQueries() { return cluster().requests("executeQueryStatementV2").size(); }
    size_t fetches() { return cluster().requests("fetchResultsV2").size(); }

    // The refresh of a supplier's start has read its answer and closed its query.
    testing::AssertionResult startRefreshDone() {
        return eventually("the refresh of the start read its answer and closed it", [&] {
            return caseQueries() >= 1 && cluster().counters().openQueries == 0;
        });
    }

private:
    size_t queriesBefore_ = 0;
    size_t fetchesBefore_ = 0;
};

TEST_F(HostileDiscoveryTest, SupplierKeepsEachAnswerWithinTheCaps) {
    const TEndPoint node = cluster().endpoint(0);
    for (const HostileAnswer& c : hostileAnswers()) {
        SCOPED_TRACE(c.name);
        startCase(c);
        testing::internal::CaptureStdout();
        auto created = std::make_shared<std::shared_ptr<NodesSupplier>>();
        ASSERT_TRUE(returnsInTime([created, node] {
            *created = NodesSupplier::create({node}, orvex::kDefaultUser, orvex::kDefaultPassword,
                                             SslConfig(), "", 4096, 1048576, 1000, false, "V_1_0",
                                             60000, RoundRobinPolicy::select);
        }));
        std::shared_ptr<NodesSupplier> supplier = std::move(*created);
        ASSERT_TRUE(startRefreshDone());
        std::vector<TEndPoint> list = supplier->getEndPointList();
        ASSERT_TRUE(
            returnsInTime([supplier = std::move(supplier)]() mutable { supplier.reset(); }));
        const std::string out = testing::internal::GetCapturedStdout();

        ASSERT_EQ(list.size(), c.storedNodes);
        EXPECT_EQ(list.front(), node) << "the answer's first node leads the list";
        EXPECT_EQ(caseQueries(), 1u);
        EXPECT_LE(caseFetches(), caseQueries() * kMaxNodeListFetches);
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
        // The refresh in open(); the refresh thread's first comes only after its interval.
        startCase(c);

        testing::internal::CaptureStdout();
        auto session = std::make_shared<Session>(std::vector<std::string>{url}, orvex::kDefaultUser,
                                                 orvex::kDefaultPassword);
        EXPECT_TRUE(returnsInTime([session] { session->open(); }));
        EXPECT_TRUE(returnsInTime([session] { session->close(); }));
        EXPECT_TRUE(returnsInTime([session = std::move(session)]() mutable { session.reset(); }));
        testing::internal::GetCapturedStdout();

        EXPECT_GE(caseQueries(), 1u);
        EXPECT_LE(caseQueries(), 2u);
        EXPECT_LE(caseFetches(), caseQueries() * kMaxNodeListFetches);
    }
}

}  // namespace
