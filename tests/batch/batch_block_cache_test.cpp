// The store blocks a writer keeps for its next buffers: kept only within the limit last set,
// handed to the next buffer that grows by a block of their size, counted by that buffer as a
// fresh block would be, and all freed on close; and the limit a send sets, what the reserve
// leaves beside its calls and kept tablets. The sanitizer builds check that every block is
// freed once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DataTypes.h"
#include "batch/BlockMemory.h"
#include "batch/HeldBytes.h"
#include "batch/RowBuffer.h"
#include "batch/Sender.h"
#include "batch/SenderTestSupport.h"
#include "batch/TabletSink.h"
#include "model/ThreadAnnotations.h"

using orvex::batch::BlockCache;
using orvex::batch::PreparedRow;
using orvex::batch::RowBuffer;
using orvex::batch::RowView;

namespace {

constexpr size_t kBlock = 4096;

enum class Op { Give, Take, Limit, Close };

struct Step {
    const char* what;
    Op op;
    size_t limitBlocks;  // for Limit: the limit, in blocks
    size_t keptAfter;    // blocks kept after the step
    bool tookOne;        // for Take: a kept block came back
};

TEST(BlockCacheTest, KeepsWithinItsLimitHandsBlocksBackAndDropsThemOnClose) {
    BlockCache cache(kBlock);
    const size_t footprint = orvex::batch::blockFootprint(kBlock);
    const Step steps[] = {
        {"no limit set: a block given is freed", Op::Give, 0, 0, false},
        {"room for two", Op::Limit, 2, 0, false},
        {"first kept", Op::Give, 0, 1, false},
        {"second kept", Op::Give, 0, 2, false},
        {"a third passes the limit: freed", Op::Give, 0, 2, false},
        {"taken back", Op::Take, 0, 1, true},
        {"taken back again", Op::Take, 0, 0, true},
        {"none left: null", Op::Take, 0, 0, false},
        {"kept again", Op::Give, 0, 1, false},
        {"kept again, to the limit", Op::Give, 0, 2, false},
        {"a lower limit frees those past it", Op::Limit, 1, 1, false},
        {"a higher one keeps what is there", Op::Limit, 3, 1, false},
        {"close drops every block", Op::Close, 0, 0, false},
        {"closed: a block given is freed", Op::Give, 0, 0, false},
        {"closed: a limit is ignored", Op::Limit, 3, 0, false},
        {"closed: still freed", Op::Give, 0, 0, false},
    };
    std::vector<char*> given;  // blocks the cache may hold; it frees those it does not give back
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        switch (step.op) {
            case Op::Give: {
                char* block = orvex::batch::allocateBlock(kBlock);
                std::fill(block, block + kBlock, 'x');
                cache.give(block);
                given.push_back(block);
                break;
            }
            case Op::Take: {
                char* block = cache.take();
                EXPECT_EQ(block != nullptr, step.tookOne);
                if (block != nullptr) {
                    EXPECT_NE(std::find(given.begin(), given.end(), block), given.end());
                    // The whole block is the taker's.
                    std::fill(block, block + kBlock, 'y');
                    orvex::batch::freeBlock(block, kBlock);
                }
                break;
            }
            case Op::Limit:
                cache.limit(step.limitBlocks * footprint);
                break;
            case Op::Close:
                cache.close();
                break;
        }
        EXPECT_EQ(cache.bytes(), step.keptAfter * footprint);
    }
}

TEST(BlockCacheTest, KeepsNoMappedBlock) {
    BlockCache cache(orvex::batch::kMappedBlock);
    cache.limit(SIZE_MAX);
    cache.give(orvex::batch::allocateBlock(orvex::batch::kMappedBlock));
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.take(), nullptr);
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

TEST(BlockCacheTest, ASentBuffersFullBlocksServeTheNextBufferCountedAsFreshOnes) {
    BlockCache cache(RowBuffer::fullBlockBytes(kBlock));
    cache.limit(SIZE_MAX);
    WideRows rows;
    // 40 rows of about 524 bytes: small blocks first, then several of the largest size.
    auto sent = std::make_unique<RowBuffer>(nullptr, kBlock, &cache);
    rows.fill(*sent, 40, 1.0);
    sent.reset();
    const size_t kept = cache.bytes();
    EXPECT_GE(kept, 3 * cache.blockBytes());

    RowBuffer reused(nullptr, kBlock, &cache);
    RowBuffer fresh(nullptr, kBlock);
    rows.fill(reused, 40, 2.0);
    rows.fill(fresh, 40, 2.0);
    EXPECT_EQ(cache.bytes(), 0u);  // every full block it needed came from the cache
    EXPECT_EQ(reused.heldBytes(), fresh.heldBytes());
    EXPECT_EQ(storedRows(reused), storedRows(fresh));

    // A large row's block, of a size of its own, is freed, never kept.
    {
        WideRows large(9000);
        RowBuffer buffer(nullptr, kBlock, &cache);
        large.fill(buffer, 1, 3.0);
    }
    EXPECT_EQ(cache.bytes(), 0u);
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

TEST(BlockCacheTest, ASendLeavesTheBlocksOnlyWhatTheReserveHasBesideItsCallsAndKeptTablets) {
    orvex::test::StoringSink sink;
    WideRows rows;
    constexpr size_t kReserve = 1024 * 1024;
    const auto buffers = [&] {
        std::vector<std::unique_ptr<RowBuffer>> made;
        for (int b = 0; b < 4; ++b) {
            made.push_back(std::make_unique<RowBuffer>(nullptr, kBlock));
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

// Records each call's count of tablets and the heap they hold as the call ends.
class CountingSink : public orvex::test::StoringSink {
public:
    std::vector<orvex::batch::CallLoss> send(orvex::batch::CallTablets& call,
                                             Clock::time_point) override {
        size_t heap = 0;
        for (const orvex::EncodedTablet& tablet : call.encoded) {
            heap += orvex::batch::encodedHeap(tablet);
        }
        calls.push_back({call.encoded.size(), heap});
        return {};
    }

    struct Seen {
        size_t tablets;
        size_t heap;
    };
    std::vector<Seen> calls;
};

// One-row devices whose keys are all of one length, so that every tablet counts the same.
std::vector<std::unique_ptr<RowBuffer>> oneRowDevices(size_t devices) {
    WideRows rows(4);
    std::vector<std::unique_ptr<RowBuffer>> made;
    for (size_t d = 0; d < devices; ++d) {
        made.push_back(std::make_unique<RowBuffer>(nullptr, kBlock));
        std::string key = std::to_string(100000 + d);
        made.back()->setKey("root.sg.d" + key);
        rows.fill(*made.back(), 1, static_cast<double>(d));
    }
    return made;
}

// Calls of one-row devices cut by the reserve, each filling it alone (one call on the wire):
// the tablets of each are kept when it ends, since they are the memory its count held, and
// the next call is encoded into them. At the end the last call's tablets are kept, all of them.
TEST(BlockCacheTest, ACallThatFillsTheReserveAloneLeavesItsTabletsForTheNext) {
    constexpr size_t kReserve = 64 * 1024;
    size_t perCall = 0;
    {
        CountingSink probe;
        auto taken = oneRowDevices(1000);
        ReserveLedger ledger;
        send(taken, probe, kReserve, ledger);
        ASSERT_GE(probe.calls.size(), 3u) << "the reserve must cut the calls";
        perCall = probe.calls.front().tablets;
    }
    CountingSink sink;
    auto taken = oneRowDevices(3 * perCall);
    ReserveLedger ledger;
    send(taken, sink, kReserve, ledger);
    ASSERT_EQ(sink.calls.size(), 3u);
    for (const auto& call : sink.calls) EXPECT_EQ(call.tablets, perCall);
    ASSERT_TRUE(sink.kept().claim());
    EXPECT_EQ(sink.kept().bytes(), sink.calls.back().heap);
    EXPECT_LE(sink.kept().bytes(), kReserve);
    sink.kept().release();
}

}  // namespace
