// The pool a writer's buffers take their store blocks from: blocks of every class handed out
// whole and taken back; a chunk whose blocks are all free kept within the limit last set,
// for any class, and given back to the system past it or once closed; a buffer's blocks
// counted as the classes they are; and the limit a send sets, what the reserve leaves beside
// its calls and kept tablets. The sanitizer builds check that every block goes back once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DataTypes.h"
#include "batch/BlockMemory.h"
#include "batch/RowBuffer.h"
#include "batch/Sender.h"
#include "batch/SenderTestSupport.h"
#include "batch/TabletSink.h"
#include "model/ThreadAnnotations.h"

using orvex::batch::BlockPool;
using orvex::batch::PreparedRow;
using orvex::batch::RowBuffer;
using orvex::batch::RowView;

namespace {

constexpr size_t kChunk = BlockPool::kLargest;

TEST(BlockPoolTest, ClassesArePowersOfTwoUpToTheLargest) {
    struct Case {
        size_t bytes, above, below;
    };
    const Case cases[] = {
        {1, 256, 256},           {256, 256, 256},          {257, 512, 256},
        {4096, 4096, 4096},      {4097, 8192, 4096},       {65535, 65536, 32768},
        {65536, 65536, 65536},   {65537, 65537, 65536},    {1 << 20, 1 << 20, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(BlockPool::classAbove(c.bytes), c.above);
        EXPECT_EQ(BlockPool::classBelow(c.bytes), c.below);
    }
}

enum class Op { Take, Give, Limit, Close };

struct Step {
    const char* what;
    Op op;
    size_t bytes;       // Take: the class; Give: the class of the block given (the oldest
                        // taken of it); Limit: in chunks
    size_t keptAfter;   // chunks kept wholly free after the step
    size_t mappedAfter; // chunks mapped after the step
};

TEST(BlockPoolTest, KeepsWhollyFreeChunksWithinItsLimitForAnyClassAndGivesBackTheRest) {
    BlockPool pool;
    const Step steps[] = {
        {"a small block maps a chunk", Op::Take, 1024, 0, 1},
        {"the next of its class shares it", Op::Take, 1024, 0, 1},
        {"another class maps its own", Op::Take, 8192, 0, 2},
        {"a chunk with a block taken stays", Op::Give, 1024, 0, 2},
        {"no limit set: a chunk wholly free goes back", Op::Give, 1024, 0, 1},
        {"room for two", Op::Limit, 2, 0, 1},
        {"kept, wholly free", Op::Give, 8192, 1, 1},
        {"a kept chunk serves any class", Op::Take, 65536, 0, 1},
        {"a largest block maps a chunk of its own", Op::Take, 65536, 0, 2},
        {"both kept", Op::Give, 65536, 1, 2},
        {"both kept, to the limit", Op::Give, 65536, 2, 2},
        {"a small block from a kept chunk", Op::Take, 256, 1, 2},
        {"and a largest one from the other", Op::Take, 65536, 0, 2},
        {"none kept: a third maps", Op::Take, 65536, 0, 3},
        {"kept again", Op::Give, 65536, 1, 3},
        {"kept again, to the limit", Op::Give, 65536, 2, 3},
        {"a third chunk wholly free passes the limit: given back", Op::Give, 256, 2, 2},
        {"a lower limit gives back those past it", Op::Limit, 1, 1, 1},
        {"a higher one keeps what is there", Op::Limit, 3, 1, 1},
        {"taken from the kept chunk", Op::Take, 512, 0, 1},
        {"close gives back every wholly free chunk", Op::Close, 0, 0, 1},
        {"closed: a chunk wholly free goes back", Op::Give, 512, 0, 0},
        {"closed: a limit is ignored", Op::Limit, 3, 0, 0},
        {"closed: blocks are still taken", Op::Take, 2048, 0, 1},
        {"and given back", Op::Give, 2048, 0, 0},
    };
    std::vector<std::pair<char*, size_t>> taken;
    std::set<char*> held;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        switch (step.op) {
            case Op::Take: {
                char* block = pool.take(step.bytes);
                ASSERT_NE(block, nullptr);
                EXPECT_TRUE(held.insert(block).second) << "a block handed out twice";
                // The whole block is the taker's.
                std::fill(block, block + step.bytes, 'y');
                taken.emplace_back(block, step.bytes);
                break;
            }
            case Op::Give: {
                const auto it = std::find_if(taken.begin(), taken.end(),
                                             [&](const auto& t) { return t.second == step.bytes; });
                ASSERT_NE(it, taken.end());
                held.erase(it->first);
                pool.give(it->first, it->second);
                taken.erase(it);
                break;
            }
            case Op::Limit:
                pool.limit(step.bytes * kChunk);
                break;
            case Op::Close:
                pool.close();
                break;
        }
        EXPECT_EQ(pool.bytes(), step.keptAfter * kChunk);
        EXPECT_EQ(pool.mappedBytes(), step.mappedAfter * kChunk);
    }
    EXPECT_TRUE(taken.empty());
}

TEST(BlockPoolTest, AChunkIsHandedOutWholeAndItsFreedBlocksServeItsClassAgain) {
    BlockPool pool;
    constexpr size_t kBlock = 4096;
    std::vector<char*> blocks;
    for (size_t i = 0; i < kChunk / kBlock; ++i) blocks.push_back(pool.take(kBlock));
    EXPECT_EQ(pool.mappedBytes(), kChunk);
    const std::set<char*> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), blocks.size());
    for (char* b : blocks) std::fill(b, b + kBlock, 'x');
    // Full: the next maps a second chunk.
    char* next = pool.take(kBlock);
    EXPECT_EQ(pool.mappedBytes(), 2 * kChunk);
    // A block freed in the first is handed out before the second chunk's rest.
    pool.give(blocks[3], kBlock);
    EXPECT_EQ(pool.take(kBlock), blocks[3]);
    for (char* b : blocks) pool.give(b, kBlock);
    pool.give(next, kBlock);
    EXPECT_EQ(pool.mappedBytes(), 0u);
}

// Rows of 64 DOUBLE values (512 bytes of cells).
struct WideRows {
    std::vector<std::string> names;
    std::vector<TSDataType::TSDataType> types;
    std::vector<double> cells;
    std::vector<char*> values;

    explicit WideRows(size_t columns = 64)
        : types(columns, TSDataType::DOUBLE), cells(columns), values(columns) {
        for (size_t c = 0; c < columns; ++c) {
            names.push_back("s" + std::to_string(c));
            values[c] = reinterpret_cast<char*>(&cells[c]);
        }
    }

    void fill(RowBuffer& buffer, size_t rows, double seed) {
        PreparedRow prepared;
        const std::string key = "root.sg.d";
        for (size_t t = 0; t < rows; ++t) {
            for (size_t c = 0; c < cells.size(); ++c) cells[c] = seed + t * 1000.0 + c;
            RowView view{static_cast<int64_t>(t), &names, &types, nullptr, &values};
            prepared.prepare(key, view);
            buffer.plan(prepared);
            buffer.commit(prepared);
        }
    }
};

std::vector<std::string> storedRows(const RowBuffer& buffer) {
    std::vector<std::string> rows;
    buffer.stored().forEachRow([&](const char* at, size_t) {
        rows.emplace_back(at, buffer.stored().rowBytes(at, nullptr));
    });
    return rows;
}

TEST(BlockPoolTest, ASentBuffersChunksServeTheNextBufferCountedAsFreshOnes) {
    constexpr size_t kLargestBlock = 4096;
    BlockPool pool;
    pool.limit(SIZE_MAX);
    WideRows rows;
    // 40 rows of about 524 bytes: small blocks first, then several of the largest size.
    auto sent = std::make_unique<RowBuffer>(nullptr, kLargestBlock, &pool);
    rows.fill(*sent, 40, 1.0);
    const size_t mapped = pool.mappedBytes();
    EXPECT_GE(mapped, 2 * kChunk);
    sent.reset();
    EXPECT_EQ(pool.bytes(), mapped);  // every chunk wholly free, kept

    BlockPool other;
    RowBuffer reused(nullptr, kLargestBlock, &pool);
    RowBuffer fresh(nullptr, kLargestBlock, &other);
    RowBuffer heap(nullptr, kLargestBlock);
    rows.fill(reused, 40, 2.0);
    rows.fill(fresh, 40, 2.0);
    rows.fill(heap, 40, 2.0);
    EXPECT_EQ(pool.mappedBytes(), mapped);  // nothing mapped anew
    EXPECT_EQ(reused.heldBytes(), fresh.heldBytes());
    EXPECT_EQ(storedRows(reused), storedRows(fresh));
    EXPECT_EQ(storedRows(reused), storedRows(heap));

    // A large row's block, of a size of its own, is mapped for it alone, never pooled.
    {
        WideRows large(9000);
        RowBuffer buffer(nullptr, kLargestBlock, &pool);
        large.fill(buffer, 1, 3.0);
        EXPECT_EQ(pool.mappedBytes(), mapped);
    }
}

// Records what the reserve leaves as the send tells it, beside what is in flight then.
class ReserveLedger : public orvex::batch::SendLedger {
public:
    Clock::time_point callEnd() override { return Clock::time_point::max(); }
    Clock::time_point handBackUntil() override { return Clock::time_point::max(); }
    void inFlight(size_t bytes, bool made) override {
        flying = made ? flying + bytes : flying - bytes;
    }
    void reserveLeft(size_t bytes) override { told.push_back({bytes, flying}); }
    void done(size_t, size_t) override {}
    bool keep(size_t) override { return true; }
    void failed(BatchWriteFailure, size_t, std::vector<orvex::EncodedTablet>) override {}

    struct Told {
        size_t left;
        size_t inFlight;
    };
    size_t flying = 0;
    std::vector<Told> told;
};

void send(std::vector<std::unique_ptr<RowBuffer>>& buffers, orvex::batch::TabletSink& sink,
          size_t callMemory, ReserveLedger& ledger) NO_THREAD_SAFETY_ANALYSIS {
    orvex::batch::SlotScope slot;
    orvex::batch::sendBuffers(buffers, sink, callMemory, ledger, slot);
}

TEST(BlockPoolTest, ASendLeavesTheBlocksOnlyWhatTheReserveHasBesideItsCallsAndKeptTablets) {
    orvex::test::StoringSink sink;
    WideRows rows;
    constexpr size_t kReserve = 1024 * 1024;
    const auto buffers = [&] {
        std::vector<std::unique_ptr<RowBuffer>> made;
        for (int b = 0; b < 4; ++b) {
            made.push_back(std::make_unique<RowBuffer>(nullptr, 4096));
            made.back()->setKey("root.sg.d" + std::to_string(b));
            rows.fill(*made.back(), 100, b);
        }
        return made;
    };

    // The send that owns the reserve: never more than it leaves beside the calls in flight,
    // and at the end all of it but the kept tablets.
    {
        auto taken = buffers();
        ReserveLedger ledger;
        send(taken, sink, kReserve, ledger);
        ASSERT_GE(ledger.told.size(), 2u);
        for (const auto& told : ledger.told) EXPECT_LE(told.left + told.inFlight, kReserve);
        EXPECT_EQ(ledger.told.back().inFlight, 0u);
        ASSERT_TRUE(sink.kept().claim());
        EXPECT_GT(sink.kept().bytes(), 0u);
        EXPECT_EQ(ledger.told.back().left, kReserve - sink.kept().bytes());
        sink.kept().release();
    }
    // A send beside another that holds the reserve (a closing writer's hand-back): nothing.
    {
        auto taken = buffers();
        ReserveLedger ledger;
        ASSERT_TRUE(sink.kept().claim());
        send(taken, sink, kReserve, ledger);
        sink.kept().release();
        ASSERT_FALSE(ledger.told.empty());
        for (const auto& told : ledger.told) EXPECT_EQ(told.left, 0u);
    }
}

}  // namespace
