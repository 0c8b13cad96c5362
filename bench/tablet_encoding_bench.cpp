// Tablet wire encoding of 1,000,000 rows against memcpy of the same output size.
//
// Every encoder case runs next to two memcpy baselines of exactly the bytes that case
// produces: "fresh" copies into a newly allocated std::string (what any encoder returning
// a new string must at least do: allocate, fault the pages in, write every byte), "warm"
// copies into a buffer kept from the previous iteration (the raw copy speed). After the
// runs a table prints each case's bytes/second and its ratio to both baselines.

#include <benchmark/benchmark.h>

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

enum class Case { Time, Int64, Int64Nulls, Double, DoubleNulls, Text16, Mixed };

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
    for (size_t col = 0; col < tablet->schemas.size(); ++col) fillColumn(*tablet, col);
    if (c == Case::Int64Nulls || c == Case::DoubleNulls) markTenthNull(*tablet, 0, 42);
    if (c == Case::Mixed) {
        for (size_t col = 0; col < tablet->schemas.size(); col += 2)
            markTenthNull(*tablet, col, 7 + col);
    }
    return *cache.emplace(c, std::move(tablet)).first->second;
}

std::string encode(Case c, const Tablet& tablet) {
    return c == Case::Time ? SessionUtils::getTime(tablet) : SessionUtils::getValue(tablet);
}

void BM_Encode(benchmark::State& state) {
    const Case c = static_cast<Case>(state.range(0));
    const Tablet& tablet = tabletFor(c);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = encode(c, tablet);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(caseName(c));
}

void BM_MemcpyFresh(benchmark::State& state) {
    const Case c = static_cast<Case>(state.range(0));
    const std::string source = encode(c, tabletFor(c));
    for (auto _ : state) {
        std::string out(source.size(), '\0');
        std::memcpy(&out[0], source.data(), source.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
    state.SetLabel(caseName(c));
}

void BM_MemcpyWarm(benchmark::State& state) {
    const Case c = static_cast<Case>(state.range(0));
    const std::string source = encode(c, tabletFor(c));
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

BENCHMARK(BM_Encode)->Apply(allCases);
BENCHMARK(BM_MemcpyFresh)->Apply(allCases);
BENCHMARK(BM_MemcpyWarm)->Apply(allCases);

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
        std::printf("\n%-20s %12s %12s %12s %10s %10s\n", "case", "encode MB/s", "fresh MB/s",
                    "warm MB/s", "vs fresh", "vs warm");
        for (int c = 0; c <= static_cast<int>(Case::Mixed); ++c) {
            const char* name = caseName(static_cast<Case>(c));
            auto it = rates_.find(name);
            if (it == rates_.end()) continue;
            const auto& r = it->second;
            auto get = [&](const char* k) {
                auto f = r.find(k);
                return f == r.end() ? 0.0 : f->second;
            };
            const double enc = get("BM_Encode"), fresh = get("BM_MemcpyFresh"),
                         warm = get("BM_MemcpyWarm");
            std::printf("%-20s %12.0f %12.0f %12.0f %9.2fx %9.2fx\n", name, enc / 1e6, fresh / 1e6,
                        warm / 1e6, fresh > 0 ? enc / fresh : 0.0, warm > 0 ? enc / warm : 0.0);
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
