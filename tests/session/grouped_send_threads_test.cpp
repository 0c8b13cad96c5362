// Grouped writes sent in parallel: outcomes joined in start order, every task ended before
// the call returns, a failed group's connection dropped and its request sent again on the
// default connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/OrvexMessage.h"

using namespace orvex::cluster;
using orvex::test::eventually;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using Groups = WritePath::GroupMap<TSInsertRecordsReq>;
using Send = WritePath::SendFunction<TSInsertRecordsReq>;

namespace {

class GroupedSendTest : public orvex::test::SessionClusterFixture {
protected:
    GroupedSendTest() : SessionClusterFixture(3) {}

    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
        // Connections to every node, registered: node 1 leads a1, node 2 leads a2.
        impl().router().handleRedirection("root.sg.a1", cluster().endpoint(1));
        impl().router().handleRedirection("root.sg.a2", cluster().endpoint(2));
    }
    Session::Impl::ConnectionPtr connectionOf(size_t node) {
        return routes().endPointToSessionConnection.at(cluster().endpoint(node));
    }

    // One group per node; the device names the group's position in the map, which is the
    // order in which the tasks start and their outcomes are read.
    std::vector<std::string> makeGroups(Groups& groups, size_t count) {
        for (size_t node = 0; node < count; ++node) {
            groups[connectionOf(node)].__set_isAligned(false);
        }
        std::vector<std::string> order;
        for (auto& group : groups) {
            const std::string device = "root.sg.g" + std::to_string(order.size() + 1);
            group.second.prefixPaths = {device};
            group.second.timestamps = {1};
            group.second.measurementsList = {{"s"}};
            group.second.valuesList = {std::string("\x01\x00\x00\x00\x01", 5)};
            order.push_back(device);
        }
        return order;
    }
};

TEST_F(GroupedSendTest, FailuresOfTwoGroupsJoinInStartOrder) {
    Groups groups;
    makeGroups(groups, 2);
    std::atomic<bool> secondFailed{false};
    Send send = [&](const Session::Impl::ConnectionPtr&, const TSInsertRecordsReq& r,
                    const orvex::CallDeadline&) {
        // The second group fails first, so the order of the text is that of the start.
        if (r.prefixPaths[0] == "root.sg.g1") {
            EXPECT_TRUE(eventually("the second group failed", [&] { return secondFailed.load(); }));
            throw ExecutionException("m1");
        }
        secondFailed = true;
        throw ExecutionException("m2");
    };
    try {
        impl().writes().insertByGroup(groups, send);
        FAIL() << "no exception";
    } catch (const StatementExecutionException& e) {
        EXPECT_STREQ(e.what(), "m1;m2");
    }
}

// Of three groups, the first fails on its connection and again on the default one, the
// second with a status: the connection failure is raised, after every task has ended.
TEST_F(GroupedSendTest, ConnectionFailureWinsAndEveryTaskEnds) {
    Groups groups;
    makeGroups(groups, 3);
    std::atomic<int> ended{0};
    std::atomic<int> sends{0};
    Send send = [&](const Session::Impl::ConnectionPtr&, const TSInsertRecordsReq& r,
                    const orvex::CallDeadline&) {
        ++sends;
        const std::string& device = r.prefixPaths[0];
        if (device == "root.sg.g1") throw OrvexConnectionException("g1 down");
        if (device == "root.sg.g2") throw ExecutionException("500: g2 refused");
        // Slow on purpose, so that it is still running when the others have failed: a call
        // that returned before every task ended would leave it uncounted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++ended;
    };
    try {
        impl().writes().insertByGroup(groups, send);
        FAIL() << "no exception";
    } catch (const OrvexConnectionException& e) {
        EXPECT_STREQ(e.what(), "g1 down");
    }
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(sends.load(), 4);  // g1 twice: its own connection, then the default one
}

// A group's refusal reaches the caller of insertOnce as a plain OrvexException with the
// refusal's text; its statuses are not passed on.
TEST_F(GroupedSendTest, InsertOnceRaisesARefusalAsPlainOrvexException) {
    Groups groups;
    makeGroups(groups, 1);
    Send send = [](const Session::Impl::ConnectionPtr&, const TSInsertRecordsReq&,
                   const orvex::CallDeadline&) {
        throw BatchExecutionException("refused", {Status{200, ""}, Status{500, "refused"}});
    };
    try {
        impl().writes().insertOnce(groups, send);
        FAIL() << "no exception";
    } catch (const OrvexException& e) {
        EXPECT_EQ(typeid(e), typeid(OrvexException));
        EXPECT_STREQ(e.what(), "refused");
    }
    Groups none;
    impl().writes().insertByGroup(none, send);  // no group, no task
}

// The internal form hands back every group's outcome as raised, in the map's order: a
// refusal with its class and statuses, a lost connection as it is, success as null.
TEST_F(GroupedSendTest, SendEachGroupReportsEveryOutcomeWithItsClass) {
    using TabletGroups = WritePath::GroupMap<TSInsertTabletsReq>;
    TabletGroups groups;
    for (size_t node = 0; node < 3; ++node) {
        groups[connectionOf(node)].prefixPaths = {"root.sg.t" + std::to_string(node)};
    }
    WritePath::SendFunction<TSInsertTabletsReq> send =
        [](const Session::Impl::ConnectionPtr&, const TSInsertTabletsReq& r,
           const orvex::CallDeadline&) {
            const std::string& device = r.prefixPaths[0];
            if (device == "root.sg.t1") {
                throw BatchExecutionException("", {Status{507, ""}});
            }
            if (device == "root.sg.t2") throw ExecutionException("500: full", Status{500, "full"});
        };
    const auto outcomes = impl().writes().sendEachGroup(groups, send, orvex::CallDeadline());
    ASSERT_EQ(outcomes.size(), 3u);
    size_t k = 0;
    for (const auto& group : groups) {
        const std::string& device = group.second.prefixPaths[0];
        const std::exception_ptr& failure = outcomes[k++];
        if (device == "root.sg.t0") {
            EXPECT_FALSE(failure);
            continue;
        }
        ASSERT_TRUE(failure) << device;
        try {
            std::rethrow_exception(failure);
        } catch (const BatchExecutionException& e) {
            EXPECT_EQ(device, "root.sg.t1");
            ASSERT_EQ(e.statusList.size(), 1u);
            EXPECT_EQ(e.statusList[0].code, 507);
        } catch (const ExecutionException& e) {
            EXPECT_EQ(device, "root.sg.t2");
            EXPECT_EQ(e.status.code, 500);
        } catch (...) {
            ADD_FAILURE() << device << ": another class";
        }
    }
}

// A redirect raised by the resend means that it succeeded; its devices are learned.
TEST_F(GroupedSendTest, RedirectOnTheResendCountsAsSuccess) {
    Groups groups;
    makeGroups(groups, 2);
    // Not the default connection, which takes the resend.
    auto broken = groups.begin()->first;
    if (broken == routes().defaultSessionConnection) broken = std::next(groups.begin())->first;
    const TEndPoint brokenEndPoint = broken->getEndPoint();
    Send send = [&](const Session::Impl::ConnectionPtr& c, const TSInsertRecordsReq&,
                    const orvex::CallDeadline&) {
        if (c == broken) throw OrvexConnectionException("down");
        Endpoint node{"127.0.0.1", cluster().port(2)};
        throw RedirectException("redirect", std::map<std::string, Endpoint>{{"root.sg.x", node}});
    };
    impl().writes().insertByGroup(groups, send);
    EXPECT_EQ(routes().deviceIdToEndpoint.at("root.sg.x").port, cluster().port(2));
    EXPECT_EQ(routes().endPointToSessionConnection.count(brokenEndPoint), 0u);
}

TEST_F(GroupedSendTest, RecordsOfDevicesOnTwoNodesGoInParallel) {
    session->insertRecords({"root.sg.a1", "root.sg.b", "root.sg.a1"}, {1, 1, 2},
                           {{"s"}, {"s"}, {"s"}}, {{"1"}, {"2"}, {"3"}});
    auto sent = cluster().requests("insertStringRecords");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) {
        const auto& req = *r.as<TSInsertStringRecordsReq>();
        if (r.node == 1) {
            EXPECT_EQ(req.prefixPaths, (std::vector<std::string>{"root.sg.a1", "root.sg.a1"}));
            EXPECT_EQ(req.timestamps, (std::vector<int64_t>{1, 2}));
        } else {
            EXPECT_EQ(r.node, 0u);
            EXPECT_EQ(req.prefixPaths, (std::vector<std::string>{"root.sg.b"}));
        }
    }
}

// A group whose node is down, while several nodes are registered: the node is forgotten
// and the group is written on the default connection.
TEST_F(GroupedSendTest, BrokenGroupConnectionIsDroppedAndResentOnDefault) {
    cluster().stopNode(2);
    orvex::test::NoRetries noRetries;
    session->insertRecords({"root.sg.a2", "root.sg.b"}, {1, 1}, {{"s"}, {"s"}}, {{"1"}, {"2"}});
    EXPECT_EQ(routes().endPointToSessionConnection.count(cluster().endpoint(2)), 0u);
    EXPECT_EQ(routes().deviceIdToEndpoint.count("root.sg.a2"), 0u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.a2.s"), 1u);
    EXPECT_EQ(cluster().store().pointCount("root.sg.b.s"), 1u);
    cluster().startNode(2);
}

TEST_F(GroupedSendTest, TwoGroupsFailingAtTheServer) {
    cluster().script(0, "insertStringRecords", Scripted::withStatus(500, "m0"));
    cluster().script(1, "insertStringRecords", Scripted::withStatus(500, "m1"));
    const std::string message = orvexMessage([&] {
        session->insertRecords({"root.sg.a1", "root.sg.b"}, {1, 1}, {{"s"}, {"s"}}, {{"1"}, {"2"}});
    });
    EXPECT_TRUE(message == "500: m0;500: m1" || message == "500: m1;500: m0") << message;
}

// The public grouped writes raise a node's refusal as a plain OrvexException with its text,
// one group or several; several groups' texts join in one StatementExecutionException.
TEST_F(GroupedSendTest, PublicGroupedWritesRaiseRefusalsAsPlainOrvexException) {
    auto oneRow = [](const std::string& device) {
        Tablet t(device, {{"s", TSDataType::INT32}}, 1);
        t.addTimestamp(0, 1);
        t.addValue(0, 0, 7);
        return t;
    };
    Tablet a = oneRow("root.sg.b");
    Tablet b = oneRow("root.sg.c");
    std::unordered_map<std::string, Tablet*> tablets{{"root.sg.b", &a}, {"root.sg.c", &b}};
    const std::vector<std::string> devices{"root.sg.b", "root.sg.c"};
    int32_t v = 1;
    const struct {
        const char* op;
        std::function<void()> call;
    } cases[] = {
        {"insertTablets", [&] { session->insertTablets(tablets, false); }},
        {"insertRecords",
         [&] {
             session->insertRecords(devices, {1, 1}, {{"s"}, {"s"}},
                                    {{TSDataType::INT32}, {TSDataType::INT32}},
                                    {{reinterpret_cast<char*>(&v)}, {reinterpret_cast<char*>(&v)}});
         }},
        {"insertStringRecords",
         [&] { session->insertRecords(devices, {1, 1}, {{"s"}, {"s"}}, {{"1"}, {"2"}}); }},
    };
    // Partly refused (302): the refused sub-status's text.
    TSStatus partly;
    partly.__set_code(302);
    std::vector<TSStatus> subs(2);
    subs[0].__set_code(200);
    subs[1].__set_code(507);
    subs[1].__set_message("root.sg.c refused");
    partly.__set_subStatus(subs);
    const std::pair<Scripted, const char*> refusals[] = {
        {Scripted::withStatus(507, "type mismatch"), "507: type mismatch"},
        {Scripted::withStatus(partly), "root.sg.c refused"},
    };
    for (const auto& c : cases) {
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(std::string(c.op) + " " + refusal.second);
            // Both devices are led by the default node: one group.
            cluster().script(0, c.op, refusal.first);
            try {
                c.call();
                ADD_FAILURE() << "no exception";
            } catch (const OrvexException& e) {
                EXPECT_EQ(typeid(e), typeid(OrvexException));
                EXPECT_STREQ(e.what(), refusal.second);
            }
        }
    }
    // Two groups refused: their texts joined, in start order.
    Tablet onA1 = oneRow("root.sg.a1");
    std::unordered_map<std::string, Tablet*> twoNodes{{"root.sg.b", &a}, {"root.sg.a1", &onA1}};
    cluster().script(0, "insertTablets", Scripted::withStatus(507, "m0"));
    cluster().script(1, "insertTablets", Scripted::withStatus(507, "m1"));
    try {
        session->insertTablets(twoNodes, false);
        ADD_FAILURE() << "no exception";
    } catch (const StatementExecutionException& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message == "507: m0;507: m1" || message == "507: m1;507: m0") << message;
    }
}

}  // namespace
