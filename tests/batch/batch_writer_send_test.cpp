// How the writer's sends go out: calls cut by request bytes however many tablets they hold,
// two calls on the wire at once, a session writer's second on a session of its own, and
// an encoded tablet's request entry byte for byte what insertTablet sends for the same rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BatchWriter.h"
#include "Session.h"
#include "SessionPool.h"
#include "Tablet.h"
#include "batch/BatchTestSupport.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::noDelay;
using orvex::test::storedRows;

namespace {

std::string deviceName(size_t d) { return "root.send.d" + std::to_string(d); }

void addOneRowDevices(BatchWriter& writer, size_t devices) {
    for (size_t d = 0; d < devices; ++d) {
        DoubleRow row(static_cast<double>(d));
        writer.add(deviceName(d), 1, row.names, row.types, row.values());
    }
}

size_t storedOf(TestCluster& cluster, size_t devices) {
    size_t stored = 0;
    for (size_t d = 0; d < devices; ++d) stored += storedRows(cluster, deviceName(d));
    return stored;
}

class BatchWriterSendTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterSendTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
};

// Thousands of one-row devices go out in as few calls as their bytes and the memory kept
// for sending allow: in one call at the default bound, in a few of well over 512 tablets
// each at a bound of 4 MiB (1 MiB kept for sending). Every row is stored once.
TEST_F(BatchWriterSendTest, ManySmallTabletsAreCutIntoCallsByBytes) {
    struct Case {
        size_t bound;
        size_t devices;
        size_t leastCalls;
        size_t mostCalls;
    };
    const Case cases[] = {
        {64 * 1024 * 1024, 3000, 1, 1},
        {4 * 1024 * 1024, 5000, 2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound));
        cluster().clearRequests();
        BatchWriterOptions o = noDelay();
        o.maxBufferedBytes = c.bound;
        {
            BatchWriter writer(*session, o);
            addOneRowDevices(writer, c.devices);
            writer.flush();
        }
        const auto calls = cluster().requests("insertTablets");
        EXPECT_GE(calls.size(), c.leastCalls);
        EXPECT_LE(calls.size(), c.mostCalls);
        size_t tablets = 0;
        for (size_t k = 0; k < calls.size(); ++k) {
            const size_t entries = calls[k].as<TSInsertTabletsReq>()->prefixPaths.size();
            tablets += entries;
            if (k + 1 < calls.size()) {
                EXPECT_GT(entries, 512u) << "call " << k;
            }
        }
        EXPECT_EQ(tablets, c.devices);
        EXPECT_EQ(storedOf(cluster(), c.devices), c.devices);
    }
}

// A pool writer's send of more calls than it cuts at a time (a window of four) still goes out
// in as few calls as their size allows: a buffer that would open one call too many waits for
// the next window, so that no window ends in a call of a few tablets, which would cost a round
// trip of its own. Only the send's last call is smaller.
TEST_F(BatchWriterSendTest, OnlyASendsLastCallIsSmall) {
    constexpr size_t kDevices = 9000;
    BatchWriterOptions o = noDelay();
    o.maxBufferedBytes = 8 * 1024 * 1024;  // calls of about two thousand tablets
    SessionPool pool("127.0.0.1", cluster().port(0), 2);
    {
        BatchWriter writer(pool, o);
        addOneRowDevices(writer, kDevices);
        ASSERT_EQ(writer.bufferedRows(), kDevices) << "the rows must go out in one send";
        writer.flush();
    }
    const auto calls = cluster().requests("insertTablets");
    size_t largest = 0, tablets = 0;
    for (const auto& call : calls) {
        const size_t entries = call.as<TSInsertTabletsReq>()->prefixPaths.size();
        largest = std::max(largest, entries);
        tablets += entries;
    }
    ASSERT_GT(calls.size(), 4u) << "more calls than a window holds";
    EXPECT_EQ(calls.size(), (tablets + largest - 1) / largest)
        << "calls of at most " << largest << " tablets";
    EXPECT_EQ(tablets, kDevices);
    EXPECT_EQ(storedOf(cluster(), kDevices), kDevices);
}

// A producer that fills the bound faster than a node a round trip away takes the rows: the
// send in progress takes on what the producer adds while its calls are on the wire, rather
// than ending in a call of a few tablets and leaving the rest to the next send (a round trip
// for little, and a gap on the wire between the two). Only the last call or two (the send's
// and close()'s) may be small.
TEST_F(BatchWriterSendTest, ASendTakesOnTheRowsOfAProducerWaitingForRoom) {
    constexpr size_t kDevices = 20000;
    for (int i = 0; i < 400; ++i) cluster().script(0, "insertTablets", Scripted::delay(20));
    BatchWriterOptions o = noDelay();
    o.maxBufferedBytes = 2 * 1024 * 1024;  // the bound holds a few thousand rows at a time
    {
        BatchWriter writer(*session, o);
        addOneRowDevices(writer, kDevices);
        writer.close();
    }
    const auto calls = cluster().requests("insertTablets");
    std::vector<size_t> entries;
    for (const auto& call : calls) {
        entries.push_back(call.as<TSInsertTabletsReq>()->prefixPaths.size());
    }
    ASSERT_GT(entries.size(), 8u) << "the rows must need many calls";
    // Small: less than three quarters of the call before it (calls of longer device names
    // hold a few tablets fewer).
    size_t small = 0;
    std::string sizes = " " + std::to_string(entries[0]);
    for (size_t k = 1; k < entries.size(); ++k) {
        if (4 * entries[k] < 3 * entries[k - 1]) ++small;
        sizes += " " + std::to_string(entries[k]);
    }
    EXPECT_LE(small, 2u) << "tablets per call:" << sizes;
    EXPECT_EQ(storedOf(cluster(), kDevices), kDevices);
}

// Two calls are on a slow node at once: the second arrives while the first is held. A pool
// writer's are on two pool sessions; a session writer's second is on a session of the
// writer's own, logged in over the caller's settings, which the writer closes as it closes.
// While that login is refused, a second call waits for the caller's session instead. Either
// way every row is stored once when the calls are let go.
TEST_F(BatchWriterSendTest, TwoCallsAreOnASlowNodeAtOnce) {
    constexpr size_t kDevices = 1000;
    BatchWriterOptions o = noDelay();
    o.maxBufferedBytes = 1024 * 1024;  // calls of a few dozen tablets
    struct Case {
        const char* name;
        bool pooled;
        bool refuseSecondLogin;
        bool twoAtOnce;
        size_t sessionsOnTheWire;  // sessions the insertTablets calls came from
        size_t closedByWriter;     // sessions closed by the time the writer is gone
    };
    const Case cases[] = {
        {"pool writer", true, false, true, 2, 0},
        {"session writer", false, false, true, 2, 1},
        {"session writer, its own login refused", false, true, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cluster().clearRequests();
        std::unique_ptr<SessionPool> pool;
        std::unique_ptr<BatchWriter> writer;
        if (c.pooled) {
            pool = std::make_unique<SessionPool>("127.0.0.1", cluster().port(0), 2);
            writer = std::make_unique<BatchWriter>(*pool, o);
        } else {
            writer = std::make_unique<BatchWriter>(*session, o);
        }
        // Every login of the writer's own: each later call that finds the caller's session
        // busy tries once more.
        for (int i = 0; c.refuseSecondLogin && i < 100; ++i) {
            cluster().script(0, "openSession", Scripted::refuseLogin());
        }
        addOneRowDevices(*writer, kDevices);
        HeldCall first = cluster().hold(0, "insertTablets");
        HeldCall second = cluster().hold(0, "insertTablets");
        auto flushing = std::async(std::launch::async, [&] { writer->flush(); });
        ASSERT_TRUE(first.waitEntered());
        EXPECT_EQ(second.waitEntered(std::chrono::milliseconds(c.twoAtOnce ? 5000 : 300)),
                  c.twoAtOnce);
        first.release();
        second.release();
        ASSERT_EQ(flushing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        flushing.get();
        const auto calls = cluster().requests("insertTablets");
        EXPECT_GE(calls.size(), 2u);
        std::set<int64_t> sessions;
        for (const auto& call : calls) sessions.insert(call.sessionId);
        EXPECT_EQ(sessions.size(), c.sessionsOnTheWire);
        writer->close();
        writer.reset();
        EXPECT_EQ(cluster().requests("closeSession").size(), c.closedByWriter);
        EXPECT_EQ(storedOf(cluster(), kDevices), kDevices);
    }
}

// Calls that hold tablets of one device take turns even where two calls could be on the
// wire: the node takes a device's tablets in the order they were cut, so that of rows with
// one time the one added last is stored.
TEST_F(BatchWriterSendTest, CallsOfOneDeviceTakeTurns) {
    // One buffer of about 10 MB of request: calls of 4 MiB, two of which fit the memory kept
    // for sending at the default bound.
    constexpr size_t kRows = 600000;
    BatchWriterOptions o = noDelay();
    o.maxRowsPerTablet = kRows;
    for (const bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pool writer" : "session writer");
        const std::string device = pooled ? "root.send.pooled" : "root.send.own";
        cluster().clearRequests();
        std::unique_ptr<SessionPool> pool;
        std::unique_ptr<BatchWriter> writer;
        if (pooled) {
            pool = std::make_unique<SessionPool>("127.0.0.1", cluster().port(0), 2);
            writer = std::make_unique<BatchWriter>(*pool, o);
        } else {
            writer = std::make_unique<BatchWriter>(*session, o);
        }
        HeldCall first = cluster().hold(0, "insertTablets");
        HeldCall second = cluster().hold(0, "insertTablets");
        for (size_t t = 0; t < kRows; ++t) {
            DoubleRow row(static_cast<double>(t));
            writer->add(device, static_cast<int64_t>(t), row.names, row.types, row.values());
        }
        ASSERT_TRUE(first.waitEntered());
        EXPECT_FALSE(second.waitEntered(std::chrono::milliseconds(300)));
        first.release();
        second.release();
        writer->close();
        writer.reset();
        EXPECT_GE(cluster().requests("insertTablets").size(), 3u);
        EXPECT_EQ(storedRows(cluster(), device), kRows);
    }
}

// The writer's own session closes as the writer does, off close()'s path and by its
// deadline: with the node holding its closeSession, close() and the destructor together
// take about closeTimeoutMs, not the session's own bound for a close (its connect time-out).
TEST_F(BatchWriterSendTest, TheWritersOwnSessionClosesByTheCloseDeadline) {
    constexpr size_t kDevices = 1000;
    BatchWriterOptions o = noDelay();
    o.maxBufferedBytes = 1024 * 1024;
    o.closeTimeoutMs = 300;
    auto writer = std::make_unique<BatchWriter>(*session, o);
    addOneRowDevices(*writer, kDevices);
    {
        HeldCall first = cluster().hold(0, "insertTablets");
        HeldCall second = cluster().hold(0, "insertTablets");
        auto flushing = std::async(std::launch::async, [&] { writer->flush(); });
        ASSERT_TRUE(first.waitEntered());
        ASSERT_TRUE(second.waitEntered()) << "the writer's own session is not open";
        first.release();
        second.release();
        ASSERT_EQ(flushing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        flushing.get();
    }
    HeldCall closing = cluster().hold(0, "closeSession");
    const auto start = std::chrono::steady_clock::now();
    writer->close();
    writer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(closing.waitEntered());
    closing.release();
    EXPECT_EQ(storedOf(cluster(), kDevices), kDevices);
}

// The writer's request entry for rows with nulls equals insertTablet's request for a tablet
// of the same rows: columns in the order the rows name them, values, times, and bitmaps
// whose spare bits (past the last row) are clear, for row counts short of, at and past a
// whole byte.
TEST_F(BatchWriterSendTest, AnEncodedTabletIsTheRequestInsertTabletSends) {
    for (const size_t n : {5u, 8u, 9u}) {
        SCOPED_TRACE(std::to_string(n) + " rows");
        cluster().clearRequests();
        const std::string device = "root.send.mask" + std::to_string(n);
        const std::vector<std::string> names{"b", "a"};
        const std::vector<TSDataType::TSDataType> types{TSDataType::INT64, TSDataType::DOUBLE};
        auto bIsNull = [](size_t r) { return r % 3 == 1; };
        {
            BatchWriter writer(*session, noDelay());
            for (size_t r = 0; r < n; ++r) {
                int64_t b = static_cast<int64_t>(r) * 7;
                double a = static_cast<double>(r) / 2;
                writer.add(device, static_cast<int64_t>(r), names, types,
                           {bIsNull(r) ? nullptr : reinterpret_cast<char*>(&b),
                            reinterpret_cast<char*>(&a)});
            }
            writer.close();
        }
        Tablet tablet(device, {{"b", TSDataType::INT64}, {"a", TSDataType::DOUBLE}},
                      static_cast<int>(n));
        for (size_t r = 0; r < n; ++r) {
            tablet.addTimestamp(r, static_cast<int64_t>(r));
            tablet.addValue(0, r, static_cast<int64_t>(r) * 7);
            tablet.addValue(1, r, static_cast<double>(r) / 2);
            if (bIsNull(r)) tablet.bitMaps[0].mark(r);
        }
        tablet.rowSize = n;
        session->insertTablet(tablet, true);

        const auto writes = cluster().requests("insertTablets");
        const auto singles = cluster().requests("insertTablet");
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_EQ(singles.size(), 1u);
        const auto& entry = *writes[0].as<TSInsertTabletsReq>();
        const auto& single = *singles[0].as<TSInsertTabletReq>();
        ASSERT_EQ(entry.prefixPaths.size(), 1u);
        EXPECT_EQ(entry.prefixPaths[0], single.prefixPath);
        EXPECT_EQ(entry.measurementsList[0], single.measurements);
        EXPECT_EQ(entry.typesList[0], single.types);
        EXPECT_EQ(entry.sizeList[0], single.size);
        EXPECT_EQ(entry.timestampsList[0], single.timestamps);
        EXPECT_EQ(entry.valuesList[0], single.values);
    }
}

}  // namespace
