// BatchWriter out of memory: every allocation of add(), flush(), close() and of the writer's
// own thread is made to fail in turn, and after each the writer has lost no row silently
// (rows added = rows stored + rows reported), has given all its room back, and stores rows
// again. The writer runs on a sink of its own (no node, no network): the allocations that
// fail are the writer's.
//
// This binary replaces operator new: an armed thread's N-th allocation raises bad_alloc.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "BatchWriter.h"
#include "batch/BatchWriterImpl.h"
#include "batch/TabletSink.h"

namespace {

// ---- the failing allocator ----

// The thread whose own allocations are counted (ownCountdown); every other thread's count
// together (otherCountdown) while otherArmed.
std::atomic<std::thread::id> armedThread{};
thread_local long ownCountdown = 0;
thread_local bool exempt = false;
std::atomic<bool> otherArmed{false};
std::atomic<long> otherCountdown{0};
std::atomic<long> injected{0};

bool failHere() {
    if (exempt) return false;
    if (ownCountdown > 0) {
        if (--ownCountdown != 0) return false;
        injected.fetch_add(1);
        return true;
    }
    if (otherArmed.load(std::memory_order_relaxed) &&
        std::this_thread::get_id() != armedThread.load(std::memory_order_relaxed)) {
        if (otherCountdown.fetch_sub(1) != 1) return false;
        otherArmed = false;
        injected.fetch_add(1);
        return true;
    }
    return false;
}

void* allocate(std::size_t n) {
    if (failHere()) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateNoThrow(std::size_t n) noexcept {
    if (failHere()) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}

// Fails the n-th allocation of the calling thread (n > 0) until disarmed.
void armThisThread(long n) {
    armedThread = std::this_thread::get_id();
    ownCountdown = n;
}
// Fails the n-th allocation made by any other thread, together.
void armOtherThreads(long n) {
    armedThread = std::this_thread::get_id();
    otherCountdown = n;
    otherArmed = true;
}
void disarm() {
    ownCountdown = 0;
    otherArmed = false;
}

// Allocations while it lives are never failed: the sink stands for the network.
struct Exempt {
    Exempt() : was(exempt) { exempt = true; }
    ~Exempt() { exempt = was; }
    bool was;
};

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using orvex::batch::CallLoss;
using orvex::batch::CallTablets;
using orvex::batch::RowView;

// Stores every call's rows, or refuses every other call when `refusing`.
class CountingSink : public orvex::batch::TabletSink {
public:
    std::vector<CallLoss> send(CallTablets& call, Clock::time_point) override {
        Exempt exempt;
        if (refusing && (calls++ % 2) == 1) {
            std::vector<CallLoss> lost;
            lost.push_back(orvex::batch::lossOfAll(
                std::make_exception_ptr(OrvexException("refused by the test sink")), call));
            return lost;
        }
        for (const auto& tablet : call.encoded) stored += static_cast<size_t>(tablet.rows);
        return {};
    }
    bool tableModel() const override { return false; }

    std::atomic<size_t> stored{0};
    std::atomic<bool> refusing{true};
    std::atomic<size_t> calls{0};
};

// A writer on a CountingSink, with what it was given and what it reported.
struct Harness {
    explicit Harness(BatchWriterOptions options) {
        auto owned = std::make_unique<CountingSink>();
        sink = owned.get();
        writer = std::make_unique<BatchWriter::Impl>(std::move(owned), options);
    }
    ~Harness() {
        try {
            writer->close();
        } catch (...) {
        }
    }

    // Adds a row of two DOUBLE columns (and a third, `extra`, when not empty) to `device`;
    // a text of `textBytes` characters in column "t" when not 0. Counts it when taken.
    void add(const std::string& device, int64_t time, const std::string& extra = "",
             size_t textBytes = 0) {
        std::vector<std::string> names{"a", "b"};
        std::vector<TSDataType::TSDataType> types{TSDataType::DOUBLE, TSDataType::DOUBLE};
        double a = static_cast<double>(time), b = a + 0.5, c = a + 0.25;
        std::vector<char*> values{reinterpret_cast<char*>(&a), reinterpret_cast<char*>(&b)};
        std::string text;
        if (!extra.empty()) {
            names.push_back(extra);
            types.push_back(TSDataType::DOUBLE);
            values.push_back(reinterpret_cast<char*>(&c));
        }
        if (textBytes != 0) {
            text.assign(textBytes, 'x');
            names.push_back("t");
            types.push_back(TSDataType::TEXT);
            values.push_back(&text[0]);
        }
        RowView row;
        row.time = time;
        row.names = &names;
        row.types = &types;
        row.values = &values;
        writer->add(device, row, false);
        ++added;
    }

    // Runs `call`, counting a raised failure's rows; true when it raised something else.
    template <class F>
    bool run(F&& call) {
        try {
            call();
        } catch (const BatchWriteException& e) {
            reported += e.rowsLost();
        } catch (const std::bad_alloc&) {
            return true;
        } catch (const OrvexException&) {
            // no room, or closed: nothing taken
        }
        return false;
    }

    // Runs `call` with this thread's n-th allocation failing; true when it raised bad_alloc.
    template <class F>
    bool runFailing(long n, F&& call) {
        const bool broke = run([&] {
            armThisThread(n);
            call();
        });
        disarm();
        return broke;
    }

    // Flushes until nothing is pending (bounded): the failures of earlier sends are raised.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            if (!run([&] { writer->flush(); })) break;
        }
        run([&] { writer->flush(); });
    }

    std::unique_ptr<BatchWriter::Impl> writer;
    CountingSink* sink = nullptr;
    size_t added = 0;
    size_t reported = 0;
};

BatchWriterOptions smallOptions() {
    BatchWriterOptions o;
    o.maxDelayMs = 0;
    o.maxRowsPerTablet = 4;
    o.maxWaitMs = 1000;
    o.closeTimeoutMs = 5000;
    return o;
}

// Rows of a few devices, one of them widened by a column, one with a large text: buffers
// full and open, a widened column list, a row stored in a block of its own.
void addSome(Harness& h, int64_t from) {
    for (int64_t t = from; t < from + 6; ++t) h.add("root.oom.d" + std::to_string(t % 3), t);
    h.add("root.oom.d0", from + 6, "wide");
    h.add("root.oom.big", from, "", 70 * 1024);
}

// After a failure: every row accounted for, every byte given back, and rows stored again.
void expectWhole(Harness& h, const std::string& what) {
    h.settle();
    EXPECT_EQ(h.added, h.sink->stored + h.reported) << what;
    EXPECT_EQ(h.writer->bufferedRows(), 0u) << what;
    EXPECT_EQ(h.writer->bufferedBytes(), 0u) << what;
    h.sink->refusing = false;
    const size_t before = h.sink->stored;
    h.add("root.oom.after", 1);
    h.add("root.oom.after", 2);
    h.run([&] { h.writer->flush(); });
    EXPECT_EQ(h.sink->stored, before + 2) << what << ": the writer stores rows again";
    EXPECT_EQ(h.writer->bufferedBytes(), 0u) << what;
}

// Runs `step` with the n-th allocation failing, n = 1, 2, ... until a run sees none fail
// (or kMostAllocations), checking the writer after each.
constexpr long kMostAllocations = 400;

template <class Prepare, class Step, class Check>
void sweep(const char* what, Prepare&& prepare, Step&& step, Check&& check) {
    for (long n = 1; n <= kMostAllocations; ++n) {
        Harness h(smallOptions());
        prepare(h);
        const long before = injected.load();
        step(h, n);
        disarm();
        const bool failed = injected.load() != before;
        check(h, std::string(what) + ", allocation " + std::to_string(n));
        if (::testing::Test::HasFailure()) return;
        if (!failed) return;  // every allocation of the step has failed once
    }
    ADD_FAILURE() << what << " makes more than " << kMostAllocations << " allocations";
}

TEST(BatchWriterOutOfMemoryTest, FlushLosesNoRow) {
    sweep(
        "flush()", [](Harness& h) { addSome(h, 0); },
        [](Harness& h, long n) { h.runFailing(n, [&] { h.writer->flush(); }); },
        expectWhole);
}

TEST(BatchWriterOutOfMemoryTest, AddLosesNoRow) {
    // Each kind of add: a new device, a row that fills a buffer, a new column, a large row.
    sweep(
        "add()", [](Harness& h) { addSome(h, 0); },
        [](Harness& h, long n) {
            h.runFailing(n, [&] { h.add("root.oom.fresh", 100); });
            h.runFailing(n, [&] { h.add("root.oom.d1", 101); });  // its 4th row: full
            h.runFailing(n, [&] { h.add("root.oom.d2", 102, "another"); });
            h.runFailing(n, [&] { h.add("root.oom.big", 103, "", 80 * 1024); });
        },
        expectWhole);
}

TEST(BatchWriterOutOfMemoryTest, TheWritersThreadLosesNoRow) {
    sweep(
        "the writer's thread", [](Harness&) {},
        [](Harness& h, long n) {
            armOtherThreads(n);
            // Full buffers: the writer's thread sends them (every other call refused).
            for (int64_t t = 0; t < 16; ++t) {
                h.run([&] { h.add("root.oom.t" + std::to_string(t % 2), t); });
            }
            // Until the thread has sent them all, or an allocation of it failed.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (h.writer->bufferedRows() > 0 && otherArmed &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            disarm();
        },
        expectWhole);
}

TEST(BatchWriterOutOfMemoryTest, CloseLosesNoRow) {
    sweep(
        "close()", [](Harness& h) { addSome(h, 0); },
        [](Harness& h, long n) {
            const bool broke = h.runFailing(n, [&] { h.writer->close(); });
            // A close() that ran out of memory leaves its failures to the next one.
            if (broke) h.run([&] { h.writer->close(); });
        },
        [](Harness& h, const std::string& what) {
            EXPECT_EQ(h.added, h.sink->stored + h.reported) << what;
            EXPECT_EQ(h.writer->bufferedRows(), 0u) << what;
            EXPECT_EQ(h.writer->bufferedBytes(), 0u) << what;
        });
}

}  // namespace
