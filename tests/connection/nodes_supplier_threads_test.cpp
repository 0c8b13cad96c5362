#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/DiscoverySettings.h"
#include "connection/NodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/NodeListAnswer.h"
#include "support/Promptly.h"
#include "support/TestEndpoint.h"

namespace {

using orvex::cluster::ClusterFixture;
using orvex::cluster::ClusterOptions;
using orvex::cluster::endlessNodeListAnswer;
using orvex::cluster::Scripted;
using orvex::cluster::SilentPort;
using orvex::test::eventually;
using orvex::test::holdsWithin;
using orvex::test::loopback;

// Far beyond anything the supplier needs; only a hang gets near it.
constexpr std::chrono::seconds kHangLimit(30);

std::shared_ptr<NodesSupplier> create(const std::vector<TEndPoint>& endpoints, int64_t intervalMs) {
    return NodesSupplier::create(endpoints, orvex::kDefaultUser, orvex::kDefaultPassword,
                                 SslConfig(), "", 4096, 1048576, 1000, false, "V_1_0", intervalMs,
                                 RoundRobinPolicy::select);
}

// Releases the last reference on another thread and reports whether that returned before
// kHangLimit. A hang leaves the releasing thread behind; the test fails either way.
bool releasedWithoutHanging(std::shared_ptr<NodesSupplier> supplier) {
    return orvex::test::endsWithin(
        kHangLimit, [supplier = std::move(supplier)]() mutable { supplier.reset(); });
}

class NodesSupplierThreadsTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        return o;
    }

    size_t discoveryQueries() { return cluster().requests("executeQueryStatementV2").size(); }
    size_t fetches() { return cluster().requests("fetchResultsV2").size(); }
};

// create() refreshes; the thread's first refresh waits for the interval, so that an opening
// never meets a second refresh straight after the first.
TEST_F(NodesSupplierThreadsTest, RefreshesOnceAtStartThenWaitsForTheInterval) {
    auto supplier = create({cluster().endpoint(0)}, 60000);
    EXPECT_EQ(discoveryQueries(), 1u);
    // What is asserted is an absence: no second query for a while. A refresh thread that did
    // not wait would send one within a few milliseconds.
    EXPECT_FALSE(holdsWithin(std::chrono::milliseconds(200), [&] {
        return discoveryQueries() > 1;
    })) << "refreshed again within the interval";
    EXPECT_EQ(discoveryQueries(), 1u);
    // Destruction wakes the waiting thread instead of sitting out the 60 s interval.
    EXPECT_TRUE(releasedWithoutHanging(std::move(supplier)));
}

TEST_F(NodesSupplierThreadsTest, ShortIntervalRefreshesRepeatedly) {
    auto supplier = create({cluster().endpoint(0)}, 10);
    EXPECT_TRUE(eventually("six refreshes", [&] { return discoveryQueries() >= 6; }));
    EXPECT_EQ(cluster().counters().logins, 1);
    EXPECT_TRUE(releasedWithoutHanging(std::move(supplier)));
}

TEST_F(NodesSupplierThreadsTest, ReadersRunAlongsideTheRefreshThread) {
    const std::vector<TEndPoint> given = {cluster().endpoint(1)};
    const std::vector<TEndPoint> all = {cluster().endpoint(0), cluster().endpoint(1)};
    auto supplier = create(given, 0);
    std::vector<std::thread> readers;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::vector<TEndPoint> list = supplier->getEndPointList();
                if (list != given && list != all) ++bad[t];
                if (!supplier->getQueryEndPoint().is_initialized()) ++bad[t];
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    EXPECT_TRUE(releasedWithoutHanging(std::move(supplier)));
}

// The refresh thread meets an answer that would take every fetch it may make, each one slow.
// Releasing the supplier stops the read after the fetch in flight instead of waiting for the
// rest.
TEST_F(NodesSupplierThreadsTest, ReleaseStopsASlowEndlessAnswerAfterTheFetchInFlight) {
    cluster().script(0, "executeQueryStatementV2", Scripted::delay(0));  // served as usual
    cluster().script(0, "executeQueryStatementV2",
                     Scripted::answerRows(endlessNodeListAnswer({loopback(7001)})));
    for (int i = 0; i < orvex::discovery::kMaxNodeListFetches; ++i) {
        cluster().script(0, "fetchResultsV2", Scripted::delay(300));
    }
    // The thread's first refresh comes after a short interval.
    auto supplier = create({cluster().endpoint(0)}, 100);
    ASSERT_TRUE(eventually("a fetch of the endless answer", [&] { return fetches() >= 1; }));
    EXPECT_TRUE(releasedWithoutHanging(std::move(supplier)));
    EXPECT_LE(fetches(), 2u);
}

// A node that accepts connections and never answers: every exchange ends at the discovery
// connection's timeout, so neither creation nor the release of the supplier hangs.
TEST(NodesSupplierSilentNodeTest, SilentNodeDoesNotHangCreationOrRelease) {
    SilentPort silent;
    auto created = std::make_shared<std::promise<std::shared_ptr<NodesSupplier>>>();
    std::future<std::shared_ptr<NodesSupplier>> supplier = created->get_future();
    const int port = silent.port();
    std::thread([port, created] { created->set_value(create({loopback(port)}, 60000)); }).detach();
    ASSERT_EQ(supplier.wait_for(kHangLimit), std::future_status::ready);
    std::shared_ptr<NodesSupplier> s = supplier.get();
    EXPECT_EQ(s->getEndPointList(), std::vector<TEndPoint>{loopback(silent.port())});
    EXPECT_TRUE(releasedWithoutHanging(std::move(s)));
}

TEST(RoundRobinPolicyThreadsTest, ConcurrentSelectionsTakeDistinctPositions) {
    const std::vector<TEndPoint> nodes = {loopback(1), loopback(2), loopback(3), loopback(4)};
    std::vector<std::vector<int>> counts(4, std::vector<int>(4, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) ++counts[t][RoundRobinPolicy::select(nodes).port - 1];
        });
    }
    for (auto& th : threads) th.join();
    // 4000 consecutive counter values over 4 nodes: exactly 1000 each.
    std::vector<int> total(4, 0);
    for (const auto& c : counts) {
        for (int n = 0; n < 4; ++n) total[n] += c[n];
    }
    EXPECT_EQ(total, std::vector<int>(4, 1000));
}

}  // namespace
