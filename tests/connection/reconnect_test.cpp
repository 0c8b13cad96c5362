// Reconnect: the ring walk over the supplier's list, its WARN lines, what the owner is told,
// and when the status loop reconnects.

#include <gtest/gtest.h>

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

// Nodes A, B, C; the connection is on A; A and C go down. The next write sees that A closed
// its socket and logs in again before it is sent: the walk, from wherever it starts, passes
// over the nodes that are down (one WARN line each, in ring order) and ends on B, where the
// write is sent once, without a wait. Each connection seeds its own start, so a few
// connections see every start.
TEST_F(ReconnectTest, RingWalkFindsTheOneLiveNodeFromEveryStart) {
    const std::string a = "127.0.0.1:" + std::to_string(cluster().port(0));
    const std::string c = "127.0.0.1:" + std::to_string(cluster().port(2));
    // The nodes passed over before B, by start: A; none; C then A.
    const std::vector<std::vector<std::string>> walks = {{a}, {}, {c, a}};
    std::vector<bool> seen(3, false);
    for (int round = 0; round < 40 && !(seen[0] && seen[1] && seen[2]); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (size_t n = 0; n < 3; ++n) {
            if (!cluster().isRunning(n)) cluster().startNode(n);
        }
        FakeOwner owner;
        auto supplier = std::make_shared<FakeSupplier>(allNodes());
        auto connection = connect(owner, cluster().endpoint(0), supplier);
        cluster().stopNode(0);
        cluster().stopNode(2);
        cluster().clearRequests();
        const int64_t loginsBefore = cluster().counters().logins;

        CountedSleeps sleeps;
        orvex::test::StdoutCapture capture;
        connection->insertStringRecord(record());
        const std::vector<std::string> lines = warnLines(capture.text(), kNodeDownLine);

        std::vector<std::string> passedOver;
        for (const std::string& line : lines) {
            passedOver.push_back(line.find(a) != std::string::npos   ? a
                                 : line.find(c) != std::string::npos ? c
                                                                     : line);
        }
        bool known = false;
        for (size_t start = 0; start < 3; ++start) {
            if (passedOver == walks[start]) {
                seen[start] = true;
                known = true;
            }
        }
        EXPECT_TRUE(known) << capture.text();
        EXPECT_EQ(connection->getEndPoint(), cluster().endpoint(1));
        EXPECT_EQ(cluster().counters().logins - loginsBefore, 1) << "one pass, one login";
        EXPECT_TRUE(sleeps.waits().empty()) << "logged in before the first attempt";
        EXPECT_EQ(owner.reconnected(), std::vector<TEndPoint>{cluster().endpoint(1)});
        EXPECT_EQ(owner.lastReconnected(), connection);
        auto sent = cluster().requests("insertStringRecord");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].node, 1u);
        EXPECT_EQ(sent[0].sessionId, connection->getSessionId());
        connection->close();
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "the walk always starts at the same node";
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

    // Three passes over three nodes before the first attempt, and three more before the
    // repetition.
    EXPECT_EQ(warnLines(out, kNodeDownLine).size(), 18u);
    EXPECT_EQ(supplier->listsTaken(), 6);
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
    // Refused at the three passes before the first attempt and the three before the repetition.
    for (int i = 0; i < 6; ++i) {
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
    ASSERT_EQ(lines.size(), 6u) << out;
    for (const auto& line : lines) {
        EXPECT_NE(line.find(std::string(kLoginFailedLine) + "801: Authentication failed."),
                  std::string::npos)
            << line;
    }
    EXPECT_TRUE(warnLines(out, kNodeDownLine).empty());
    EXPECT_FALSE(failure.empty()) << "the first attempt's failure is reported";
    EXPECT_EQ(cluster().requests("openSession").size(), 7u);  // the first login and 6 passes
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
    EXPECT_EQ(supplier->listsTaken(), 6);  // before the first attempt and the repetition
    EXPECT_TRUE(owner_.reconnected().empty());
    EXPECT_THROW(c->close(), OrvexConnectionException);
}

}  // namespace
}  // namespace orvex
