// What opening a plain connection costs the thread that opens it: a (table) session opened
// and closed on a local test node (its connection's login, with node discovery off), paired in
// the same run with the floor of a bare loopback TCP connect and close. Reported per open
// as the opening thread's CPU microseconds (the node serves on threads of its own), with
// "vs_tcp", the session's figure over the floor's, and the load average.
//
// For the instruction count of one open, run it under callgrind, e.g.
//   valgrind --tool=callgrind --toggle-collect='*BM_OpenPlainSession*'
//       build/bench/connection_open_bench --benchmark_filter=OpenPlainSession
// (one command) and divide the total by the iterations (500).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "LoadAverage.h"
#include "SessionBuilder.h"
#include "TableSession.h"
#include "ThreadCpu.h"
#include "support/TestCluster.h"

namespace {

double tcpMicrosPerOpen = 0;

orvex::cluster::TestCluster& node() {
    static orvex::cluster::TestCluster* cluster = [] {
        orvex::cluster::ClusterOptions options;
        options.logRequestBodies = false;
        return new orvex::cluster::TestCluster(options);
    }();
    return *cluster;
}

void BM_OpenTcpFloor(benchmark::State& state) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(node().port(0)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double cpuStart = orvex::bench::threadCpuSeconds();
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            state.SkipWithError("loopback connect failed");
            if (fd >= 0) ::close(fd);
            break;
        }
        ::close(fd);
    }
    tcpMicrosPerOpen = (orvex::bench::threadCpuSeconds() - cpuStart) * 1e6 /
                       static_cast<double>(state.iterations());
    state.counters["cpu_us_per_open"] = tcpMicrosPerOpen;
}
BENCHMARK(BM_OpenTcpFloor)->Iterations(500);

void BM_OpenPlainSession(benchmark::State& state) {
    TableSessionBuilder builder;
    builder.nodeUrls({node().url(0)});
    static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
    const double cpuStart = orvex::bench::threadCpuSeconds();
    for (auto _ : state) builder.build()->close();
    const double micros = (orvex::bench::threadCpuSeconds() - cpuStart) * 1e6 /
                          static_cast<double>(state.iterations());
    state.counters["cpu_us_per_open"] = micros;
    if (tcpMicrosPerOpen > 0) state.counters["vs_tcp"] = micros / tcpMicrosPerOpen;
    const orvex::bench::LoadAverages load = orvex::bench::loadAverages();
    state.counters["load_1min"] = load.one;
}
BENCHMARK(BM_OpenPlainSession)->Iterations(500);

}  // namespace
