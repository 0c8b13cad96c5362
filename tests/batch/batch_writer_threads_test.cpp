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
