// A call that fails part-way through its exchange closes the transport and leaves the
// connection broken. The failing call keeps its loop's rules (a write reconnects and
// retries; other calls fail at once), and the next call of any kind logs in again before it
// sends anything, never reading the rest of an old reply or waiting for one that will not
// come. Logins are bounded by the connect time-out, so a node that accepts and never
// answers is passed over like one that is down.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionTestKit.h"
#include "support/ClusterFixture.h"
#include "support/Promptly.h"

namespace orvex {
namespace {

using cluster::ClusterFixture;
using cluster::ClusterOptions;
using cluster::Scripted;
using cluster::SilentPort;
using test::connect;
using test::ConnectionSettings;
using test::CountedSleeps;
using test::endsPromptly;
using test::FakeOwner;
using test::FakeSupplier;

constexpr int64_t kShortTimeoutMs = 300;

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
        return connect(owner_, cluster().endpoint(0), supplier_, s);
    }
    // The TCP connection the last `op` request came over.
    int64_t connectionOf(const std::string& op) {
        auto sent = cluster().requests(op);
        return sent.empty() ? -1 : sent.back().connection;
    }

    FakeOwner owner_;
    std::shared_ptr<FakeSupplier> supplier_ = std::make_shared<FakeSupplier>();
};

// Every kind of call on a broken connection logs in again first, then goes out once on
// the new stream.
TEST_F(ConnectionFaultsTest, EveryKindOfCallLogsInAgainBeforeItsAttempt) {
    const struct {
        const char* op;
        std::function<void(SessionConnection&)> call;
    } cases[] = {
        {"executeQueryStatementV2",
         [](SessionConnection& c) { c.executeQueryStatement("SHOW DATABASES", -1); }},
        {"executeUpdateStatementV2",
         [](SessionConnection& c) { c.executeNonQueryStatement("CREATE DATABASE root.x"); }},
        {"setStorageGroup", [](SessionConnection& c) { c.setStorageGroup("root.y"); }},
        {"insertTablet", [](SessionConnection& c) { c.insertTablet(TSInsertTabletReq()); }},
        {"insertStringRecord",
         [](SessionConnection& c) { c.insertStringRecord(TSInsertStringRecordReq()); }},
        {"insertTablet",
         [](SessionConnection& c) {
             c.callStub([](IClientRPCServiceClient& client, int64_t sessionId) {
                 TSInsertTabletReq request;
                 request.__set_sessionId(sessionId);
                 TSStatus status;
                 client.insertTablet(status, request);
                 return status;
             });
         }},
    };
    supplier_->setNodes({cluster().endpoint(0)});
    for (const auto& t : cases) {
        SCOPED_TRACE(t.op);
        FakeOwner owner;
        ConnectionSettings s;
        auto c = connect(owner, cluster().endpoint(0), supplier_, s);
        cluster().script(0, "getTimeZone", Scripted::drop());
        EXPECT_THROW(c->getTimeZone(), OrvexConnectionException);
        const int64_t lost = connectionOf("getTimeZone");
        const int64_t oldSession = c->getSessionId();
        cluster().clearRequests();

        CountedSleeps sleeps;
        ASSERT_TRUE(endsPromptly([&] { EXPECT_NO_THROW(t.call(*c)); }));
        auto sent = cluster().requests(t.op);
        ASSERT_EQ(sent.size(), 1u) << "sent once, after the login";
        EXPECT_NE(sent[0].connection, lost);
        EXPECT_EQ(sent[0].sessionId, c->getSessionId());
        EXPECT_NE(c->getSessionId(), oldSession);
        EXPECT_EQ(owner.reconnected().size(), 1u);
        EXPECT_EQ(sleeps.count(), 0u) << "the recovery login does not wait";
        c->close();
    }
}

TEST_F(ConnectionFaultsTest, AReplyCutInsideItsStructFailsOnlyItsOwnCall) {
    supplier_->setNodes({cluster().endpoint(0)});
    auto c = open();
    cluster().script(0, "setStorageGroup", Scripted::truncatedReply());
    EXPECT_THROW(c->setStorageGroup("root.a"), OrvexConnectionException);
    const int64_t lost = connectionOf("setStorageGroup");
    EXPECT_EQ(cluster().requests("setStorageGroup").size(), 1u) << "not repeated";
    cluster().clearRequests();

    ASSERT_TRUE(endsPromptly([&] { EXPECT_NO_THROW(c->setStorageGroup("root.b")); }));
    EXPECT_NE(connectionOf("setStorageGroup"), lost)
        << "the second call went out on a stream whose position was lost";
    c->close();
}

TEST_F(ConnectionFaultsTest, AWriteRecoversThroughItsReconnect) {
    supplier_->setNodes({cluster().endpoint(0)});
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
    supplier_->setNodes({cluster().endpoint(0)});
    auto c = open();
    cluster().script(0, "setStorageGroup", Scripted::exception("internal error"));
    EXPECT_THROW(c->setStorageGroup("root.a"), OrvexConnectionException);
    cluster().script(0, "setStorageGroup", Scripted::withStatus(200));
    EXPECT_NO_THROW(c->setStorageGroup("root.b"));
    EXPECT_EQ(cluster().counters().connections, 1);
    EXPECT_TRUE(owner_.reconnected().empty());
    c->close();
}

// With no node to log in to, a call on a broken connection fails at once and sends nothing;
// the call after it tries again.
TEST_F(ConnectionFaultsTest, ARecoveryWithoutANodeFailsAtOnceAndTheNextCallTriesAgain) {
    supplier_->setNodes({cluster().endpoint(0)});
    auto c = open();
    cluster().stopNode(0);
    EXPECT_THROW(c->getTimeZone(), OrvexConnectionException);  // finds the node gone

    CountedSleeps sleeps;
    std::string message;
    ASSERT_TRUE(endsPromptly([&] {
        try {
            c->setStorageGroup("root.a");
        } catch (const OrvexConnectionException& e) {
            message = e.what();
        }
    }));
    EXPECT_EQ(message.rfind("The connection to the server was lost and no node accepted a "
                            "new login: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    EXPECT_EQ(sleeps.count(), 0u);

    cluster().startNode(0);
    cluster().clearRequests();
    EXPECT_NO_THROW(c->setStorageGroup("root.b"));
    EXPECT_EQ(cluster().requests("setStorageGroup").size(), 1u);
    EXPECT_EQ(owner_.reconnected().size(), 1u);
    c->close();
}

TEST_F(ConnectionFaultsTest, ACallOnAClosedConnectionSaysSo) {
    supplier_->setNodes({cluster().endpoint(0)});
    auto c = open();
    c->close();
    cluster().clearRequests();
    try {
        c->setStorageGroup("root.a");
        FAIL() << "a closed connection made a call";
    } catch (const OrvexConnectionException& e) {
        EXPECT_STREQ(e.what(), "SessionConnection is closed");
    }
    EXPECT_TRUE(cluster().requests().empty());
    EXPECT_EQ(cluster().counters().logins, 1);
}

// A login on a node that accepts and never answers ends after the connect time-out.
TEST_F(ConnectionFaultsTest, ALoginOnASilentNodeEndsAfterTheConnectTimeout) {
    SilentPort silent;
    ConnectionSettings s;
    s.connectTimeoutMs = kShortTimeoutMs;
    ASSERT_TRUE(endsPromptly([&] {
        EXPECT_THROW(connect(owner_, test::endPointOf("127.0.0.1", silent.port()), supplier_, s),
                     OrvexConnectionException);
    }));
}

// Each exchange of the login waits at most the connect time-out: a node slower than that at
// any step fails the login as a node that cannot be reached.
TEST_F(ConnectionFaultsTest, EveryStepOfTheLoginIsBoundedByTheConnectTimeout) {
    supplier_->setNodes({cluster().endpoint(0)});
    ConnectionSettings s;
    s.connectTimeoutMs = kShortTimeoutMs;
    for (const char* step : {"openSession", "requestStatementId", "setTimeZone"}) {
        SCOPED_TRACE(step);
        cluster().script(0, step, Scripted::delay(5 * kShortTimeoutMs));
        ASSERT_TRUE(endsPromptly([&] {
            try {
                connect(owner_, cluster().endpoint(0), supplier_, s);
                ADD_FAILURE() << "logged in past the time-out";
            } catch (const OrvexConnectionException& e) {
                EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
            }
        }));
        cluster().clearScripts();
    }
}

// Calls after the login have no time-out: a reply slower than the connect time-out is
// waited for.
TEST_F(ConnectionFaultsTest, CallsAfterTheLoginWaitAsLongAsTheServerTakes) {
    supplier_->setNodes({cluster().endpoint(0)});
    ConnectionSettings s;
    s.connectTimeoutMs = kShortTimeoutMs;
    auto c = connect(owner_, cluster().endpoint(0), supplier_, s);
    cluster().script(0, "executeQueryStatementV2", Scripted::delay(3 * kShortTimeoutMs));
    ASSERT_TRUE(
        endsPromptly([&] { EXPECT_NO_THROW(c->executeQueryStatement("SHOW DATABASES", -1)); }));
    EXPECT_TRUE(owner_.reconnected().empty());
    c->close();
}

// The ring walk passes over a silent node and logs in on the live one.
TEST_F(ConnectionFaultsTest, AReconnectPassesOverASilentNode) {
    SilentPort silent;
    const TEndPoint silentNode = test::endPointOf("127.0.0.1", silent.port());
    supplier_->setNodes({silentNode, cluster().endpoint(0)});
    ConnectionSettings s;
    s.connectTimeoutMs = kShortTimeoutMs;
    auto c = connect(owner_, cluster().endpoint(0), supplier_, s);
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::srand(seed);  // whichever node the walk starts at
        cluster().script(0, "getTimeZone", Scripted::drop());
        EXPECT_THROW(c->getTimeZone(), OrvexConnectionException);
        ASSERT_TRUE(endsPromptly(
            [&] { EXPECT_NO_THROW(c->setStorageGroup("root.s" + std::to_string(seed))); }));
        EXPECT_EQ(c->getEndPoint(), cluster().endpoint(0));
    }
    c->close();
}

}  // namespace
}  // namespace orvex
