// Walking a query result row by row: typed getters of the DataIterator by column index, and
// whole rows as RowRecords. Both read every row's time and its four value cells. Rates are
// value cells per second (items_per_second): rows x 4, the time column not counted, the same
// count for both benchmarks and the one the block decoding benchmark uses (a cell is one value
// of a value column). No baseline: compare the two walks with each other. Decoding of the
// blocks happens lazily inside the walk and is included.

#include <benchmark/benchmark.h>

#include "SessionDataSet.h"
#include "support/TsBlockBuilder.h"

namespace {

constexpr int kRowsPerBlock = 5000;
constexpr int kBlocks = 20;
constexpr int kValueColumns = 4;
constexpr int64_t kValueCells = int64_t{kRowsPerBlock} * kBlocks * kValueColumns;

// Four value columns (INT64, DOUBLE, INT32, FLOAT), every tenth INT32 cell null.
const std::vector<std::string>& batch() {
    static const std::vector<std::string> blocks = [] {
        std::vector<std::string> out;
        for (int b = 0; b < kBlocks; ++b) {
            std::vector<int64_t> times;
            std::vector<orvex::test::Cell> longs, doubles, ints, floats;
            for (int r = 0; r < kRowsPerBlock; ++r) {
                const int64_t row = int64_t{b} * kRowsPerBlock + r;
                times.push_back(1700000000000 + row);
                longs.push_back(orvex::test::intCell(row * 3));
                doubles.push_back(orvex::test::realCell(row * 0.25));
                ints.push_back(r % 10 == 0 ? orvex::test::nullCell() : orvex::test::intCell(r));
                floats.push_back(orvex::test::realCell(r * 0.5));
            }
            out.push_back(orvex::test::TsBlockBuilder()
                              .times(times)
                              .column(TSDataType::INT64, longs)
                              .column(TSDataType::DOUBLE, doubles)
                              .column(TSDataType::INT32, ints)
                              .column(TSDataType::FLOAT, floats)
                              .build());
        }
        return out;
    }();
    return blocks;
}

// A finished result: no more data on the server and no stub, so reaching the end closes
// nothing remote.
std::unique_ptr<SessionDataSet> openResult() {
    std::vector<int32_t> indexList;
    return createSessionDataSet(
        "select * from root.bench.d1", {"l", "d", "i", "f"}, {"INT64", "DOUBLE", "INT32", "FLOAT"},
        {}, 1, 1, nullptr, 1, batch(), false, -1, false, kRowsPerBlock, "+00:00", 1000, indexList);
}

void BM_IteratorTypedGettersByIndex(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto result = openResult();
        SessionDataSet::DataIterator it = result->getIterator();
        state.ResumeTiming();
        int64_t sum = 0;
        double real = 0;
        while (it.next()) {
            sum += it.getLongByIndex(1).value();  // the time column
            sum += it.getLongByIndex(2).value();
            real += it.getDoubleByIndex(3).value();
            Optional<int32_t> i = it.getIntByIndex(4);
            if (i.is_initialized()) sum += i.value();
            real += it.getFloatByIndex(5).value();
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(real);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValueCells);
    state.SetLabel("value cells/s, 4 per row");
}

// The walk alone (rows, block decoding, batch changes) without reading a cell: subtracted
// from the walk above, it leaves the typed getters' own cost.
void BM_IteratorNextOnly(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto result = openResult();
        SessionDataSet::DataIterator it = result->getIterator();
        state.ResumeTiming();
        int64_t rows = 0;
        while (it.next()) ++rows;
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValueCells);
    state.SetLabel("value cells/s, 4 per row");
}

void BM_RowRecords(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto result = openResult();
        state.ResumeTiming();
        while (std::shared_ptr<RowRecord> row = result->next()) {
            benchmark::DoNotOptimize(row->timestamp);
            benchmark::DoNotOptimize(row.get());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValueCells);
    state.SetLabel("value cells/s, 4 per row");
}

}  // namespace

BENCHMARK(BM_IteratorTypedGettersByIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IteratorNextOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowRecords)->Unit(benchmark::kMillisecond);
