// Tablet writes through a SessionPool of 1, 2, 4 and 8 sessions, from as many threads, to a
// local test node that acknowledges writes without storing them. Reports rows per second
// and, as "vs_1_thread", each rate over the one-thread rate of the same run: how far the
// pool lets writers run side by side (the node decodes every request on a thread of its
// own, in this process, so the machine's cores bound the figure).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BenchTablet.h"
#include "SessionDefaults.h"
#include "SessionPool.h"
#include "support/TestCluster.h"

namespace {

constexpr size_t kRows = 1000;
constexpr int kTabletsPerThread = 20;

Tablet makeTablet(const std::string& device) { return orvex::bench::numericTablet(device, kRows); }

double oneThreadRowsPerSecond = 0;

void BM_SessionPoolInsertTablet(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    orvex::cluster::ClusterOptions options;
    options.discardWrites = true;
    options.logRequestBodies = false;
    orvex::cluster::TestCluster cluster(options);

    SessionPool pool(std::vector<std::string>{cluster.url(0)}, orvex::kDefaultUser,
                     orvex::kDefaultPassword, static_cast<uint64_t>(threads));
    pool.setEnableAutoFetch(false);
    {
        // Every session is made and logged in before the clock runs.
        std::vector<PooledSession> warm;
        for (int t = 0; t < threads; ++t) warm.push_back(pool.getSession());
    }
    std::vector<Tablet> tablets;
    for (int t = 0; t < threads; ++t)
        tablets.push_back(makeTablet("root.bench.d" + std::to_string(t)));

    // Wall time of the timed loop, for the ratio between runs (the writers run on threads
    // of their own, so the rate is taken over real time).
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&pool, &tablets, t] {
                for (int k = 0; k < kTabletsPerThread; ++k) pool.insertTablet(tablets[t], true);
            });
        }
        for (std::thread& writer : writers) writer.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const int64_t rows =
        state.iterations() * threads * kTabletsPerThread * static_cast<int64_t>(kRows);
    state.SetItemsProcessed(rows);
    const double rowsPerSecond = seconds > 0 ? rows / seconds : 0;
    if (threads == 1) oneThreadRowsPerSecond = rowsPerSecond;
    state.counters["rows_per_s"] = rowsPerSecond;
    if (oneThreadRowsPerSecond > 0) {
        state.counters["vs_1_thread"] = rowsPerSecond / oneThreadRowsPerSecond;
    }
}

}  // namespace

BENCHMARK(BM_SessionPoolInsertTablet)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
