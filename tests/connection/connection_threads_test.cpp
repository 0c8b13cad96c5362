// One connection used from several threads: its call lock runs the calls one after another
// on the one stream, and a reconnect on one thread is seen by the others only through
// copies taken under the connection's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionTestKit.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"

namespace orvex {
namespace {

using cluster::ClusterFixture;
using cluster::ClusterOptions;
using test::connect;
using test::CountedSleeps;
using test::eventually;
using test::FakeOwner;
using test::FakeSupplier;

class ConnectionThreadsTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 2;
        o.discardWrites = true;
        return o;
    }
    FakeOwner owner_;
};

TEST_F(ConnectionThreadsTest, CallsFromManyThreadsShareTheStreamOneAtATime) {
    auto c = connect(owner_, cluster().endpoint(0),
                     std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(0)}));
    cluster().clearRequests();
    constexpr int kThreads = 4;
    constexpr int kCalls = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                try {
                    // No queries here: a data set fetches and closes through the stub
                    // outside the connection's lock, so the caller keeps it to one thread.
                    switch ((t + i) % 3) {
                        case 0:
                            c->insertTablet(TSInsertTabletReq());
                            break;
                        case 1:
                            c->getTimeZone();
                            break;
                        case 2:
                            c->setStorageGroup("root.sg" + std::to_string(t) + "_" +
                                               std::to_string(i));
                            break;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cluster().counters().connections, 1) << "no call broke the stream";
    size_t calls = 0;
    for (const auto& r : cluster().requests()) {
        if (r.op == "insertTablet" || r.op == "getTimeZone" || r.op == "setStorageGroup") {
            ++calls;
            EXPECT_EQ(r.sessionId, c->getSessionId());
        }
    }
    EXPECT_EQ(calls, static_cast<size_t>(kThreads * kCalls));
    c->close();
}

TEST_F(ConnectionThreadsTest, ReadersSeeAReconnectOnlyThroughCopies) {
    auto supplier = std::make_shared<FakeSupplier>(
        std::vector<TEndPoint>{cluster().endpoint(1)});  // node 0 has left the list
    auto c = connect(owner_, cluster().endpoint(0), supplier);
    CountedSleeps sleeps;

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            TEndPoint e = c->getEndPoint();
            auto client = c->getSessionClient();
            EXPECT_TRUE(client != nullptr);
            EXPECT_TRUE(e.port == cluster().endpoint(0).port ||
                        e.port == cluster().endpoint(1).port);
            (void)c->getSessionId();
            (void)c->getZoneId();
            ++reads;
        }
    });
    std::thread writer([&] {
        // The reconnect happens while the reader reads.
        EXPECT_TRUE(eventually("the reader is reading", [&] { return reads.load() > 0; }));
        cluster().stopNode(0);
        // The write fails on node 0, reconnects to node 1 and succeeds there.
        EXPECT_NO_THROW(c->insertTablet(TSInsertTabletReq()));
        // A status call that another thread makes meanwhile waits for the lock.
        EXPECT_NO_THROW(c->getTimeZone());
    });
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) {
            try {
                c->getTimeZone();
            } catch (const OrvexConnectionException&) {
                // before the reconnect, node 0 is gone
            }
        }
    });
    writer.join();
    other.join();
    stop = true;
    reader.join();

    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(c->getEndPoint(), cluster().endpoint(1));
    EXPECT_EQ(owner_.reconnected(), std::vector<TEndPoint>{cluster().endpoint(1)});
    c->close();
}

}  // namespace
}  // namespace orvex
