// Reconnect: the ring walk over the supplier's list, its WARN lines, what the owner is told,
// and when the status loop reconnects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "connection/ConnectionTestKit.h"
#include "support/ClusterFixture.h"
#include "support/StdoutCapture.h"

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

constexpr char kNodeDownLine[] =
    "(reconnect) - The current node may have been down, connection exception: ";
constexpr char kLoginFailedLine[] = "(reconnect) - login in failed, because  ";

// The WARN lines of `out` that carry `marker`; each must start with "[WARN]  ".
std::vector<std::string> warnLines(const std::string& out, const std::string& marker) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (line.find(marker) != std::string::npos) {
            EXPECT_EQ(line.rfind("[WARN]  ", 0), 0u) << line;
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// A seed after which the first rand() % n is `index`.
unsigned seedForStart(size_t index, size_t n) {
    for (unsigned seed = 1;; ++seed) {
        std::srand(seed);
        if (static_cast<size_t>(std::rand()) % n == index) return seed;
    }
}

TSInsertStringRecordReq record() {
    TSInsertStringRecordReq r;
    r.__set_prefixPath("root.sg.d1");
    r.__set_timestamp(1);
    r.__set_measurements({"s1"});
    r.__set_values({"1"});
    return r;
}

class ReconnectTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions o;
        o.nodes = 3;
        o.discardWrites = true;
        return o;
    }
    std::vector<TEndPoint> allNodes() {
        return {cluster().endpoint(0), cluster().endpoint(1), cluster().endpoint(2)};
    }

    FakeOwner owner_;
};

TEST_F(ReconnectTest, RingWalkFindsTheOneLiveNodeFromEveryStart) {
    // Nodes A, B, C; the connection is on A; A and C go down. Tries before B, by start.
    const size_t triesBeforeB[] = {1, 0, 2};
    for (size_t start = 0; start < 3; ++start) {
        SCOPED_TRACE("start index " + std::to_string(start));
        for (size_t n = 0; n < 3; ++n) {
            if (!cluster().isRunning(n)) cluster().startNode(n);
        }
        FakeOwner owner;
        auto supplier = std::make_shared<FakeSupplier>(allNodes());
        auto c = connect(owner, cluster().endpoint(0), supplier);
        cluster().stopNode(0);
        cluster().stopNode(2);
        cluster().clearRequests();
        const int64_t loginsBefore = cluster().counters().logins;

        CountedSleeps sleeps;
        const unsigned seed = seedForStart(start, 3);
        orvex::test::StdoutCapture capture;
        std::srand(seed);
        c->insertStringRecord(record());
        const std::string out = capture.text();

        EXPECT_EQ(warnLines(out, kNodeDownLine).size(), triesBeforeB[start]) << out;
        EXPECT_EQ(c->getEndPoint(), cluster().endpoint(1));
        EXPECT_EQ(cluster().counters().logins - loginsBefore, 1) << "one pass, one login";
        EXPECT_EQ(sleeps.waits(), std::vector<int64_t>{500});
        EXPECT_EQ(owner.reconnected(), std::vector<TEndPoint>{cluster().endpoint(1)});
        EXPECT_EQ(owner.lastReconnected(), c);
        auto sent = cluster().requests("insertStringRecord");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].node, 1u);
        EXPECT_EQ(sent[0].sessionId, c->getSessionId());
        c->close();
    }
}

TEST_F(ReconnectTest, NoNodeReachable) {
    auto supplier = std::make_shared<FakeSupplier>(allNodes());
    ConnectionSettings s;
    s.maxRetryCount = 1;
    auto c = connect(owner_, cluster().endpoint(0), supplier, s);
    for (size_t n = 0; n < 3; ++n) cluster().stopNode(n);

    CountedSleeps sleeps;
    orvex::test::StdoutCapture capture;
    EXPECT_THROW(c->insertStringRecord(record()), OrvexConnectionException);
    const std::string out = capture.text();

    EXPECT_EQ(warnLines(out, kNodeDownLine).size(), 9u) << "three passes over three nodes";
    EXPECT_EQ(supplier->listsTaken(), 3);
    EXPECT_EQ(sleeps.count(), 1u);
    EXPECT_TRUE(owner_.reconnected().empty());
    EXPECT_THROW(c->close(), OrvexConnectionException);
}

TEST_F(ReconnectTest, ARefusedLoginEndsThePass) {
    // The connection is on A, which goes down; the list names only B, which refuses.
    auto supplier = std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(1)});
    ConnectionSettings s;
    s.maxRetryCount = 1;
    auto c = connect(owner_, cluster().endpoint(0), supplier, s);
    cluster().stopNode(0);
    for (int i = 0; i < 3; ++i) {
        cluster().script(1, "openSession", Scripted::refuseLogin("Authentication failed."));
    }

    CountedSleeps sleeps;
    orvex::test::StdoutCapture capture;
    std::string failure;
    try {
        c->insertStringRecord(record());
    } catch (const OrvexConnectionException& e) {
        failure = e.what();
    }
    const std::string out = capture.text();

    auto lines = warnLines(out, kLoginFailedLine);
    ASSERT_EQ(lines.size(), 3u) << out;
    for (const auto& line : lines) {
        EXPECT_NE(line.find(std::string(kLoginFailedLine) + "801: Authentication failed."),
                  std::string::npos)
            << line;
    }
    EXPECT_TRUE(warnLines(out, kNodeDownLine).empty());
    EXPECT_FALSE(failure.empty()) << "the first attempt's failure is reported";
    EXPECT_EQ(cluster().requests("openSession").size(), 4u);  // the first login and 3 passes
    EXPECT_TRUE(owner_.reconnected().empty());
    EXPECT_THROW(c->close(), OrvexConnectionException);
}

// The status loop reconnects before its next attempt only for code 721 or a node that has
// left the list; it waits either way.
TEST_F(ReconnectTest, StatusLoopReconnectRule) {
    const struct {
        const char* name;
        int code;
        bool nodeListed;
        bool reconnects;
        size_t secondNode;
    } cases[] = {
        {"721, node listed", 721, true, true, 0},
        {"other code, node listed", 500, true, false, 0},
        {"other code, node left the list", 500, false, true, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FakeOwner owner;
        auto supplier =
            std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(0)});
        auto c = connect(owner, cluster().endpoint(0), supplier);
        if (!t.nodeListed) supplier->setNodes({cluster().endpoint(1)});
        cluster().clearRequests();
        const int64_t firstSession = c->getSessionId();
        cluster().script(0, "setStorageGroup", Scripted::withStatus(t.code, "busy", true));

        CountedSleeps sleeps;
        c->setStorageGroup("root.sg" + std::to_string(t.code) + (t.nodeListed ? "a" : "b"));

        auto sent = cluster().requests("setStorageGroup");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].sessionId, firstSession);
        EXPECT_EQ(sent[1].node, t.secondNode);
        EXPECT_EQ(sent[1].sessionId, c->getSessionId());
        EXPECT_EQ(sent[1].sessionId != firstSession, t.reconnects);
        EXPECT_EQ(owner.reconnected().size(), t.reconnects ? 1u : 0u);
        EXPECT_EQ(sleeps.count(), 1u);
        c->close();
    }
}

TEST_F(ReconnectTest, AQueryAskedToRetryWith721RunsAgainOnTheNewLogin) {
    auto supplier = std::make_shared<FakeSupplier>(std::vector<TEndPoint>{cluster().endpoint(0)});
    auto c = connect(owner_, cluster().endpoint(0), supplier);
    const int64_t firstSession = c->getSessionId();
    cluster().script(0, "executeQueryStatementV2", Scripted::withStatus(721, "moved", true));

    CountedSleeps sleeps;
    auto data = c->executeQueryStatement("SHOW DATABASES", 1000);
    ASSERT_NE(data, nullptr);

    auto sent = cluster().requests("executeQueryStatementV2");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sessionId, firstSession);
    EXPECT_NE(sent[1].sessionId, firstSession);
    EXPECT_EQ(sent[1].sessionId, c->getSessionId());
    EXPECT_EQ(sleeps.count(), 1u);
    data.reset();
    c->close();
}

TEST_F(ReconnectTest, AnEmptyListEndsEveryPass) {
    auto supplier = std::make_shared<FakeSupplier>(allNodes());
    ConnectionSettings s;
    s.maxRetryCount = 1;
    auto c = connect(owner_, cluster().endpoint(0), supplier, s);
    supplier->setNodes({});
    cluster().stopNode(0);
    CountedSleeps sleeps;
    EXPECT_THROW(c->insertStringRecord(record()), OrvexConnectionException);
    EXPECT_EQ(supplier->listsTaken(), 3);
    EXPECT_TRUE(owner_.reconnected().empty());
    EXPECT_THROW(c->close(), OrvexConnectionException);
}

}  // namespace
}  // namespace orvex
