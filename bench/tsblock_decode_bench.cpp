// Decoding speed of result blocks against a plain copy of the same bytes, and the allocation
// count of TEXT cells. Baseline: memcpy of the block's bytes into a reused, warm buffer of
// their size (BM_CopyBlock). Compare its bytes_per_second with the decode benchmarks of the
// same row count; the memcpy_ratio counter is that comparison made inside one benchmark
// (decode throughput / copy throughput, >= 0.5 is the goal). BM_DecodeText has no baseline;
// its items are value cells, one per row.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "query/ColumnDecoder.h"
#include "query/TsBlock.h"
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

// Time of `repeats` plain copies of `bytes` into a buffer of their size, kept and warm.
double copySeconds(const std::string& bytes, int repeats) {
    std::string target(bytes.size(), '\0');
    return secondsFor(repeats, [&] {
        std::memcpy(&target[0], bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    });
}

void BM_CopyBlock(benchmark::State& state) {
    const std::string bytes = numericBlock(static_cast<int>(state.range(0)));
    std::string target(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(&target[0], bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
    state.SetLabel("baseline: memcpy into a reused buffer");
}

// Decoding from a caller's bytes: includes taking a copy of them.
void BM_DecodeInt64Double(benchmark::State& state) {
    const std::string bytes = numericBlock(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TsBlock::deserialize(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));

    const int repeats = 200;
    const double copy = copySeconds(bytes, repeats);
    const double decode =
        secondsFor(repeats, [&] { benchmark::DoNotOptimize(TsBlock::deserialize(bytes)); });
    state.counters["memcpy_ratio"] = copy / decode;
    state.SetLabel("memcpy_ratio: vs memcpy into a reused buffer");
}

// The column decoders alone over a buffer already holding the block, as the query cursor
// runs them on the bytes it hands over (without the copy a caller's const bytes need).
void BM_DecodeColumnsInPlace(benchmark::State& state) {
    const std::string bytes = numericBlock(static_cast<int>(state.range(0)));
    const uint64_t bodies = 4 + 2 + 4 + 3;  // N, two type bytes, P, three encoding bytes
    const int32_t rows = static_cast<int32_t>(state.range(0));
    auto decodeAll = [&] {
        BlockReader buffer(bytes);
        buffer.skip(bodies);
        auto time = getColumnDecoder(ColumnEncoding::INT64_ARRAY)
                        ->readColumn(buffer, TSDataType::INT64, rows);
        auto longs = getColumnDecoder(ColumnEncoding::INT64_ARRAY)
                         ->readColumn(buffer, TSDataType::INT64, rows);
        auto doubles = getColumnDecoder(ColumnEncoding::INT64_ARRAY)
                           ->readColumn(buffer, TSDataType::DOUBLE, rows);
        benchmark::DoNotOptimize(time.get());
        benchmark::DoNotOptimize(longs.get());
        benchmark::DoNotOptimize(doubles.get());
    };
    for (auto _ : state) {
        decodeAll();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));

    const int repeats = 200;
    const double copy = copySeconds(bytes, repeats);
    state.counters["memcpy_ratio"] = copy / secondsFor(repeats, decodeAll);
    state.SetLabel("memcpy_ratio: vs memcpy into a reused buffer");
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
    const double perCell =
        static_cast<double>(allocations.load() - before) / static_cast<double>(decodes) / rows;
    state.counters["allocs_per_cell"] = perCell;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
    state.SetLabel("no baseline; items: value cells");
}

}  // namespace

BENCHMARK(BM_CopyBlock)->Arg(5000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DecodeInt64Double)->Arg(5000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DecodeColumnsInPlace)->Arg(5000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_DecodeText)->Arg(5000);

// Counts every allocation of the process, so that the TEXT benchmark can report how many a
// cell costs. Kept out of line: inlined, the pair would show the compiler memory from the
// built-in operator new released with free().
__attribute__((noinline)) void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
