// Tablet wire encoding of 1,000,000 rows against a plain copy of the same bytes.
//
// Baseline of every ratio: memcpy of exactly the bytes a case encodes into a reused, warm
// buffer of their size (BM_MemcpyWarm), the raw copy speed of that output. Encoders run as
// a sender does per request, into a buffer kept from the previous call (BM_EncodeReused,
// SessionUtils::getValueInto / getTimeInto); BM_EncodeNewString shows the form that returns a
// new string, whose allocation and first touch of fresh pages it includes, against the same
// baseline. TEXT cells of 16 bytes (each in a heap block of its own) are measured with their
// blocks in row order and scattered over the heap. After the runs a table prints each case's
// bytes/second and the ratios.
//
// BM_AddValue fills one DOUBLE column cell by cell through Tablet::addValue, the caller's
// per-cell cost (run it under callgrind for instructions per cell).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SessionUtils.h"
#include "Tablet.h"

namespace {

constexpr size_t kRows = 1000000;

using Schemas = std::vector<std::pair<std::string, TSDataType::TSDataType>>;

// Marks about one row in ten, at random rows.
void markTenthNull(Tablet& tablet, size_t column, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> die(0, 9);
    for (size_t r = 0; r < kRows; ++r) {
        if (die(rng) == 0) {
            tablet.bitMaps[column].mark(r);
        }
    }
}

std::unique_ptr<Tablet> makeTablet(const Schemas& schemas) {
    auto tablet = std::make_unique<Tablet>("root.bench.d1", schemas, static_cast<int>(kRows));
    for (size_t r = 0; r < kRows; ++r) {
        tablet->addTimestamp(r, static_cast<int64_t>(1700000000000 + r));
    }
    return tablet;
}

void fillColumn(Tablet& tablet, size_t column) {
    switch (orvex::storageKindOf(tablet.schemas[column].second)) {
        case orvex::StorageKind::Boolean:
            for (size_t r = 0; r < kRows; ++r) tablet.addValue(column, r, (r & 1) != 0);
            break;
        case orvex::StorageKind::Int32:
            for (size_t r = 0; r < kRows; ++r)
                tablet.addValue(column, r, static_cast<int32_t>(r * 7));
            break;
        case orvex::StorageKind::Int64:
            for (size_t r = 0; r < kRows; ++r)
                tablet.addValue(column, r, static_cast<int64_t>(r * 7919));
            break;
        case orvex::StorageKind::Float:
            for (size_t r = 0; r < kRows; ++r)
                tablet.addValue(column, r, static_cast<float>(r) * 0.5f);
            break;
        case orvex::StorageKind::Double:
            for (size_t r = 0; r < kRows; ++r)
                tablet.addValue(column, r, static_cast<double>(r) * 0.25);
            break;
        case orvex::StorageKind::ByteString:
            for (size_t r = 0; r < kRows; ++r) {
                char cell[17];
                std::snprintf(cell, sizeof(cell), "value-%010zu", r);
                tablet.addValue(column, r, std::string(cell, 16));
            }
            break;
        case orvex::StorageKind::Date:
            for (size_t r = 0; r < kRows; ++r)
                tablet.addValue(column, r, OrvexDate(2024, 1 + r % 12, 1 + r % 28));
            break;
        case orvex::StorageKind::None:
            break;
    }
}

// The same 16-byte cells, filled in a random row order: each cell's heap block is allocated
// when its row is written, so the blocks lie in fill order, not row order.
void fillTextScattered(Tablet& tablet, size_t column) {
    std::vector<size_t> order(kRows);
    for (size_t r = 0; r < kRows; ++r) order[r] = r;
    std::shuffle(order.begin(), order.end(), std::mt19937(99));
    for (size_t r : order) {
        char cell[17];
        std::snprintf(cell, sizeof(cell), "value-%010zu", r);
        tablet.addValue(column, r, std::string(cell, 16));
    }
}

enum class Case { Time, Int64, Int64Nulls, Double, DoubleNulls, Text16, Text16Scattered, Mixed };

const char* caseName(Case c) {
    switch (c) {
        case Case::Time:
            return "time";
        case Case::Int64:
            return "int64";
        case Case::Int64Nulls:
            return "int64_10pct_null";
        case Case::Double:
            return "double";
        case Case::DoubleNulls:
            return "double_10pct_null";
        case Case::Text16:
            return "text16";
        case Case::Text16Scattered:
            return "text16_scattered";
        case Case::Mixed:
            return "mixed";
    }
    return "?";
}

// Built once per case and kept for every benchmark of that case.
const Tablet& tabletFor(Case c) {
    static std::map<Case, std::unique_ptr<Tablet>> cache;
    auto it = cache.find(c);
    if (it != cache.end()) return *it->second;
    std::unique_ptr<Tablet> tablet;
    switch (c) {
        case Case::Time:
        case Case::Int64:
        case Case::Int64Nulls:
            tablet = makeTablet({{"v", TSDataType::INT64}});
            break;
        case Case::Double:
        case Case::DoubleNulls:
            tablet = makeTablet({{"v", TSDataType::DOUBLE}});
            break;
        case Case::Text16:
        case Case::Text16Scattered:
            tablet = makeTablet({{"v", TSDataType::TEXT}});
            break;
        case Case::Mixed:
            tablet = makeTablet({{"b", TSDataType::BOOLEAN},
                                 {"i", TSDataType::INT32},
                                 {"l", TSDataType::INT64},
                                 {"f", TSDataType::FLOAT},
                                 {"d", TSDataType::DOUBLE},
                                 {"s", TSDataType::TEXT},
                                 {"t", TSDataType::DATE}});
            break;
    }
    if (c == Case::Text16Scattered) {
        fillTextScattered(*tablet, 0);
    } else {
        for (size_t col = 0; col < tablet->schemas.size(); ++col) fillColumn(*tablet, col);
    }
    if (c == Case::Int64Nulls || c == Case::DoubleNulls) markTenthNull(*tablet, 0, 42);
    if (c == Case::Mixed) {
        for (size_t col = 0; col < tablet->schemas.size(); col += 2)
            markTenthNull(*tablet, col, 7 + col);
    }
    return *cache.emplace(c, std::move(tablet)).first->second;
}

void encodeInto(Case c, const Tablet& tablet, std::string& out) {
    if (c == Case::Time) {
        SessionUtils::getTimeInto(tablet, out);
    } else {
        SessionUtils::getValueInto(tablet, out);
    }
}

// Encoding into the buffer of the previous call, as a sender reusing its request buffer does.
void BM_EncodeReused(benchmark::State& state) {
    const Case c = static_cast<Case>(state.range(0));
    const Tablet& tablet = tabletFor(c);
    std::string out;
    encodeInto(c, tablet, out);  // the first call sizes the buffer
    for (auto _ : state) {
        encodeInto(c, tablet, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    state.SetLabel(caseName(c));
}

// The form returning a new string: includes allocating it and faulting its pages in.
void BM_EncodeNewString(benchmark::State& state) {
    const Case c = static_cast<Case>(state.range(0));
    const Tablet& tablet = tabletFor(c);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out =
            c == Case::Time ? SessionUtils::getTime(tablet) : SessionUtils::getValue(tablet);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(caseName(c));
}

// The baseline: a copy of the case's output bytes into a reused buffer of their size.
void BM_MemcpyWarm(benchmark::State& state) {
    const Case c = static_cast<Case>(state.range(0));
    std::string source;
    encodeInto(c, tabletFor(c), source);
    std::string out(source.size(), '\0');
    for (auto _ : state) {
        std::memcpy(&out[0], source.data(), source.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
    state.SetLabel(caseName(c));
}

void allCases(benchmark::internal::Benchmark* b) {
    for (int c = 0; c <= static_cast<int>(Case::Mixed); ++c) b->Arg(c);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EncodeReused)->Apply(allCases);
BENCHMARK(BM_EncodeNewString)->Apply(allCases);
BENCHMARK(BM_MemcpyWarm)->Apply(allCases);

// Out of line, so that callgrind can count it alone:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect="*fillByAddValue*"
//   ./tablet_encoding_bench --benchmark_filter=BM_AddValue
// gives its instructions; divided by the cells written (items) they are the cost per cell.
__attribute__((noinline)) void fillByAddValue(Tablet& tablet, size_t cells) {
    for (size_t r = 0; r < cells; ++r) tablet.addValue(0, r, static_cast<double>(r));
}

void BM_AddValue(benchmark::State& state) {
    constexpr size_t kCells = 100000;
    Tablet tablet("root.bench.d1", {{"v", TSDataType::DOUBLE}}, static_cast<int>(kCells));
    for (size_t r = 0; r < kCells; ++r) tablet.addTimestamp(r, static_cast<int64_t>(r));
    size_t calls = 0;
    for (auto _ : state) {
        fillByAddValue(tablet, kCells);
        benchmark::ClobberMemory();
        ++calls;
    }
    state.counters["cells_written"] = static_cast<double>(calls * kCells);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCells));
}
BENCHMARK(BM_AddValue);

// Collects bytes/second per benchmark and case, then prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median wins; it is reported after the single runs.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            rates_[run.report_label][run.run_name.function_name] = it->second.value;
        }
    }

    void printRatios() const {
        std::printf(
            "\nbaseline (\"copy\"): memcpy of the same output bytes into a reused, warm buffer\n"
            "reused: encoding into the buffer of the previous call; new: a new string per call\n");
        std::printf("%-20s %12s %12s %12s %12s %12s\n", "case", "reused MB/s", "new MB/s",
                    "copy MB/s", "reused/copy", "new/copy");
        for (int c = 0; c <= static_cast<int>(Case::Mixed); ++c) {
            const char* name = caseName(static_cast<Case>(c));
            auto it = rates_.find(name);
            if (it == rates_.end()) continue;
            const auto& r = it->second;
            auto get = [&](const char* k) {
                auto f = r.find(k);
                return f == r.end() ? 0.0 : f->second;
            };
            const double reused = get("BM_EncodeReused"), fresh = get("BM_EncodeNewString"),
                         copy = get("BM_MemcpyWarm");
            std::printf("%-20s %12.0f %12.0f %12.0f %11.2fx %11.2fx\n", name, reused / 1e6,
                        fresh / 1e6, copy / 1e6, copy > 0 ? reused / copy : 0.0,
                        copy > 0 ? fresh / copy : 0.0);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
