// Many threads on one BatchWriter at once: adds, flushes and counts, with a buffer small
// enough that adds wait for room, and with sends that fail. Every accepted row is stored
// exactly once or counted as lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "batch/BatchTestSupport.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/Promptly.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::storedRows;

namespace {

constexpr int kThreads = 6;
constexpr int kRowsPerThread = 1200;
constexpr int kDevices = 15;

std::string deviceOf(int row) { return "root.sg.d" + std::to_string(row % kDevices); }

class BatchWriterThreadsTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterThreadsTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }

    size_t storedTotal() {
        size_t n = 0;
        for (int d = 0; d < kDevices; ++d) n += storedRows(cluster(), deviceOf(d));
        return n;
    }

    // Starts kThreads producers at one signal, each adding kRowsPerThread rows of its own
    // times over all devices, and a thread that flushes until they are done. Returns the rows
    // whose add returned and adds to `lost` what adds and flushes reported lost.
    // The bytes counted never pass `byteBound`.
    size_t produce(BatchWriter& writer, std::atomic<size_t>& lost,
                   size_t byteBound = SIZE_MAX) {
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        std::atomic<int> running{kThreads};
        std::vector<std::future<size_t>> producers;
        for (int p = 0; p < kThreads; ++p) {
            producers.push_back(std::async(std::launch::async, [&, p] {
                start.wait();
                size_t accepted = 0;
                for (int i = 0; i < kRowsPerThread; ++i) {
                    DoubleRow row(i);
                    try {
                        writer.add(deviceOf(i), p * 1000000 + i, row.names, row.types,
                                   row.values());
                        ++accepted;
                    } catch (const BatchWriteException& e) {
                        lost += e.rowsLost();
                    }
                    if (i % 100 == 0) {
                        EXPECT_LE(writer.bufferedRows(), 300u);
                    }
                    if (i % 10 == 0) {
                        EXPECT_LE(writer.bufferedBytes(), byteBound);
                    }
                }
                --running;
                return accepted;
            }));
        }
        auto flusher = std::async(std::launch::async, [&] {
            start.wait();
            while (running.load() > 0) {
                try {
                    writer.flush();
                } catch (const BatchWriteException& e) {
                    lost += e.rowsLost();
                }
            }
        });
        go.set_value();
        size_t accepted = 0;
        for (auto& producer : producers) {
            EXPECT_EQ(producer.wait_for(orvex::test::kPromptly * 3), std::future_status::ready);
            accepted += producer.get();
        }
        flusher.get();
        return accepted;
    }

    // produce(), then close(), whose failure counts among the lost rows.
    size_t produceAndClose(BatchWriter& writer, std::atomic<size_t>& lost) {
        const size_t accepted = produce(writer, lost);
        try {
            writer.close();
        } catch (const BatchWriteException& e) {
            lost += e.rowsLost();
        }
        return accepted;
    }
};

BatchWriterOptions smallBuffer() {
    BatchWriterOptions o;
    o.maxRowsPerTablet = 64;
    o.maxDelayMs = 2;
    o.maxBufferedRows = 300;
    return o;
}

TEST_F(BatchWriterThreadsTest, RowsOfManyThreadsAreStoredExactlyOnce) {
    std::atomic<size_t> lost{0};
    size_t accepted;
    {
        BatchWriter writer(*session, smallBuffer());
        accepted = produce(writer, lost);
        writer.close();
    }
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(accepted, static_cast<size_t>(kThreads * kRowsPerThread));
    EXPECT_EQ(storedTotal(), accepted);
}

// The byte bound, not the row bound, holds the producers back: adds wait side by side.
TEST_F(BatchWriterThreadsTest, ProducersWaitingOnTheByteBoundStoreEveryRowOnce) {
    std::atomic<size_t> lost{0};
    size_t accepted;
    BatchWriterOptions o = smallBuffer();
    o.maxBufferedBytes = 32 * 1024;
    {
        BatchWriter writer(*session, o);
        accepted = produce(writer, lost, o.maxBufferedBytes);
        writer.close();
    }
    EXPECT_EQ(lost.load(), 0u);
    EXPECT_EQ(accepted, static_cast<size_t>(kThreads * kRowsPerThread));
    EXPECT_EQ(storedTotal(), accepted);
}

// Producers whose rows name different columns, so that buffers share, copy and widen
// their column lists while full ones are being sent: every value lands in its column.
TEST_F(BatchWriterThreadsTest, RowsThatWidenTheirDevicesAreStoredWithEveryValue) {
    constexpr int kProducers = 4;
    constexpr int kRows = 600;
    BatchWriterOptions o = smallBuffer();
    o.maxRowsPerTablet = 16;
    {
        BatchWriter writer(*session, o);
        std::vector<std::future<void>> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.push_back(std::async(std::launch::async, [&, p] {
                const std::vector<std::string> all{"v", "w", "x"};
                for (int i = 0; i < kRows; ++i) {
                    // Rows name a prefix, the whole, or another order of the columns.
                    const int shape = i % 4;
                    std::vector<std::string> names(all.begin(), all.begin() + 1 + shape % 3);
                    if (shape == 3) names = {"x", "v"};
                    std::vector<double> cells(names.size(), i);
                    std::vector<char*> values;
                    for (auto& cell : cells) values.push_back(reinterpret_cast<char*>(&cell));
                    const std::vector<TSDataType::TSDataType> types(names.size(),
                                                                    TSDataType::DOUBLE);
                    writer.add(deviceOf(i), p * 1000000 + i, names, types, values);
                }
            }));
        }
        for (auto& producer : producers) {
            EXPECT_EQ(producer.wait_for(orvex::test::kPromptly * 3), std::future_status::ready);
            producer.get();
        }
        writer.close();
    }
    // Per producer and 4 rows: v in all 4, w in 2, x in 2.
    size_t v = 0, w = 0, x = 0;
    for (int d = 0; d < kDevices; ++d) {
        v += cluster().store().pointCount(deviceOf(d) + ".v");
        w += cluster().store().pointCount(deviceOf(d) + ".w");
        x += cluster().store().pointCount(deviceOf(d) + ".x");
    }
    EXPECT_EQ(v, static_cast<size_t>(kProducers * kRows));
    EXPECT_EQ(w, static_cast<size_t>(kProducers * kRows / 2));
    EXPECT_EQ(x, static_cast<size_t>(kProducers * kRows / 2));
}

// Refused sends, reported to the callback and to whichever add or flush comes next: every
// accepted row is stored or counted once among the lost ones, never both; the callback sees
// a failure's tablets holding exactly its rows (or none, when the bound had no room for
// them), made while producers may be raising it too.
TEST_F(BatchWriterThreadsTest, RefusedSendsAreCountedOnceAmongConcurrentCallers) {
    for (int i = 0; i < 5; ++i) {
        cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    }
    std::atomic<size_t> lost{0};
    std::atomic<size_t> reported{0};
    std::atomic<size_t> unlike{0};  // failures whose tablets are not their rows
    size_t accepted;
    {
        BatchWriter writer(*session, smallBuffer());
        writer.setErrorCallback([&](const BatchWriteFailure& f) {
            reported += f.rows;
            size_t inTablets = 0;
            for (const Tablet& tablet : f.tablets) inTablets += tablet.rowSize;
            if (!f.tablets.empty() && inTablets != f.rows) ++unlike;
        });
        accepted = produceAndClose(writer, lost);
    }
    EXPECT_GT(lost.load(), 0u);
    EXPECT_EQ(reported.load(), lost.load());
    EXPECT_EQ(unlike.load(), 0u);
    EXPECT_EQ(storedTotal() + lost.load(), accepted);
}

// A failure the error callback reads on the writer's thread while producers raise it: the
// callback's reads end before a raiser moves the failure out, so that what it reads stays
// whole, and every row is still counted once.
TEST_F(BatchWriterThreadsTest, CallbackReadsItsFailureWhileProducersRaiseIt) {
    for (int i = 0; i < 20; ++i) {
        cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    }
    std::atomic<size_t> lost{0};
    std::atomic<size_t> reported{0};
    std::atomic<size_t> torn{0};  // reads of one failure that disagree with its rows
    size_t accepted;
    {
        BatchWriter writer(*session, smallBuffer());
        writer.setErrorCallback([&](const BatchWriteFailure& f) {
            // Read everything twice, with a pause between for the producers to raise it.
            auto rowsIn = [&f] {
                size_t rows = 0;
                int64_t times = 0;
                for (const Tablet& tablet : f.tablets) {
                    rows += tablet.rowSize;
                    for (size_t r = 0; r < tablet.rowSize; ++r) times += tablet.timestamps[r];
                }
                return std::make_pair(rows, times + static_cast<int64_t>(f.devices.size() +
                                                                        f.message.size()));
            };
            const auto before = rowsIn();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto after = rowsIn();
            if (before != after || (!f.tablets.empty() && before.first != f.rows)) ++torn;
            reported += f.rows;
        });
        accepted = produceAndClose(writer, lost);
    }
    EXPECT_GT(lost.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(reported.load(), lost.load());
    EXPECT_EQ(storedTotal() + lost.load(), accepted);
}

// A node that refuses every write while two producers keep the writer full: a background
// send takes on no more rows once a call of it failed, so that its failures reach the error
// callback as it ends. A send that kept taking on the producers' rows would go on for as
// long as they add, raising failure after failure to them before the callback runs: between
// two runs of the callback they raise no more rows than two sends took (the one called back
// last, whose failures a producer may raise late, and the next), which the row bound holds.
// Each lost row is reported once to the callback and once to a caller.
TEST_F(BatchWriterThreadsTest, CallbackRunsWhileProducersKeepTheWriterFull) {
    constexpr int kFleet = 1000;
    constexpr size_t kRows = 500000;  // added in all
    for (int d = 0; d < kFleet; ++d) {
        cluster().store().createTimeseries("root.sg.f" + std::to_string(d) + ".v", {});  // TEXT
    }
    BatchWriterOptions o;
    o.maxWaitMs = 100;
    o.maxRowsPerTablet = 1000;
    o.maxBufferedRows = 5000;
    std::atomic<int> producing{0};
    std::atomic<size_t> whileProducing{0};
    std::atomic<size_t> reported{0}, lost{0}, accepted{0};
    // Rows raised to the producers since the callback last ran, and the most of that.
    std::atomic<size_t> sinceCallback{0}, mostBetweenCallbacks{0};
    {
        BatchWriter writer(*session, o);
        writer.setErrorCallback([&](const BatchWriteFailure& f) {
            if (producing.load() > 0) ++whileProducing;
            sinceCallback = 0;
            reported += f.rows;
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p) {
            ++producing;
            producers.emplace_back([&, p] {
                const std::vector<std::string> names{"v", "w", "x", "y"};
                const std::vector<TSDataType::TSDataType> types(4, TSDataType::DOUBLE);
                double cells[4] = {0.5, 1.5, 2.5, 3.5};
                const std::vector<char*> values{
                    reinterpret_cast<char*>(&cells[0]), reinterpret_cast<char*>(&cells[1]),
                    reinterpret_cast<char*>(&cells[2]), reinterpret_cast<char*>(&cells[3])};
                for (int64_t t = p; static_cast<size_t>(t) < kRows; t += 2) {
                    try {
                        writer.add("root.sg.f" + std::to_string(t % kFleet), t, names, types,
                                   values);
                        ++accepted;
                    } catch (const BatchWriteException& e) {
                        lost += e.rowsLost();
                        const size_t window = sinceCallback += e.rowsLost();
                        size_t most = mostBetweenCallbacks.load();
                        while (window > most &&
                               !mostBetweenCallbacks.compare_exchange_weak(most, window)) {
                        }
                    } catch (const OrvexException&) {
                        // no room within maxWaitMs
                    }
                }
                --producing;
            });
        }
        for (auto& producer : producers) producer.join();
        try {
            writer.close();
        } catch (const BatchWriteException& e) {
            lost += e.rowsLost();
        }
    }
    EXPECT_GT(whileProducing.load(), 0u);
    // Two sends' rows, and a little more for the rows a send and a raise may cross with.
    EXPECT_LE(mostBetweenCallbacks.load(), 3 * o.maxBufferedRows);
    EXPECT_GT(lost.load(), 0u);
    EXPECT_EQ(reported.load(), lost.load());
    EXPECT_EQ(lost.load(), accepted.load());
}

// A failure the error callback still reads keeps its room after a producer raised it: the
// callback's copy counts against the bound until the callback returns, and no longer.
TEST_F(BatchWriterThreadsTest, FailureReadByTheCallbackCountsUntilTheCallbackReturns) {
    cluster().store().createTimeseries("root.sg.d0.v", {});  // TEXT: the DOUBLE row is refused
    BatchWriterOptions o;
    o.maxDelayMs = 1;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    BatchWriter writer(*session, o);
    writer.setErrorCallback([&](const BatchWriteFailure&) {
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait();
    });
    DoubleRow row(1.5);
    writer.add("root.sg.d0", 1, row.names, row.types, row.values());
    ASSERT_EQ(entered.get_future().wait_for(orvex::test::kPromptly), std::future_status::ready);
    const size_t held = writer.bufferedBytes();
    EXPECT_GT(held, 0u);
    size_t raised = 0;
    try {
        writer.add("root.sg.d0", 2, row.names, row.types, row.values());
    } catch (const BatchWriteException& e) {
        raised = e.rowsLost();
        EXPECT_EQ(e.tablets().size(), 1u);
    }
    EXPECT_EQ(raised, 1u);
    EXPECT_EQ(writer.bufferedBytes(), held);
    release.set_value();
    EXPECT_TRUE(orvex::test::eventually("the failure's room came back",
                                        [&] { return writer.bufferedBytes() == 0; }));
    EXPECT_NO_THROW(writer.close());
}

// The error callback, on the writer's thread, starts another thread's close() of its own
// writer and waits for it: that close() returns without waiting for the callback, and raises
// the failure being delivered.
TEST_F(BatchWriterThreadsTest, CallbackWaitingForAnotherThreadsCloseOfItsWriterSeesItReturn) {
    cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    BatchWriterOptions o;
    o.maxDelayMs = 1;
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> first{true};
    std::atomic<bool> onWriterThread{false};
    std::atomic<bool> closedInTime{false};
    std::atomic<size_t> lostByClose{0};
    std::promise<void> calledBack;
    std::future<void> calledBackDone = calledBack.get_future();
    std::thread closer;  // joined once the callback returned, whatever the close did
    {
        BatchWriter writer(*session, o);
        writer.setErrorCallback([&](const BatchWriteFailure&) {
            if (!first.exchange(false)) return;
            onWriterThread = std::this_thread::get_id() != testThread;
            std::promise<void> closed;
            std::future<void> closedDone = closed.get_future();
            closer = std::thread([&writer, &lostByClose, done = std::move(closed)]() mutable {
                try {
                    writer.close();
                } catch (const BatchWriteException& e) {
                    lostByClose += e.rowsLost();
                }
                done.set_value();
            });
            // Bounded, so that a close() that waits for this callback fails the test instead
            // of hanging it.
            closedInTime = closedDone.wait_for(orvex::test::kPromptly) == std::future_status::ready;
            calledBack.set_value();
        });
        DoubleRow row(1.5);
        writer.add("root.sg.d0", 1, row.names, row.types, row.values());
        ASSERT_EQ(calledBackDone.wait_for(orvex::test::kPromptly * 2), std::future_status::ready);
        closer.join();
    }
    EXPECT_TRUE(onWriterThread.load());
    EXPECT_TRUE(closedInTime.load());
    EXPECT_EQ(lostByClose.load(), 1u);
    EXPECT_EQ(storedTotal(), 0u);
}

}  // namespace
