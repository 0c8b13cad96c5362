// Decoding speed of result blocks against a plain copy of the same bytes, and the allocation
// count of TEXT cells. Compare the bytes_per_second of BM_CopyBlock with the decode
// benchmarks of the same row count; the memcpy_ratio counter is that comparison made inside
// one benchmark (decode throughput / copy throughput, >= 0.5 is the goal).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "rpc/TsBlock.h"
#include "support/TsBlockBuilder.h"

namespace {

std::atomic<size_t> allocations{0};

std::string numericBlock(int rows) {
    std::vector<int64_t> times(static_cast<size_t>(rows));
    std::vector<orvex::test::Cell> longs, doubles;
    for (int r = 0; r < rows; ++r) {
        times[static_cast<size_t>(r)] = 1700000000000 + r;
        longs.push_back(orvex::test::intCell(r * 7));
        doubles.push_back(orvex::test::realCell(r * 0.5));
    }
    return orvex::test::TsBlockBuilder()
        .times(times)
        .column(TSDataType::INT64, longs)
        .column(TSDataType::DOUBLE, doubles)
        .build();
}

std::string textBlock(int rows) {
    std::vector<int64_t> times(static_cast<size_t>(rows));
    std::vector<orvex::test::Cell> texts;
    for (int r = 0; r < rows; ++r) {
        times[static_cast<size_t>(r)] = r;
        texts.push_back(orvex::test::textCell("value-" + std::to_string(r) + "-of-a-text-column"));
    }
    return orvex::test::TsBlockBuilder().times(times).column(TSDataType::TEXT, texts).build();
}

double secondsFor(int repeats, const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CopyBlock(benchmark::State& state) {
    const std::string bytes = numericBlock(static_cast<int>(state.range(0)));
    std::string target(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(&target[0], bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// Decoding from a caller's bytes: includes taking a copy of them.
void BM_DecodeInt64Double(benchmark::State& state) {
    const std::string bytes = numericBlock(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TsBlock::deserialize(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));

    std::string target(bytes.size(), '\0');
    const int repeats = 200;
    const double copy = secondsFor(repeats, [&] {
        std::memcpy(&target[0], bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    });
    const double decode = secondsFor(repeats, [&] { benchmark::DoNotOptimize(TsBlock::deserialize(bytes)); });
    state.counters["memcpy_ratio"] = copy / decode;
}

// Decoding bytes handed over, as the query cursor does with each batch entry. The copies
// to hand over are made in batches outside the timed region.
void BM_DecodeInt64DoubleOwned(benchmark::State& state) {
    const std::string bytes = numericBlock(static_cast<int>(state.range(0)));
    std::vector<std::string> pool(8);
    size_t next = pool.size();
    for (auto _ : state) {
        if (next == pool.size()) {
            state.PauseTiming();
            for (auto& copy : pool) copy = bytes;
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(TsBlock::deserialize(std::move(pool[next++])));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_DecodeText(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const std::string bytes = textBlock(rows);
    size_t before = allocations.load();
    size_t decodes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TsBlock::deserialize(bytes));
        ++decodes;
    }
    const double perCell = static_cast<double>(allocations.load() - before) /
                           static_cast<double>(decodes) / rows;
    state.counters["allocs_per_cell"] = perCell;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_CopyBlock)->Arg(5000)->Arg(100000);
BENCHMARK(BM_DecodeInt64Double)->Arg(5000)->Arg(100000);
BENCHMARK(BM_DecodeInt64DoubleOwned)->Arg(5000)->Arg(100000);
BENCHMARK(BM_DecodeText)->Arg(5000);

// Counts every allocation of the process, so that the TEXT benchmark can report how many a
// cell costs.
void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
