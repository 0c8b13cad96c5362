// The session pool: its bound, waits and their deadlines, the order sessions come back in,
// broken sessions, closing, and what a pooled data set does before it lets its session go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionDefaults.h"
#include "SessionPool.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::test::orvexMessage;

namespace {

const char* const kClosed = "SessionPool is closed.";

// Generous bound for a thread expected to finish; reaching it means the thread hangs.
constexpr auto kHangLimit = std::chrono::seconds(10);

class SessionPoolTest : public ClusterFixture {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions options;
        options.users = {{orvex::kDefaultUser, orvex::kDefaultPassword}};
        return options;
    }
    void TearDown() override {
        pool.reset();
        ClusterFixture::TearDown();
    }
    // A pool over node 0 without node discovery, so that each pooled session is exactly
    // one server session.
    SessionPool& makePool(uint64_t maxSize) {
        pool = std::make_unique<SessionPool>(std::vector<std::string>{cluster().url(0)},
                                             orvex::kDefaultUser, orvex::kDefaultPassword, maxSize);
        pool->setEnableAutoFetch(false);
        return *pool;
    }
    int64_t logins() { return cluster().counters().logins; }

    std::unique_ptr<SessionPool> pool;
};

// Runs getSession(timeoutMs) on a thread and gives back what it took right away; the
// future holds the Session it got, or the failure.
std::future<Session*> takeAndReturnLater(SessionPool& pool, int64_t timeoutMs) {
    return std::async(std::launch::async, [&pool, timeoutMs] {
        PooledSession session = pool.getSession(timeoutMs);
        return &*session;
    });
}

bool stillWaiting(std::future<Session*>& f, std::chrono::milliseconds ms) {
    return f.wait_for(ms) == std::future_status::timeout;
}

TEST(SessionPoolConstruction, MaxSizeZeroIsRefused) {
    const std::string message = "SessionPool maxSize must be greater than 0.";
    EXPECT_EQ(orvexMessage([] { SessionPool("127.0.0.1", 6667, "u", "p", 0); }), message);
    EXPECT_EQ(
        orvexMessage([] { SessionPool(std::vector<std::string>{"127.0.0.1:1"}, "u", "p", 0); }),
        message);
    SessionPool one("127.0.0.1", 1, "u", "p", 1);  // connects to nothing
    EXPECT_EQ(one.activeCount(), 0u);
}

TEST_F(SessionPoolTest, DefaultSettingsLogInWithTheDefaultUser) {
    SessionPool defaults(std::vector<std::string>{cluster().url(0)}, orvex::kDefaultUser,
                         orvex::kDefaultPassword, 1);
    defaults.executeNonQueryStatement("CREATE DATABASE root.sg");
    EXPECT_TRUE(cluster().store().hasDatabase("root.sg"));
    // The constructor without a login, as Session(host, port).
    SessionPool unnamed("127.0.0.1", cluster().port(0), 1);
    unnamed.executeNonQueryStatement("CREATE DATABASE root.sg2");
    EXPECT_TRUE(cluster().store().hasDatabase("root.sg2"));
    EXPECT_GE(cluster().requests("openSession").size(), 2u);
    for (const auto& record : cluster().requests("openSession")) {
        const auto& login = *record.as<TSOpenSessionReq>();
        EXPECT_EQ(login.username, orvex::kDefaultUser);
        EXPECT_EQ(login.password, orvex::kDefaultPassword);
    }
}

// Each session the pool makes logs in with the pool's settings as they are when it is
// made; a session made earlier keeps the ones it was made with.
TEST_F(SessionPoolTest, SettingsReachEachNewSession) {
    cluster().store().createDatabase("db1");
    makePool(2).setZoneId("+0100").setFetchSize(7).setSqlDialect("table").setDatabase("db1");
    PooledSession first = pool->getSession();
    first->executeLastDataQuery({});
    pool->setZoneId("+0200").setSqlDialect("tree");
    PooledSession second = pool->getSession();

    const auto logins = cluster().requests("openSession");
    ASSERT_EQ(logins.size(), 2u);
    const auto& a = *logins[0].as<TSOpenSessionReq>();
    const auto& b = *logins[1].as<TSOpenSessionReq>();
    EXPECT_EQ(a.zoneId, "+0100");
    EXPECT_EQ(a.configuration.at("sql_dialect"), "table");
    EXPECT_EQ(a.configuration.at("db"), "db1");
    EXPECT_EQ(b.zoneId, "+0200");
    EXPECT_EQ(b.configuration.at("sql_dialect"), "tree");
    EXPECT_EQ(b.configuration.at("db"), "db1");
    const auto queries = cluster().requests("executeLastDataQuery");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].as<TSLastDataQueryReq>()->fetchSize, 7);
}

TEST_F(SessionPoolTest, BoundedWaitEndsWithTheTimeoutText) {
    struct Case {
        int64_t poolWaitMs;
        int64_t timeoutMs;  // given to getSession
        int64_t usedMs;     // the wait the message names
    };
    const Case cases[] = {{60000, 100, 100}, {80, 0, 80}, {80, -5, 80}};
    makePool(2);
    PooledSession a = pool->getSession();
    PooledSession b = pool->getSession();
    for (const Case& c : cases) {
        pool->setWaitToGetSessionTimeoutMs(c.poolWaitMs);
        const auto start = std::chrono::steady_clock::now();
        // The figures, then the likely cause: a caller holding what it waits for.
        EXPECT_EQ(orvexMessage([&] { pool->getSession(c.timeoutMs); }),
                  "Wait to get session timeout in SessionPool, maxSize=2, waitTimeoutMs=" +
                      std::to_string(c.usedMs) +
                      ". Every session is taken: a thread that holds a PooledSession or "
                      "PooledSessionDataSet while it asks for another session can exhaust "
                      "the pool; release it first, or make the pool larger.");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.usedMs))
            << "gave up before its deadline";
    }
    EXPECT_EQ(logins(), 2);
}

TEST_F(SessionPoolTest, SessionReturnedDuringABoundedWaitIsHandedToTheWaiter) {
    makePool(1);
    Session* held = nullptr;
    std::future<Session*> waiter;
    {
        PooledSession a = pool->getSession();
        held = &*a;
        waiter = takeAndReturnLater(*pool, 5000);
        EXPECT_TRUE(stillWaiting(waiter, std::chrono::milliseconds(50)));
    }
    ASSERT_FALSE(stillWaiting(waiter, kHangLimit));
    EXPECT_EQ(waiter.get(), held);
    EXPECT_EQ(logins(), 1);
}

// Without a limit, and with limits too long for the clock: the waiter stays until a session
// comes back or the pool closes.
TEST_F(SessionPoolTest, UnlimitedWaitsEndByAReturnOrByClose) {
    const int64_t kHuge = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        int64_t poolWaitMs;
        int64_t timeoutMs;
    };
    const Case cases[] = {
        {"pool wait 0", 0, 0},
        {"huge timeout", 60000, kHuge},
        {"huge pool wait", kHuge, -1},
        {"just below the clock's end", 60000, kHuge / 1000000 - 1},
    };
    for (const Case& c : cases) {
        for (bool byClose : {false, true}) {
            makePool(1);
            pool->setWaitToGetSessionTimeoutMs(c.poolWaitMs);
            std::future<Session*> waiter;
            {
                PooledSession a = pool->getSession(1000);
                waiter = takeAndReturnLater(*pool, c.timeoutMs);
                EXPECT_TRUE(stillWaiting(waiter, std::chrono::milliseconds(100))) << c.name;
                if (byClose) pool->close();
            }
            ASSERT_FALSE(stillWaiting(waiter, kHangLimit)) << c.name;
            if (byClose) {
                EXPECT_EQ(orvexMessage([&] { waiter.get(); }), kClosed) << c.name;
            } else {
                EXPECT_NE(waiter.get(), nullptr) << c.name;
            }
            pool.reset();
        }
    }
}

TEST_F(SessionPoolTest, SessionsComeBackFirstInFirstOut) {
    makePool(2);
    Session* first = nullptr;
    Session* second = nullptr;
    {
        PooledSession a = pool->getSession();
        PooledSession b = pool->getSession();
        first = &*a;
        second = &*b;
        EXPECT_EQ(pool->activeCount(), 2u);
        PooledSession gone = std::move(a);  // returns when `gone` goes, before b
        EXPECT_EQ(pool->activeCount(), 2u);
        { PooledSession drop = std::move(gone); }
        EXPECT_EQ(pool->activeCount(), 1u);
    }
    EXPECT_EQ(pool->activeCount(), 0u);
    PooledSession x = pool->getSession();
    PooledSession y = pool->getSession();
    EXPECT_EQ(&*x, first);
    EXPECT_EQ(&*y, second);
    EXPECT_EQ(logins(), 2);
}

TEST_F(SessionPoolTest, ConnectionFailuresDropTheSessionOtherFailuresReturnIt) {
    makePool(1);
    pool->executeNonQueryStatement("CREATE DATABASE root.sg");
    ASSERT_EQ(logins(), 1);

    // A statement the server refuses: the session is fine and is used again.
    EXPECT_EQ(orvexMessage([&] { pool->executeNonQueryStatement("NOT A STATEMENT"); }),
              "700: Unsupported statement: NOT A STATEMENT");
    pool->executeNonQueryStatement("CREATE DATABASE root.a");
    EXPECT_EQ(logins(), 1);

    // An aligned tablet write reports even a lost node as a plain failure: kept.
    Tablet tablet("root.sg.d1", {{"s", TSDataType::INT64}}, 1);
    tablet.rowSize = 1;
    tablet.addTimestamp(0, 1);
    tablet.addValue(0, 0, static_cast<int64_t>(1));
    {
        orvex::test::NoRetries noRetries;
        cluster().stopNode(0);
        try {
            pool->insertAlignedTablet(tablet);
            ADD_FAILURE() << "wrote to a stopped node";
        } catch (const OrvexException& e) {
            ADD_FAILURE() << "library exception " << e.what();
        } catch (const std::exception&) {
        }
        EXPECT_EQ(pool->activeCount(), 0u);

        // The same loss in a record write marks the session broken: it is dropped.
        EXPECT_THROW(pool->insertRecord("root.sg.d1", 1, {"s"}, {"1"}), OrvexConnectionException);
        EXPECT_EQ(pool->activeCount(), 0u);
        cluster().startNode(0);
    }
    const int64_t before = logins();
    pool->insertRecord("root.sg.d1", 2, {"s"}, {"2"});
    EXPECT_EQ(logins(), before + 1) << "the broken session was handed out again";
    EXPECT_EQ(cluster().store().pointCount("root.sg.d1.s"), 1u);
}

TEST_F(SessionPoolTest, ClosingWithWaitersAndSessionsOut) {
    makePool(1);
    PooledSession out = pool->getSession();
    std::future<Session*> waiter = takeAndReturnLater(*pool, 0);  // pool wait: 60 s
    EXPECT_TRUE(stillWaiting(waiter, std::chrono::milliseconds(50)));
    pool->close();
    ASSERT_FALSE(stillWaiting(waiter, kHangLimit));
    EXPECT_EQ(orvexMessage([&] { waiter.get(); }), kClosed);
    EXPECT_EQ(orvexMessage([&] { pool->getSession(); }), kClosed);
    EXPECT_EQ(orvexMessage([&] { pool->executeNonQueryStatement("SHOW DATABASES"); }), kClosed);
    pool->close();  // a second close does nothing

    // The session still out keeps working, and is closed when it comes back: by the pool's
    // closing side, not on the thread that gives it back.
    out->executeNonQueryStatement("CREATE DATABASE root.sg");
    EXPECT_EQ(pool->activeCount(), 1u);
    { PooledSession gone = std::move(out); }
    EXPECT_EQ(pool->activeCount(), 0u);
    EXPECT_TRUE(orvex::test::eventually("the session given back is closed",
                                        [&] { return cluster().counters().openSessions == 0; }));
}

// A session whose creation fails frees its place and wakes a waiter; one created while the
// pool closed is closed again and not handed out.
TEST_F(SessionPoolTest, CreationThatFailsOrOutlivesThePoolGivesItsPlaceBack) {
    makePool(1);
    pool->setWaitToGetSessionTimeoutMs(0);  // waits without limit

    HeldCall creatorLogin = cluster().hold(0, "openSession");
    std::future<Session*> creator = takeAndReturnLater(*pool, 0);
    ASSERT_TRUE(creatorLogin.waitEntered()) << "the creator never logged in";
    std::future<Session*> waiter = takeAndReturnLater(*pool, 0);
    EXPECT_TRUE(stillWaiting(waiter, std::chrono::milliseconds(100)));
    cluster().stopNode(0);  // cuts the held login
    cluster().startNode(0);
    ASSERT_FALSE(stillWaiting(creator, kHangLimit));
    EXPECT_THROW(creator.get(), OrvexException);
    ASSERT_FALSE(stillWaiting(waiter, kHangLimit)) << "the failed creation woke nobody";
    try {
        waiter.get();  // it may find the node still starting; it must not have hung
    } catch (const OrvexException&) {
    }
    EXPECT_EQ(pool->activeCount(), 0u);

    makePool(1);  // nothing idle: the next taker must create
    HeldCall lateLogin = cluster().hold(0, "openSession");
    std::future<Session*> late = takeAndReturnLater(*pool, 0);
    ASSERT_TRUE(lateLogin.waitEntered()) << "the taker never logged in";
    pool->close();
    lateLogin.release();
    ASSERT_FALSE(stillWaiting(late, kHangLimit));
    EXPECT_EQ(orvexMessage([&] { late.get(); }), kClosed);
    EXPECT_EQ(pool->activeCount(), 0u);
    EXPECT_EQ(cluster().waitUntilNothingOpen(), "");
}

TEST_F(SessionPoolTest, InvalidTlsSettingsRaiseTheirOwnText) {
    makePool(1).setUseSSL(true);
    try {
        pool->getSession();
        ADD_FAILURE() << "got a session";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "trustCertFilePath is required when SSL is enabled");
    }
    pool->setTrustCertFilePath("ca.pem").setClientPrivateKeyFilePath("key.pem");
    try {
        pool->executeNonQueryStatement("SHOW DATABASES");
        ADD_FAILURE() << "ran a statement";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "clientCertificateFilePath and clientPrivateKeyFilePath must be configured "
                     "together");
    }
    EXPECT_EQ(pool->activeCount(), 0u);
    EXPECT_EQ(cluster().counters().connections, 0);
}

TEST_F(SessionPoolTest, PooledDataSetClosesItsQueryBeforeItsSessionGoesBack) {
    makePool(1);
    pool->executeNonQueryStatement("CREATE DATABASE root.sg");
    pool->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    cluster().clearRequests();

    std::future<void> next;
    {
        PooledSessionDataSet dataSet = pool->executeQueryStatement("SELECT * FROM root.sg.d1");
        ASSERT_TRUE(dataSet->hasNext());
        EXPECT_EQ(dataSet->next()->timestamp, 1);
        EXPECT_EQ(pool->activeCount(), 1u);
        next = std::async(std::launch::async,
                          [this] { pool->executeNonQueryStatement("CREATE DATABASE root.b"); });
        EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    ASSERT_EQ(next.wait_for(kHangLimit), std::future_status::ready);
    next.get();
    std::vector<std::string> order;
    for (const auto& record : cluster().requests()) {
        if (record.op == "closeOperation" || record.op.rfind("executeUpdate", 0) == 0 ||
            record.op.rfind("executeStatement", 0) == 0) {
            order.push_back(record.op);
        }
    }
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "closeOperation");
    EXPECT_EQ(cluster().counters().openQueries, 0);

    // With a timeout the query carries it.
    {
        PooledSessionDataSet dataSet = pool->executeQueryStatement("SELECT * FROM root.sg.d1", 77);
        EXPECT_EQ(cluster()
                      .requests("executeQueryStatementV2")
                      .back()
                      .as<TSExecuteStatementReq>()
                      ->timeout,
                  77);
    }
    EXPECT_EQ(pool->activeCount(), 0u);
}

// After the node restarts, every pooled session either works again or fails once and is
// dropped, so that a new one takes its place.
TEST_F(SessionPoolTest, AfterARestartPooledSessionsRecoverOrAreDropped) {
    makePool(2);
    {
        PooledSession a = pool->getSession();
        PooledSession b = pool->getSession();
    }
    cluster().stopNode(0);
    cluster().startNode(0);

    std::vector<bool> worked;
    auto done = std::async(std::launch::async, [&] {
        for (int call = 0; call < 4; ++call) {
            try {
                pool->executeNonQueryStatement("CREATE DATABASE root.p" + std::to_string(call));
                worked.push_back(true);
            } catch (const OrvexConnectionException&) {
                worked.push_back(false);
            }
        }
    });
    ASSERT_EQ(done.wait_for(kHangLimit), std::future_status::ready);
    ASSERT_EQ(worked.size(), 4u);
    EXPECT_TRUE(worked[2] && worked[3]) << "a session failed twice";
    EXPECT_EQ(pool->activeCount(), 0u);
}

class SessionPoolFetchTest : public SessionPoolTest {
protected:
    ClusterOptions clusterOptions() const override {
        ClusterOptions options = SessionPoolTest::clusterOptions();
        options.defaultFetchSize = 1;  // a query's first batch holds one row
        return options;
    }
};

// A fetch that fails at the transport breaks the pooled session, which is dropped when the
// data set lets it go; a fetch the server answers with a failing status leaves it usable.
TEST_F(SessionPoolFetchTest, AFetchFailingAtTheTransportMarksItsSessionBroken) {
    const struct {
        const char* name;
        Scripted fetch;
        bool broken;
    } cases[] = {
        {"reply dropped", Scripted::drop(), true},
        {"failing status", Scripted::withStatus(500, "disk on fire"), false},
    };
    makePool(1);
    pool->executeNonQueryStatement("CREATE DATABASE root.sg");
    for (int64_t time = 1; time <= 3; ++time) {
        pool->insertRecord("root.sg.d1", time, {"s"}, {"1"});
    }
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The one pooled session carries a mark, to tell it from one made to replace it.
        { pool->getSession()->setDatabase("marked"); }
        cluster().script(0, "fetchResultsV2", t.fetch);
        {
            PooledSessionDataSet dataSet = pool->executeQueryStatement("SELECT * FROM root.sg.d1");
            ASSERT_TRUE(dataSet->hasNext());
            dataSet->next();
            EXPECT_ANY_THROW(dataSet->hasNext());
        }
        EXPECT_EQ(pool->activeCount(), 0u);
        PooledSession next = pool->getSession();
        EXPECT_EQ(next->getDatabase() == "marked", !t.broken);
        EXPECT_NO_THROW(next->executeNonQueryStatement("SHOW DATABASES"));
    }
}

TEST_F(SessionPoolTest, DestructorNeverRaises) {
    EXPECT_NO_THROW({
        makePool(2);
        PooledSession a = pool->getSession();
        PooledSession b = pool->getSession();
        { PooledSession back = std::move(b); }
        cluster().stopNode(0);  // closing the idle session fails at the server
        { PooledSession gone = std::move(a); }
        pool.reset();
    });
    cluster().startNode(0);
}

}  // namespace
