// Node discovery within its bounds: the discovery connection's login has the login deadline
// of every other login, and a whole refresh one deadline (kRefreshTimeoutMs). So opening a
// session with discovery on ends within that plus the session's own login, against a node
// that trickles its login reply; the background refresh ends within it, and destroying the
// supplier while a refresh runs waits at most that plus one exchange. A refresh that races
// the supplier's end leaves no query open on the node. Under an operation time-out, the
// opening's refresh leaves the login walk time to pass a frozen node and log in on the next.
//
// Each timed case prints its measured time next to its bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionPool.h"
#include "connection/ConnectionPolicy.h"
#include "connection/DiscoverySettings.h"
#include "connection/NodesSupplier.h"
#include "connection/RoundRobinPolicy.h"
#include "support/ClusterFixture.h"
#include "support/NodeListAnswer.h"
#include "support/Promptly.h"
#include "support/TestEndpoint.h"

namespace {

using orvex::cluster::ClusterFixture;
using orvex::cluster::ClusterOptions;
using orvex::cluster::endlessNodeListAnswer;
using orvex::cluster::nodeListAnswer;
using orvex::cluster::Scripted;
using orvex::cluster::TricklingPort;
using orvex::discovery::kConnectionConnectTimeoutMs;
using orvex::discovery::kRefreshTimeoutMs;
using orvex::policy::kLoginTimeouts;

using Clock = std::chrono::steady_clock;

// What a loaded CI machine (2 cores, sanitizers) may add to a bound.
constexpr int64_t kMarginMs = 2500;
constexpr auto kGuard = std::chrono::seconds(30);
constexpr int kTrickleMs = 300;  // one byte of the login reply every so often

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void report(const std::string& name, int64_t elapsedMs, int64_t boundMs) {
    std::cout << "[ measured ] " << name << ": " << elapsedMs << " ms (bound " << boundMs
              << " ms)" << std::endl;
}

std::shared_ptr<NodesSupplier> createSupplier(const TEndPoint& node,
                                              int64_t refreshIntervalMs = 60000) {
    return NodesSupplier::create({node}, "vane", "vane", SslConfig(), "", 4096, 1048576,
                                 orvex::discovery::kConnectTimeoutMs, false, "V_1_0",
                                 refreshIntervalMs, RoundRobinPolicy::select);
}

// Opening with discovery on against a node whose login reply never completes: the
// discovery's refresh and then the session's own login each end at their bound.
TEST(DiscoveryDeadlineTest, OpeningWithDiscoveryOnEndsWithinItsBound) {
    auto trickling = std::make_shared<TricklingPort>(TricklingPort::largeFrameHeader(), kTrickleMs);
    const std::string url = "127.0.0.1:" + std::to_string(trickling->port());
    constexpr int32_t kConnectMs = 1000;
    AbstractSessionBuilder builder;
    builder.host = "";
    builder.nodeUrls = {url};
    builder.enableAutoFetch = true;
    builder.connectTimeoutMs = kConnectMs;
    auto session = std::make_shared<Session>(&builder);
    auto failure = std::make_shared<std::string>();
    auto elapsed = std::make_shared<int64_t>(0);
    ASSERT_TRUE(orvex::test::endsWithin(kGuard, [session, trickling, failure, elapsed] {
        const auto start = Clock::now();
        try {
            session->open();
        } catch (const OrvexException& e) {
            *failure = e.what();
        }
        *elapsed = msSince(start);
    }));
    const int64_t bound = kRefreshTimeoutMs + kLoginTimeouts * kConnectMs;
    report("open() with discovery on, login trickled", *elapsed, bound);
    EXPECT_LT(*elapsed, bound + kMarginMs);
    EXPECT_NE(failure->find("timed out"), std::string::npos) << *failure;
    EXPECT_NE(failure->find(url), std::string::npos) << *failure;
}

// The refresh of create() against a trickling node ends within the refresh's bound. Ending
// the supplier while its background refresh is on that node's login does not wait for the
// login's bound: the stop cuts it, so the end takes at most a connect in progress (one
// discovery connect time-out; none here, the connect is made).
TEST(DiscoveryDeadlineTest, RefreshesAreBoundedAndTheirEndCutsThemShort) {
    auto trickling = std::make_shared<TricklingPort>(TricklingPort::largeFrameHeader(), kTrickleMs);
    const TEndPoint node = orvex::test::endpoint("127.0.0.1", trickling->port());
    constexpr int64_t kIntervalMs = 100;
    auto supplier = std::make_shared<std::shared_ptr<NodesSupplier>>();
    auto created = std::make_shared<int64_t>(0);
    ASSERT_TRUE(orvex::test::endsWithin(kGuard, [supplier, trickling, node, created] {
        const auto start = Clock::now();
        *supplier = createSupplier(node, kIntervalMs);
        *created = msSince(start);
    }));
    report("NodesSupplier::create, login trickled", *created, kRefreshTimeoutMs);
    EXPECT_LT(*created, kRefreshTimeoutMs + kMarginMs);
    ASSERT_TRUE(*supplier);
    EXPECT_EQ((*supplier)->getEndPointList(), std::vector<TEndPoint>{node}) << "list kept";

    // The background refresh started after its interval and is on the trickled login now.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs + 400));
    auto destroyed = std::make_shared<int64_t>(0);
    ASSERT_TRUE(orvex::test::endsWithin(kGuard, [supplier, trickling, destroyed] {
        const auto start = Clock::now();
        supplier->reset();
        *destroyed = msSince(start);
    }));
    report("destroying the supplier during a background refresh", *destroyed,
           kConnectionConnectTimeoutMs);
    EXPECT_LT(*destroyed, kConnectionConnectTimeoutMs + kMarginMs);
}

// Opening with discovery on over nodes that all accept and never answer fails within its
// bound every time: create()'s refresh (kRefreshTimeoutMs), then the walk (a connect
// time-out per node, at least one login's kLoginTimeouts). No second refresh starts right
// after the first, and the failed opening's release of its supplier waits for none.
TEST(DiscoveryDeadlineTest, OpeningOverFrozenNodesWithDiscoveryStaysWithinItsBound) {
    constexpr int32_t kConnectMs = 400;
    constexpr int kRuns = 5;
    std::vector<std::unique_ptr<orvex::cluster::SilentPort>> frozen;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        frozen.push_back(std::make_unique<orvex::cluster::SilentPort>());
        urls.push_back("127.0.0.1:" + std::to_string(frozen.back()->port()));
    }
    const int64_t bound =
        kRefreshTimeoutMs +
        std::max<int64_t>(kLoginTimeouts, static_cast<int64_t>(urls.size())) * kConnectMs;
    for (int run = 0; run < kRuns; ++run) {
        AbstractSessionBuilder builder;
        builder.host = "";
        builder.nodeUrls = urls;
        builder.enableAutoFetch = true;
        builder.connectTimeoutMs = kConnectMs;
        auto session = std::make_shared<Session>(&builder);
        auto failure = std::make_shared<std::string>();
        auto elapsed = std::make_shared<int64_t>(0);
        ASSERT_TRUE(orvex::test::endsWithin(kGuard, [session, failure, elapsed] {
            const auto start = Clock::now();
            try {
                session->open();
            } catch (const OrvexException& e) {
                *failure = e.what();
            }
            *elapsed = msSince(start);
        }));
        report("open() with discovery on, every node frozen, run " + std::to_string(run + 1),
               *elapsed, bound);
        EXPECT_LT(*elapsed, bound + kMarginMs);
        EXPECT_NE(failure->find("No available node"), std::string::npos) << *failure;
    }
}

class DiscoveryQueryTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.defaultFetchSize = 1;  // one row a batch: a refresh fetches until its caps
        return o;
    }
};

// A refresh whose answer is still being read when the supplier ends closes its query on the
// node, or drops its connection, whenever the end comes; nothing stays open on the node.
TEST_F(DiscoveryQueryTest, ARefreshRacingTheEndLeavesNoQueryOpen) {
    const TEndPoint node = cluster().endpoint(0);
    for (int endAfterMs : {0, 30, 150, 400, 900}) {
        SCOPED_TRACE("ended after " + std::to_string(endAfterMs) + " ms");
        cluster().clearScripts();
        // create()'s refresh and the background one each read an endless answer slowly.
        for (int i = 0; i < 2; ++i) {
            cluster().script(0, "executeQueryStatementV2",
                             Scripted::answerRows(endlessNodeListAnswer({node})));
        }
        for (int i = 0; i < 2 * orvex::discovery::kMaxNodeListFetches; ++i) {
            cluster().script(0, "fetchResultsV2", Scripted::delay(60));
        }
        auto supplier = std::make_shared<std::shared_ptr<NodesSupplier>>();
        ASSERT_TRUE(orvex::test::endsWithin(
            kGuard, [supplier, node] { *supplier = createSupplier(node); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(endAfterMs));
        ASSERT_TRUE(orvex::test::endsWithin(kGuard, [supplier] { supplier->reset(); }));
        EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
    }
}

using DiscoveryOpeningTest = ClusterFixture;

// With discovery on and an operation time-out T, an opening over [frozen, good] opens on the
// good node within T, as it does with discovery off: the refresh passes the frozen node within
// one discovery connect time-out and asks the good one, and the walk that follows passes the
// frozen node again when the answer lists it first. The statement made after the opening
// reaches the good node; a session left on the frozen one would time out instead. A pool opens
// its sessions through the same code, within the T of the call that needs one.
TEST_F(DiscoveryOpeningTest, OpeningPassesAFrozenNodeAndUsesTheNextWithinTheOperationTimeout) {
    constexpr int32_t kConnectMs = 400;
    constexpr int64_t kOperationMs = 2500;  // less than the frozen node's discovery login bound
    orvex::cluster::SilentPort frozen;
    const TEndPoint frozenNode = orvex::test::endpoint("127.0.0.1", frozen.port());
    const TEndPoint good = cluster().endpoint(0);
    const std::vector<std::string> urls = {"127.0.0.1:" + std::to_string(frozen.port()),
                                           cluster().url(0)};
    const struct Case {
        const char* name;
        bool pooled;
        bool answerListsFrozen;  // else the good node's own answer: itself alone
    } cases[] = {
        {"Session, the answer lists the frozen node first", false, true},
        {"Session, the answer lists the good node alone", false, false},
        {"SessionPool, the answer lists the frozen node first", true, true},
        {"SessionPool, the answer lists the good node alone", true, false},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cluster().clearScripts();
        if (c.answerListsFrozen) {
            cluster().script(0, "executeQueryStatementV2",
                             Scripted::answerRows(nodeListAnswer({frozenNode, good})));
        }
        const std::string database = "root.opened" + std::to_string(++made);
        auto failure = std::make_shared<std::string>();
        auto elapsed = std::make_shared<int64_t>(0);
        if (c.pooled) {
            auto pool = std::make_shared<SessionPool>(urls, "vane", "vane", 1);
            pool->setEnableAutoFetch(true);
            pool->setConnectTimeoutMs(kConnectMs);
            pool->setOperationTimeoutMs(kOperationMs);
            ASSERT_TRUE(orvex::test::endsWithin(kGuard, [pool, database, failure, elapsed] {
                const auto start = Clock::now();
                try {
                    pool->executeNonQueryStatement("CREATE DATABASE " + database);
                } catch (const std::exception& e) {
                    *failure = e.what();
                }
                *elapsed = msSince(start);
                pool->close();
            }));
        } else {
            AbstractSessionBuilder builder;
            builder.host = "";
            builder.nodeUrls = urls;
            builder.enableAutoFetch = true;
            builder.connectTimeoutMs = kConnectMs;
            builder.operationTimeoutMs = kOperationMs;
            auto session = std::make_shared<Session>(&builder);
            ASSERT_TRUE(orvex::test::endsWithin(kGuard, [session, database, failure, elapsed] {
                const auto start = Clock::now();
                try {
                    session->open();
                } catch (const std::exception& e) {
                    *failure = e.what();
                }
                *elapsed = msSince(start);
                if (!failure->empty()) return;
                try {
                    session->executeNonQueryStatement("CREATE DATABASE " + database);
                } catch (const std::exception& e) {
                    *failure = e.what();
                }
                session->close();
            }));
        }
        report(std::string("opening over [frozen, good], ") + c.name, *elapsed, kOperationMs);
        EXPECT_EQ(*failure, "");
        EXPECT_TRUE(cluster().store().hasDatabase(database));
    }
}

}  // namespace
