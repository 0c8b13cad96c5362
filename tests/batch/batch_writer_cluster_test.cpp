// BatchWriter on a cluster of three nodes: a call whose tablets go to several nodes loses
// only what a node refused or left unknown; the writer's causes keep their class and the
// codes of the refused tablets; a failure delivered to the callback is never swallowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionPool.h"
#include "batch/BatchTestSupport.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::eventually;
using orvex::test::noDelay;
using orvex::test::storedRows;

namespace {

// Nine devices, a hundred rows each, over three nodes.
std::string deviceName(size_t d) { return "root.cl.d" + std::to_string(d); }
constexpr size_t kNodes = 3;
constexpr size_t kDevices = 9;
constexpr int64_t kRows = 100;

void addRows(BatchWriter& writer, const std::string& device, int64_t rows) {
    for (int64_t t = 0; t < rows; ++t) {
        DoubleRow row(static_cast<double>(t));
        writer.add(device, t, row.names, row.types, row.values());
    }
}

// The exception behind `failure`, rethrown and caught as `E`; null when it is of another
// class.
template <class E>
std::string textIf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& e) {
        if (typeid(e) == typeid(E)) return e.what();
    } catch (...) {
    }
    return "<not a " + std::string(typeid(E).name()) + ">";
}

size_t rowsOf(const std::vector<Tablet>& tablets) {
    size_t rows = 0;
    for (const Tablet& tablet : tablets) rows += tablet.rowSize;
    return rows;
}

class BatchWriterClusterTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterClusterTest() : SessionClusterFixture(kNodes) {}

    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
        // Device d is led by node d % 3, and the session knows it: a call holding all nine
        // devices goes out as one group of three tablets per node.
        for (size_t d = 0; d < kDevices; ++d) {
            impl().router().handleRedirection(deviceName(d), cluster().endpoint(d % kNodes));
        }
    }

    // The devices of the tablets `node` was sent, in its request's order.
    std::vector<std::string> devicesSentTo(size_t node) {
        std::vector<std::string> devices;
        for (const auto& record : cluster().requests("insertTablets")) {
            if (record.node != node) continue;
            const auto& paths = record.as<TSInsertTabletsReq>()->prefixPaths;
            devices.insert(devices.end(), paths.begin(), paths.end());
        }
        return devices;
    }
};

// Node 1 stores two of its three tablets and refuses one (302, a sub-status without text):
// exactly that tablet's rows are lost and handed back; every other row is stored once and
// is not counted.
TEST_F(BatchWriterClusterTest, ANodesPartialRefusalLosesOnlyTheRefusedTablet) {
    cluster().script(1, "insertTablets", Scripted::refuseOne(1, 507));
    BatchWriter writer(*session, noDelay());
    std::mutex mutex;
    std::vector<BatchWriteFailure> seen;
    writer.setErrorCallback([&](const BatchWriteFailure& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(failure);
    });
    for (size_t d = 0; d < kDevices; ++d) addRows(writer, deviceName(d), kRows);
    std::vector<Tablet> lost;
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        const std::vector<std::string> onNode1 = devicesSentTo(1);
        ASSERT_EQ(onNode1.size(), 3u);
        const std::string refused = onNode1[1];
        EXPECT_EQ(e.rowsLost(), static_cast<size_t>(kRows)) << e.what();
        EXPECT_EQ(e.devices(), std::vector<std::string>{refused});
        ASSERT_EQ(e.tablets().size(), 1u);
        EXPECT_EQ(e.tablets()[0].deviceId, refused);
        EXPECT_EQ(e.tablets()[0].rowSize, static_cast<size_t>(kRows));
        // The server gave no text: the code stands for it.
        const std::string cause = textIf<BatchExecutionException>(e.cause());
        EXPECT_EQ(cause, "507") << cause;
        EXPECT_EQ(std::string(e.what()).find("Unhandled"), std::string::npos) << e.what();
        lost = e.tablets();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].rows, static_cast<size_t>(kRows));
    }
    // One request per node, none sent again.
    EXPECT_EQ(cluster().requests("insertTablets").size(), kNodes);
    ASSERT_EQ(lost.size(), 1u);
    for (size_t d = 0; d < kDevices; ++d) {
        const std::string device = deviceName(d);
        EXPECT_EQ(storedRows(cluster(), device), device == lost[0].deviceId ? 0u : 100u)
            << device;
    }
    // What was handed back is ready to be written again.
    writer.close();
    session->insertTablet(lost[0], true);
    EXPECT_EQ(storedRows(cluster(), lost[0].deviceId), static_cast<size_t>(kRows));
}

// Node 2 does not answer within the call's time: its three tablets are of unknown fate and
// are reported lost (they may still be stored: at least once); those of the other nodes
// are stored and not counted.
TEST_F(BatchWriterClusterTest, AFrozenNodeLosesOnlyItsOwnTablets) {
    cluster().script(2, "insertTablets", Scripted::delay(10000));
    BatchWriterOptions o = noDelay();
    o.closeTimeoutMs = 500;  // also the longest one call may take
    BatchWriter writer(*session, o);
    for (size_t d = 0; d < kDevices; ++d) addRows(writer, deviceName(d), kRows);
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        std::vector<std::string> devices = e.devices();
        std::sort(devices.begin(), devices.end());
        EXPECT_EQ(devices, (std::vector<std::string>{deviceName(2), deviceName(5), deviceName(8)}));
        EXPECT_EQ(e.rowsLost(), 3u * kRows) << e.what();
        EXPECT_EQ(rowsOf(e.tablets()), 3u * kRows);
    }
    for (size_t d = 0; d < kDevices; ++d) {
        if (d % kNodes == 2) continue;
        EXPECT_EQ(storedRows(cluster(), deviceName(d)), static_cast<size_t>(kRows)) << d;
    }
    writer.close();
    // The node's delayed call ends with it, and so does the session it holds.
    cluster().clearScripts();
    cluster().stopNode(2);
    cluster().startNode(2);
}

// The same refusal, two ways: the session's public grouped insert raises it as a plain
// OrvexException; the writer keeps its class and its code.
TEST_F(BatchWriterClusterTest, AGroupedInsertsRefusalIsPlainButTheWritersCauseIsTyped) {
    Tablet tablet(deviceName(0), {{"v", TSDataType::DOUBLE}}, 1);
    tablet.addTimestamp(0, 1);
    tablet.addValue(0, 0, 1.0);
    std::unordered_map<std::string, Tablet*> tablets{{deviceName(0), &tablet}};
    cluster().script(0, "insertTablets", Scripted::withStatus(507, "type mismatch"));
    try {
        session->insertTablets(tablets, false);
        ADD_FAILURE() << "no exception";
    } catch (const OrvexException& e) {
        EXPECT_EQ(typeid(e), typeid(OrvexException));
        EXPECT_STREQ(e.what(), "507: type mismatch");
    }

    BatchWriter writer(*session, noDelay());
    addRows(writer, deviceName(0), 1);
    cluster().script(0, "insertTablets", Scripted::withStatus(507, "type mismatch"));
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(textIf<ExecutionException>(e.cause()), "507: type mismatch");
    }

    // Two tablets of one node refused by sub-status, with and without the server's text:
    // each refused tablet's code is in the cause's text.
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> subs;
        std::string cause;
    } cases[] = {
        {"with text",
         {{507, "root.cl.d0 refused"}, {507, "root.cl.d3 refused"}},
         "507: root.cl.d0 refused; 507: root.cl.d3 refused (2 of 2 tablets refused)"},
        {"without text", {{507, ""}, {508, ""}}, "507; 508 (2 of 2 tablets refused)"},
        {"one of two", {{200, ""}, {508, ""}}, "508"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSStatus status;
        status.__set_code(302);
        std::vector<TSStatus> subs;
        for (const auto& sub : c.subs) {
            subs.emplace_back();
            subs.back().__set_code(sub.first);
            if (!sub.second.empty()) subs.back().__set_message(sub.second);
        }
        status.__set_subStatus(subs);
        cluster().script(0, "insertTablets", Scripted::withStatus(status));
        addRows(writer, deviceName(0), 1);
        addRows(writer, deviceName(3), 1);
        try {
            writer.flush();
            ADD_FAILURE() << "no exception";
        } catch (const BatchWriteException& e) {
            EXPECT_EQ(textIf<BatchExecutionException>(e.cause()), c.cause);
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

// A failure of a background send, delivered to the callback, which adds a row on the
// writer's own thread: the add takes its row and the failure still reaches flush().
TEST_F(BatchWriterClusterTest, AnAddFromTheCallbackNeverSwallowsTheFailureBeingDelivered) {
    BatchWriterOptions o = noDelay();
    o.maxRowsPerTablet = 4;  // a full tablet is sent by the writer's thread
    BatchWriter writer(*session, o);
    std::atomic<int> delivered{0};
    std::string addFailure;
    writer.setErrorCallback([&](const BatchWriteFailure&) {
        try {
            addRows(writer, deviceName(3), 1);
        } catch (const std::exception& e) {
            addFailure = e.what();
        }
        ++delivered;
    });
    cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    addRows(writer, deviceName(0), 4);
    ASSERT_TRUE(eventually("the failure was delivered", [&] { return delivered.load() == 1; }));
    EXPECT_EQ(addFailure, "");
    try {
        writer.flush();
        ADD_FAILURE() << "the delivered failure was swallowed";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), 4u);
        EXPECT_EQ(e.devices(), std::vector<std::string>{deviceName(0)});
    }
    writer.close();
    EXPECT_EQ(storedRows(cluster(), deviceName(3)), 1u);  // the callback's row
}

// A pool writer whose new session does not finish its login within the call's time: the
// cause is a failure to reach the node, as for a node that does not answer a write.
TEST_F(BatchWriterClusterTest, APoolSessionsLoginOutOfTimeIsAFailureToReachTheNode) {
    SessionPool pool({cluster().url(0)}, orvex::kDefaultUser, orvex::kDefaultPassword, 1);
    pool.setEnableAutoFetch(false);
    cluster().script(0, "openSession", Scripted::delay(10000));
    {
        BatchWriterOptions o = noDelay();
        o.closeTimeoutMs = 300;
        BatchWriter writer(pool, o);
        addRows(writer, deviceName(0), 3);
        try {
            writer.flush();
            ADD_FAILURE() << "no exception";
        } catch (const BatchWriteException& e) {
            EXPECT_EQ(e.rowsLost(), 3u);
            EXPECT_EQ(e.tablets().size(), 1u);
            const std::string cause = textIf<OrvexConnectionException>(e.cause());
            EXPECT_NE(cause.find("timed out"), std::string::npos) << cause;
        }
    }
    EXPECT_EQ(pool.activeCount(), 0u);
    pool.close();
    // The node's delayed login ends with it.
    cluster().clearScripts();
    cluster().stopNode(0);
    cluster().startNode(0);
}

}  // namespace
