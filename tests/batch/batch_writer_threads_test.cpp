// Many threads on one BatchWriter at once: adds, flushes and counts, with a buffer small
// enough that adds wait for room, and with sends that fail. Every accepted row is stored
// exactly once or counted as lost.

#include <gtest/gtest.h>

#include <atomic>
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
        accepted = produce(writer, lost);
        try {
            writer.close();
        } catch (const BatchWriteException& e) {
            lost += e.rowsLost();
        }
    }
    EXPECT_GT(lost.load(), 0u);
    EXPECT_EQ(reported.load(), lost.load());
    EXPECT_EQ(unlike.load(), 0u);
    EXPECT_EQ(storedTotal() + lost.load(), accepted);
}

}  // namespace
