// How writes recover, whatever their shape: leaders learnt from real replies of the test
// cluster, groups sent at once, split writes that survive a node restart, redirect trouble
// that never fails a stored write nor holds up the session's other callers, and one
// connection per node however a redirect spells its address.

#include <gtest/gtest.h>

#include <dirent.h>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Log.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/TestEndpoint.h"

using namespace orvex::cluster;
using orvex::test::eventually;
using orvex::test::openSession;
using orvex::test::tableTablet;

namespace {

constexpr auto kHangBound = std::chrono::seconds(10);

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

class WriteRecoveryTest : public orvex::test::SessionClusterFixture {
protected:
    void openTableSession() {
        session = orvex::test::makeSession({cluster().url(0)});
        session->setSqlDialect("table");
        session->open();
    }
    std::vector<RequestRecord> sentTo(size_t node, const std::string& op) {
        std::vector<RequestRecord> out;
        for (auto& record : cluster().requests(op)) {
            if (record.node == node) out.push_back(record);
        }
        return out;
    }
    Session::Impl::ConnectionPtr registered(size_t node) {
        const RoutingTable::Registry registry = routes().endPointToSessionConnection;
        auto found = registry.find(cluster().endpoint(node));
        return found == registry.end() ? nullptr : found->second;
    }
};

// A multi-device write of d1 and d2 whose reply (sub-status per device) names node 1 for
// d2: d2 alone is learnt, and the next write of both goes out in two groups, d2's to node 1.
TEST_F(WriteRecoveryTest, MultiDeviceRepliesTeachEachDevicesLeader) {
    using Write = std::function<void(Session&)>;
    const std::string path = "root.sg.";
    struct Shape {
        const char* op;
        Write write;
    };
    char one[4] = {1, 0, 0, 0};
    const std::vector<Shape> shapes = {
        {"insertStringRecords",
         [&](Session& s) {
             s.insertRecords({path + "d1", path + "d2"}, {1, 2}, {{"s"}, {"s"}}, {{"1"}, {"2"}});
         }},
        {"insertRecords",
         [&](Session& s) {
             s.insertRecords({path + "d1", path + "d2"}, {1, 2}, {{"s"}, {"s"}},
                             {{TSDataType::INT32}, {TSDataType::INT32}}, {{one}, {one}});
         }},
        {"insertTablets",
         [&](Session& s) {
             Tablet a(path + "d1", {{"s", TSDataType::INT64}}, 1);
             Tablet b(path + "d2", {{"s", TSDataType::INT64}}, 1);
             for (Tablet* t : {&a, &b}) {
                 t->rowSize = 1;
                 t->addTimestamp(0, 1);
                 t->addValue(0, 0, int64_t{1});
             }
             std::unordered_map<std::string, Tablet*> tablets{{a.deviceId, &a}, {b.deviceId, &b}};
             s.insertTablets(tablets);
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.op);
        cluster().clearScripts();
        cluster().clearRequests();
        cluster().store().clear();
        cluster().setLeader(path + "d2", 1);
        open();

        shape.write(*session);
        EXPECT_EQ(routes().deviceIdToEndpoint.count(path + "d1"), 0u);
        ASSERT_EQ(routes().deviceIdToEndpoint.count(path + "d2"), 1u);
        EXPECT_EQ(routes().deviceIdToEndpoint.at(path + "d2").port, cluster().port(1));

        cluster().clearRequests();
        shape.write(*session);
        ASSERT_EQ(sentTo(1, shape.op).size(), 1u);
        ASSERT_EQ(sentTo(0, shape.op).size(), 1u);
        session->close();
        session.reset();
    }
}

// Each group's node holds its call until both have arrived: sent one after another the two
// would never be in flight together. Per shape a fresh cluster, whose peak starts at nothing.
class GroupsInFlightTest : public WriteRecoveryTest, public testing::WithParamInterface<bool> {};

TEST_P(GroupsInFlightTest, GroupsAreInFlightAtOnce) {
    const bool table = GetParam();
    const char* op = table ? "insertTablet" : "insertStringRecords";
    auto write = [&](int64_t time) {
        if (table) {
            Tablet t = tableTablet({{"a", time}, {"b", time}});
            session->insertRelationalTablet(t);
        } else {
            session->insertRecords({"root.sg.a", "root.sg.b"}, {time, time}, {{"s"}, {"s"}},
                                   {{"1"}, {"1"}});
        }
    };
    if (table) {
        openTableSession();
    } else {
        open();
    }
    cluster().setLeader(table ? "t1.b" : "root.sg.b", 1);
    write(1);  // one group: learns that b is on node 1
    EXPECT_EQ(cluster().counters().peakInFlight, 1);

    HeldCall onNode0 = cluster().hold(0, op);
    HeldCall onNode1 = cluster().hold(1, op);
    auto written = std::async(std::launch::async, write, 2);
    const bool bothArrived = onNode0.waitEntered() && onNode1.waitEntered();
    onNode0.release();
    onNode1.release();
    ASSERT_EQ(written.wait_for(kHangBound), std::future_status::ready);
    written.get();
    EXPECT_TRUE(bothArrived) << "a group was sent only after the other one's reply";
    EXPECT_EQ(sentTo(1, op).size(), 1u);
    EXPECT_EQ(cluster().counters().peakInFlight, 2);
}

INSTANTIATE_TEST_SUITE_P(TreeAndTable, GroupsInFlightTest, testing::Bool());

// A table-model write split over two nodes, then node 1 goes away (restarted, or down for
// good): every later write stores all its rows, and the broken connection is no route any
// more.
TEST_F(WriteRecoveryTest, SplitTableWritesSurviveALostNode) {
    for (bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "restarted" : "down");
        cluster().store().clear();
        cluster().clearScripts();
        openTableSession();
        cluster().setLeader("t1.b", 1);
        Tablet first = tableTablet({{"a", 1}, {"b", 1}});
        session->insertRelationalTablet(first);
        const auto broken = registered(1);
        ASSERT_NE(broken, nullptr);

        cluster().stopNode(1);
        if (restart) cluster().startNode(1);
        for (int64_t time = 2; time <= 4; ++time) {
            Tablet next = tableTablet({{"a", time}, {"b", time}, {"c", time}});
            session->insertRelationalTablet(next);
            EXPECT_EQ(cluster().store().tableRowCount("t1"),
                      static_cast<size_t>(2 + 3 * (time - 1)))
                << "write at " << time;
        }
        EXPECT_NE(registered(1), broken);
        if (!restart) {
            EXPECT_EQ(registered(1), nullptr);
            cluster().startNode(1);
        }
        session->close();
        session.reset();
    }
}

// The reply recommends nodes per row, but the TAG column holds numbers, so no row's device
// key can be read: the rows are stored, so the write succeeds and the trouble is a WARN.
TEST_F(WriteRecoveryTest, UnreadableDeviceKeysDoNotFailAStoredWrite) {
    openTableSession();
    // The node keys a row by its TAG text, which a number does not have.
    cluster().setLeader("t1.", 1);
    Tablet t("t1", {{"tag", TSDataType::INT32}, {"v", TSDataType::INT64}},
             {ColumnCategory::TAG, ColumnCategory::FIELD}, 2);
    t.rowSize = 2;
    for (size_t r = 0; r < 2; ++r) {
        t.addTimestamp(r, static_cast<int64_t>(r));
        t.addValue(0, r, static_cast<int32_t>(r));
        t.addValue(1, r, static_cast<int64_t>(r));
    }
    const LogLevelType level = LOG_LEVEL;
    LOG_LEVEL = LEVEL_WARN;
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(session->insertRelationalTablet(t));
    const std::string log = testing::internal::GetCapturedStdout();
    LOG_LEVEL = level;
    EXPECT_NE(log.find("not a string type"), std::string::npos) << log;
    EXPECT_EQ(cluster().store().tableRowCount("t1"), 2u);
    EXPECT_EQ(cluster().requests("insertTablet").size(), 1u);
}

// A failed table-model send leaves one line of the session's own, whatever failed.
TEST_F(WriteRecoveryTest, AFailedTableWriteIsLoggedOnce) {
    openTableSession();
    const orvex::test::NoRetries noRetries;
    Tablet t = tableTablet({{"a", 1}});
    const LogLevelType level = LOG_LEVEL;
    LOG_LEVEL = LEVEL_DEBUG;
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "connection lost" : "failing status");
        cluster().script(0, "insertTablet",
                         dropped ? Scripted::drop() : Scripted::withStatus(500, "disk full"));
        testing::internal::CaptureStdout();
        EXPECT_ANY_THROW(session->insertRelationalTablet(t));
        const std::string log = testing::internal::GetCapturedStdout();
        size_t lines = 0;
        for (size_t at = log.find("src/session/"); at != std::string::npos;
             at = log.find("src/session/", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << log;
    }
    LOG_LEVEL = level;
}

// The write's reply recommends a node that accepts and never answers. The write was stored,
// so it returns without failing; while it waits on that node another thread's calls on the
// same session go through.
TEST_F(WriteRecoveryTest, SilentRedirectTargetHoldsUpNoOtherCaller) {
    AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster().url(0)});
    settings.connectTimeoutMs = 300;
    session = orvex::test::makeSession(settings);
    session->open();
    auto silent = std::make_unique<SilentPort>();
    cluster().script(0, "insertStringRecord",
                     Scripted::serveRedirected(orvex::test::loopback(silent->port())));

    auto redirected = std::async(std::launch::async,
                                 [&] { session->insertRecord("root.sg.slow", 1, {"s"}, {"1"}); });
    // The other caller starts once the first write is stored, so its recommendation is
    // being followed meanwhile.
    EXPECT_TRUE(eventually("the redirected write is stored",
                           [&] { return cluster().store().pointCount("root.sg.slow.s") == 1; }));
    auto other = std::async(std::launch::async, [&] {
        for (int64_t time = 1; time <= 5; ++time) {
            session->insertRecord("root.sg.other", time, {"s"}, {"1"});
        }
        session->insertRecords({"root.sg.other", "root.sg.third"}, {6, 6}, {{"s"}, {"s"}},
                               {{"1"}, {"1"}});
    });
    const bool otherDone = other.wait_for(kHangBound) == std::future_status::ready;
    EXPECT_TRUE(otherDone) << "the second caller was held up";
    // A node that never answers a login: its listener goes, which resets the waiting
    // connection, in case logins are not bounded by the connect time-out.
    silent.reset();
    ASSERT_EQ(redirected.wait_for(kHangBound), std::future_status::ready);
    EXPECT_NO_THROW(redirected.get());
    if (otherDone) {
        EXPECT_NO_THROW(other.get());
    }
    EXPECT_EQ(cluster().store().pointCount("root.sg.other.s"), 6u);
    EXPECT_EQ(routes().deviceIdToEndpoint.count("root.sg.slow"), 0u);
}

// Redirects to the node the session is on, each spelling its address anew: they all name
// one node, so no connection (and no descriptor) is added.
TEST_F(WriteRecoveryTest, RotatingSpellingsOfOneNodeShareItsConnection) {
    open();
    const std::vector<std::string> spellings = {"127.0.0.01", "127.0.0.001", "127.000.000.001",
                                                "127.0.00.1", "127.00.0.1",  "127.0.0.1"};
    session->insertRecord("root.sg.d", 0, {"s"}, {"0"});
    const size_t before = openDescriptors();
    for (int i = 1; i <= 300; ++i) {
        const std::string& ip = spellings[static_cast<size_t>(i) % spellings.size()];
        cluster().script(0, "insertStringRecord",
                         Scripted::serveRedirected(orvex::test::endpoint(ip, cluster().port(0))));
        session->insertRecord("root.sg.d", i, {"s"}, {"1"});
    }
    EXPECT_LE(openDescriptors(), before);
    EXPECT_EQ(routes().endPointToSessionConnection.size(), 1u);
    EXPECT_EQ(routes().deviceIdToEndpoint.at("root.sg.d").ip, "127.0.0.1");
    EXPECT_EQ(cluster().store().pointCount("root.sg.d.s"), 301u);
}

// Two threads write on one session while leaders move between the nodes and node 1
// restarts: every write is stored and the session's tables stay consistent.
TEST_F(WriteRecoveryTest, RedirectsMixedWithReconnects) {
    open();
    cluster().setLeader("root.sg.a", 1);
    auto writer = [&](const std::string& device) {
        for (int64_t time = 1; time <= 20; ++time) {
            try {
                session->insertRecords({device, "root.sg.a"}, {time, time}, {{"s"}, {"t"}},
                                       {{"1"}, {"1"}});
            } catch (const OrvexException&) {
                // A write caught while its node goes away may fail; it is sent again.
                session->insertRecords({device, "root.sg.a"}, {time, time}, {{"s"}, {"t"}},
                                       {{"1"}, {"1"}});
            }
        }
    };
    // Node 1 stops while a write of a, learnt to be led there, is on it unanswered.
    HeldCall onNode1 = cluster().hold(1, "insertStringRecords");
    auto first = std::async(std::launch::async, writer, "root.sg.x");
    auto second = std::async(std::launch::async, writer, "root.sg.y");
    EXPECT_TRUE(onNode1.waitEntered()) << "no write reached node 1";
    cluster().stopNode(1);
    cluster().setLeader("root.sg.a", 0);
    cluster().startNode(1);
    cluster().setLeader("root.sg.x", 1);
    ASSERT_EQ(first.wait_for(kHangBound * 3), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kHangBound * 3), std::future_status::ready);
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    EXPECT_EQ(cluster().store().pointCount("root.sg.x.s"), 20u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.y.s"), 20u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.a.t"), 20u);
}

// A registry at its bound evicts a connection other than the default one: closed, and the
// devices cached on its node go back to the default connection.
class RegistryBoundTest : public orvex::test::SessionClusterFixture {
protected:
    RegistryBoundTest() : SessionClusterFixture(3) {}
};

TEST_F(RegistryBoundTest, RegisteringBeyondTheBoundEvictsAndCloses) {
    open();
    impl().routes().setMaxRegisteredConnectionsForTesting(2);
    impl().router().handleRedirection("root.sg.d1", cluster().endpoint(1));
    EXPECT_EQ(cluster().counters().openSessions, 2);
    impl().router().handleRedirection("root.sg.d2", cluster().endpoint(2));

    EXPECT_EQ(routes().endPointToSessionConnection.size(), 2u);
    EXPECT_EQ(routes().endPointToSessionConnection.count(cluster().endpoint(1)), 0u);
    EXPECT_EQ(routes().deviceIdToEndpoint.count("root.sg.d1"), 0u);
    EXPECT_EQ(routes().deviceIdToEndpoint.count("root.sg.d2"), 1u);
    EXPECT_EQ(cluster().counters().closedSessions, 1);  // closed, not merely forgotten
    EXPECT_EQ(cluster().counters().openSessions, 2);

    session->insertRecord("root.sg.d1", 1, {"s"}, {"1"});
    session->insertRecord("root.sg.d2", 1, {"s"}, {"1"});
    auto requests = cluster().requests("insertStringRecord");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].node, 0u);
    EXPECT_EQ(requests[1].node, 2u);
}

}  // namespace
