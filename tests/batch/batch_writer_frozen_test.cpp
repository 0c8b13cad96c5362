// BatchWriter against a node that stops answering writes: for every shape of rows, what the
// writer holds stays within maxBufferedBytes, failures waiting to be raised included, and
// close() returns within closeTimeoutMs with every row accounted for. And error callbacks
// that run during close() hold no lock of the writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionPool.h"
#include "batch/BatchTestSupport.h"
#include "batch/HeldBytes.h"
#include "session/SessionTestSupport.h"
#include "support/Eventually.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;

namespace {

using Clock = std::chrono::steady_clock;

// Arguments of one add(), kept alive while the writer copies them.
struct Row {
    std::string device;
    std::vector<std::string> names;
    std::vector<TSDataType::TSDataType> types;
    std::vector<int64_t> longs;
    std::vector<double> doubles;
    std::string text;
    std::vector<char*> values;
};

// The i-th row of a shape.
using Shape = std::function<void(size_t i, Row& row)>;

void doubles(Row& row, size_t columns, size_t seed) {
    row.doubles.assign(columns, static_cast<double>(seed));
    for (size_t c = 0; c < columns; ++c) {
        row.names.push_back("m" + std::to_string(c));
        row.types.push_back(TSDataType::DOUBLE);
        row.values.push_back(reinterpret_cast<char*>(&row.doubles[c]));
    }
}

const Shape kNarrow = [](size_t i, Row& row) {
    row.device = "root.frozen.narrow" + std::to_string(i % 4);
    doubles(row, 1, i);
};
const Shape kWide = [](size_t i, Row& row) {
    row.device = "root.frozen.wide" + std::to_string(i % 2);
    doubles(row, 200, i);
};
// 3 of 300 INT64 columns a row.
const Shape kSparse = [](size_t i, Row& row) {
    row.device = "root.frozen.sparse";
    row.longs.assign(3, static_cast<int64_t>(i));
    for (size_t k = 0; k < 3; ++k) {
        row.names.push_back("s" + std::to_string((i * 7 + k * 101) % 300));
        row.types.push_back(TSDataType::INT64);
        row.values.push_back(reinterpret_cast<char*>(&row.longs[k]));
    }
};
const Shape kOneRowDevices = [](size_t i, Row& row) {
    row.device = "root.frozen.fleet.d" + std::to_string(i);
    doubles(row, 3, i);
};
const Shape kLongText = [](size_t i, Row& row) {
    row.device = "root.frozen.text" + std::to_string(i % 3);
    row.text.assign(64 * 1024, static_cast<char>('a' + i % 26));
    row.names = {"t"};
    row.types = {TSDataType::TEXT};
    row.values = {&row.text[0]};
};
const Shape kMixed = [](size_t i, Row& row) {
    const Shape* shapes[] = {&kNarrow, &kWide, &kSparse, &kOneRowDevices, &kLongText};
    (*shapes[i % 5])(i, row);
};

class BatchWriterFrozenTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterFrozenTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
    void freeze() {
        for (int i = 0; i < 400; ++i) cluster().script(0, "insertTablets", Scripted::delay(10000));
    }
    // Ends the node's delayed calls, and the sessions they hold.
    void thaw() {
        cluster().clearScripts();
        cluster().stopNode(0);
        cluster().startNode(0);
    }
};

// Producers fill the buffer of each shape while the node answers nothing: failures come back
// as sends time out and are raised to the producers, the count never passes the bound, and
// close() gives up in time, handing back no more tablets than the bound holds.
TEST_F(BatchWriterFrozenTest, EveryShapeStaysWithinTheBoundAndClosesInTime) {
    const struct {
        const char* name;
        const Shape* shape;
        bool cutByColumns;  // a row may count once in each of several lost tablets
    } cases[] = {
        {"narrow", &kNarrow, false},     {"wide", &kWide, false},
        {"sparse", &kSparse, true},      {"one-row devices", &kOneRowDevices, false},
        {"long texts", &kLongText, false}, {"mixed", &kMixed, true},
    };
    constexpr auto kMargin = std::chrono::milliseconds(1500);  // a loaded machine's
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freeze();
        BatchWriterOptions o;
        o.maxDelayMs = 20;
        o.maxBufferedBytes = 2 * 1024 * 1024;
        o.maxWaitMs = 50;
        o.closeTimeoutMs = 500;
        size_t accepted = 0;
        size_t lost = 0;
        size_t most = 0;
        size_t handedBackRows = 0;  // rows of the tablets failures raised to producers held
        std::atomic<size_t> calledBack{0};
        Clock::time_point start;
        {
            BatchWriter writer(*session, o);
            writer.setErrorCallback([&](const BatchWriteFailure& f) { calledBack += f.rows; });
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(1500);
            for (size_t i = 0; Clock::now() < until; ++i) {
                Row row;
                (*c.shape)(i, row);
                try {
                    writer.add(row.device, static_cast<int64_t>(i), row.names, row.types,
                               row.values);
                    ++accepted;
                } catch (const BatchWriteException& e) {
                    lost += e.rowsLost();
                    size_t held = 0;
                    for (const Tablet& tablet : e.tablets()) {
                        held += orvex::batch::heldBytes(tablet);
                        handedBackRows += tablet.rowSize;
                    }
                    // What one raise hands back was counted against the bound until then.
                    EXPECT_LE(held, o.maxBufferedBytes);
                } catch (const OrvexException& e) {
                    EXPECT_NE(std::string(e.what()).find("no room for a row"), std::string::npos)
                        << e.what();
                }
                most = std::max(most, writer.bufferedBytes());
            }
            start = Clock::now();
            try {
                writer.close();
            } catch (const BatchWriteException& e) {
                lost += e.rowsLost();
                size_t held = 0;
                for (const Tablet& tablet : e.tablets()) held += orvex::batch::heldBytes(tablet);
                EXPECT_LE(held, o.maxBufferedBytes);
            }
            EXPECT_LT(Clock::now() - start,
                      std::chrono::milliseconds(o.closeTimeoutMs) + kMargin);
            // Failures the error callback may still read on the writer's thread, which close()
            // does not wait for, keep their room until it returns.
            EXPECT_TRUE(orvex::test::eventually("the room came back",
                                                [&] { return writer.bufferedBytes() == 0; }));
        }
        // The destructor too, which closes the writer's own session off close()'s path.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(o.closeTimeoutMs) + kMargin);
        EXPECT_GT(accepted, 0u);
        EXPECT_LE(most, o.maxBufferedBytes);
        if (c.cutByColumns) {
            EXPECT_GE(lost, accepted);
        } else {
            EXPECT_EQ(lost, accepted);
        }
        EXPECT_EQ(calledBack.load(), lost);
        // Failures raised to the producers hand back as tablets at most the rows they report
        // lost (none when the bound had no room to keep them, as with wide rows filling it);
        // each raise within the bound is checked above.
        EXPECT_LE(handedBackRows, lost);
        thaw();
    }
}

// close() with a hundred thousand one-row devices buffered, against a node that answers
// nothing: the first call waits out the deadline, and what is left is given up with no work
// per row past a moment (no tablet made then, no key copied, nothing freed on the way out).
// close() returns within about closeTimeoutMs, every row is reported once, each device named
// once, and the room comes back.
TEST_F(BatchWriterFrozenTest, ManyOneRowDevicesAreGivenUpInTimeAndReportedOnce) {
    constexpr size_t kDevices = 100000;
    // Returns at all, in about closeTimeoutMs: the time itself is the bench's to measure. A
    // loaded machine running a sanitized build took 2.2 s.
    constexpr auto kSlack = std::chrono::milliseconds(5000);
    const std::string prefix = "root.frozen.many.d";
    freeze();
    BatchWriterOptions o;
    o.maxDelayMs = 0;
    o.maxBufferedBytes = 128 * 1024 * 1024;
    o.closeTimeoutMs = 500;
    size_t reported = 0;
    size_t handedBack = 0;
    std::vector<std::string> named;
    std::atomic<size_t> calledBack{0};
    {
        BatchWriter writer(*session, o);
        writer.setErrorCallback([&](const BatchWriteFailure& f) {
            calledBack += f.rows;
            std::unordered_set<std::string> once(f.devices.begin(), f.devices.end());
            EXPECT_EQ(once.size(), f.devices.size()) << "a failure names a device twice";
        });
        DoubleRow row(1.5);
        const std::vector<char*> values = row.values();
        for (size_t d = 0; d < kDevices; ++d) {
            writer.add(prefix + std::to_string(d), 1, row.names, row.types, values);
        }
        ASSERT_EQ(writer.bufferedRows(), kDevices);
        const Clock::time_point start = Clock::now();
        try {
            writer.close();
            ADD_FAILURE() << "nothing reported";
        } catch (const BatchWriteException& e) {
            reported = e.rowsLost();
            for (const Tablet& tablet : e.tablets()) handedBack += tablet.rowSize;
            named = e.devices();
        }
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(o.closeTimeoutMs) + kSlack);
        EXPECT_EQ(writer.bufferedBytes(), 0u);
        EXPECT_EQ(writer.bufferedRows(), 0u);
    }
    // Nothing reached the store (the node holds its one call): every row is reported, once.
    const size_t stored = cluster().store().showTimeseries(prefix.substr(0, prefix.size() - 2) +
                                                           ".**").rows.size();
    EXPECT_EQ(stored + reported, kDevices);
    EXPECT_EQ(calledBack.load(), reported);
    EXPECT_LE(handedBack, reported);
    std::unordered_set<std::string> once(named.begin(), named.end());
    EXPECT_EQ(once.size(), named.size()) << "a device named twice";
    EXPECT_EQ(named.size(), kDevices - stored);
    for (const std::string& device : {prefix + "0", prefix + std::to_string(kDevices - 1)}) {
        EXPECT_EQ(once.count(device), 1u) << device;
    }
    thaw();
}

class BatchWriterCloseCallbackTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterCloseCallbackTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
    // A writer whose closing send is refused, so that close() calls back.
    void refuseNextSend() {
        cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    }
    static void addOne(BatchWriter& writer, const std::string& device) {
        DoubleRow row(1);
        writer.add(device, 1, row.names, row.types, row.values());
    }
};

// The callback of close() closes another writer: no lock of the first is held, so the
// second's are taken in no nested order.
TEST_F(BatchWriterCloseCallbackTest, ACallbackClosesAnotherWriter) {
    SessionPool pool({cluster().url(0)}, orvex::kDefaultUser, orvex::kDefaultPassword, 2);
    BatchWriter other(pool, orvex::test::noDelay());
    addOne(other, "root.cb.other");
    BatchWriter writer(*session, orvex::test::noDelay());
    bool closedOther = false;
    writer.setErrorCallback([&](const BatchWriteFailure&) {
        other.close();
        closedOther = true;
    });
    addOne(writer, "root.cb.refused");
    refuseNextSend();
    EXPECT_THROW(writer.close(), BatchWriteException);
    EXPECT_TRUE(closedOther);
    EXPECT_EQ(orvex::test::storedRows(cluster(), "root.cb.other"), 1u);
}

// The callback of close() waits for another thread's close() of the same writer: that close
// finds the writer closed and returns, instead of waiting for the first.
TEST_F(BatchWriterCloseCallbackTest, ACallbackWaitsForAnotherThreadsClose) {
    BatchWriter writer(*session, orvex::test::noDelay());
    std::future_status waited = std::future_status::deferred;
    writer.setErrorCallback([&](const BatchWriteFailure&) {
        auto second = std::async(std::launch::async, [&] { writer.close(); });
        waited = second.wait_for(std::chrono::seconds(5));
        if (waited == std::future_status::ready) second.get();
    });
    addOne(writer, "root.cb.refused");
    refuseNextSend();
    EXPECT_THROW(writer.close(), BatchWriteException);
    EXPECT_EQ(waited, std::future_status::ready);
}

}  // namespace
