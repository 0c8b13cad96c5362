/*
 * Feeds one million rows, in a shuffled order, into a BatchWriter over a session to a local test
 * node that discards writes. Each of three iterations builds a new writer, adds every row one at a
 * time, then closes it. It prints the add time and the total, and reports the total as the
 * iteration's time.
 */
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include "BatchWriter.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "support/TestCluster.h"
// Seconds elapsed since t on the steady clock.
static double secs(std::chrono::steady_clock::time_point t) { return std::chrono::duration<double>(std::chrono::steady_clock::now()-t).count(); }
static void BM_Base(benchmark::State& state) {
    orvex::cluster::ignoreSigpipe();
    orvex::cluster::ClusterOptions co; co.discardWrites = true; co.logRequestBodies = false;
    orvex::cluster::TestCluster cluster(co);
    AbstractSessionBuilder settings; settings.nodeUrls = {cluster.url(0)}; settings.enableAutoFetch = false;
    Session session(&settings); session.open();
    std::vector<std::string> names{"s0","s1","s2","s3"}; std::vector<TSDataType::TSDataType> types(4, TSDataType::DOUBLE);
    std::vector<std::string> devs; for (int d=0; d<100; ++d) devs.push_back("root.bench.base.d"+std::to_string(d));
    // 10000 timestamps × 100 devices gives 1,000,000 (device index, timestamp) pairs; the fixed
    // seed shuffles them the same way each run.
    std::vector<std::pair<int,int64_t>> rows; for (int t=0;t<10000;++t) for (int d=0;d<100;++d) rows.push_back({d,t});
    std::mt19937_64 r(42); std::shuffle(rows.begin(), rows.end(), r);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        BatchWriterOptions o; o.maxRowsPerTablet = 10000; o.maxDelayMs = 0;
        BatchWriter w(session, o);
        // v points into c, so each add reads c as it stands then; c[0] carries the row's
        // timestamp.
        double c[4]; std::vector<char*> v{(char*)&c[0],(char*)&c[1],(char*)&c[2],(char*)&c[3]};
        for (auto& row : rows) { c[0]=row.second; w.add(devs[row.first], row.second, names, types, v);} 
        double add = secs(t0);
        w.close();
        std::printf("add %.3f s total %.3f s\n", add, secs(t0));
        // Includes close(), so sending what remains counts toward the reported time.
        state.SetIterationTime(secs(t0));
    }
}
BENCHMARK(BM_Base)->UseManualTime()->Iterations(3);
