// A call that fails part-way through its exchange closes the transport, so the next call on
// the same connection fails at once instead of reading the rest of the old reply (or
// waiting for one that will not come); a write's reconnect then recovers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Exceptions.h"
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

// Generous: only a call that blocks on the wire would take this long.
constexpr auto kPromptly = std::chrono::seconds(10);

// Runs `f` on another thread and says whether it ended within kPromptly; the thread is
// detached otherwise so that the test reports instead of hanging.
template <class F>
bool endsPromptly(F f) {
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    return done.wait_for(kPromptly) == std::future_status::ready;
}

class ConnectionFaultsTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.discardWrites = true;
        return o;
    }
    std::shared_ptr<SessionConnection> open(int32_t retries = 3) {
        ConnectionSettings s;
        s.maxRetryCount = retries;
        return connect(
            owner_, cluster().endpoint(0),
            std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(0)}), s);
    }
    FakeOwner owner_;
};

TEST_F(ConnectionFaultsTest, AReplyCutInsideItsStructFailsTheNextCallAtOnce) {
    auto c = open();
    cluster().script(0, "setStorageGroup", Scripted::truncatedReply());
    EXPECT_THROW(c->setStorageGroup("root.a"), OrvexConnectionException);
    cluster().clearRequests();

    bool secondFailed = false;
    ASSERT_TRUE(endsPromptly([&] {
        try {
            c->setStorageGroup("root.b");
        } catch (const OrvexConnectionException&) {
            secondFailed = true;
        }
    })) << "the second call waited on the old stream";
    EXPECT_TRUE(secondFailed);
    EXPECT_TRUE(cluster().requests("setStorageGroup").empty())
        << "the second call went out on a stream whose position was lost";
}

TEST_F(ConnectionFaultsTest, AWriteRecoversThroughItsReconnect) {
    auto c = open();
    cluster().script(0, "insertTablet", Scripted::truncatedReply());
    CountedSleeps sleeps;
    EXPECT_NO_THROW(c->insertTablet(TSInsertTabletReq()));
    auto sent = cluster().requests("insertTablet");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].connection, sent[1].connection) << "retried on the broken stream";
    EXPECT_EQ(sleeps.count(), 1u);
    EXPECT_EQ(owner_.reconnected().size(), 1u);
    c->close();
}

TEST_F(ConnectionFaultsTest, AnExceptionReplyKeepsTheStream) {
    auto c = open();
    cluster().script(0, "setStorageGroup", Scripted::exception("internal error"));
    EXPECT_THROW(c->setStorageGroup("root.a"), OrvexConnectionException);
    cluster().script(0, "setStorageGroup", Scripted::withStatus(200));
    EXPECT_NO_THROW(c->setStorageGroup("root.b"));
    EXPECT_EQ(cluster().counters().connections, 1);
    c->close();
}

TEST_F(ConnectionFaultsTest, ADroppedReplyFailsTheNextCallAtOnce) {
    auto c = open();
    cluster().script(0, "getTimeZone", Scripted::drop());
    EXPECT_THROW(c->getTimeZone(), OrvexConnectionException);
    cluster().clearRequests();
    EXPECT_TRUE(endsPromptly([&] { EXPECT_THROW(c->getTimeZone(), OrvexConnectionException); }));
    EXPECT_TRUE(cluster().requests().empty());
}

}  // namespace
}  // namespace orvex
