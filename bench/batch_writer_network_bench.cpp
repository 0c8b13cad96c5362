// The batch writer against a node in another process, paired in one run with hand-built
// tablets moving the same rows:
//  - one-row devices: 240,000 devices of one row each (four DOUBLE values), the node (a
//    forked test node that discards writes) answering every write 200 ms, then 20 ms, late.
//    The writer (of a Session, then of a SessionPool of two) is fed as fast as add() takes
//    the rows, then closed (closeTimeoutMs 30 s); the baseline sends the same rows as
//    one-row tablets by insertTablets, 16,384 a call, one call at a time. Prints rows per
//    second of each, their ratio, the writer's sustained rate (over the second half of the
//    adds, the writer full), the seconds close() took and the rows it handed back.
//  - wide rows: 8 devices x 2,500 rows of 250 DOUBLE values, tablets of 500 rows, the node
//    answering at once; the baseline fills a Tablet of 500 rows per device and sends it by
//    insertTablet when full, on a session of its own; the writer, on another, lives across
//    the passes (each ending in flush()). A warm-up pass each, then the CPU of the whole process per row
//    (producer, sender and session threads alike: the node runs elsewhere) and its minor page
//    faults per row, best of three.
// Prints the one-minute load average and the cores the process may use.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "ForkedNode.h"
#include "LoadAverage.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionPool.h"
#include "Tablet.h"
#include "support/TestCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Usage {
    double cpu = 0;
    long faults = 0;
};

Usage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Usage u;
    u.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    u.faults = usage.ru_minflt;
    return u;
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    return CPU_COUNT(&set);
}

// A test node in a child process that discards writes and answers each tablet write
// `delayMs` late (0: at once).
orvex::bench::ForkedNode slowNode(int delayMs) {
    orvex::cluster::ClusterOptions options;
    options.discardWrites = true;
    options.logRequestBodies = false;
    return orvex::bench::ForkedNode(options, [delayMs](orvex::cluster::TestCluster& cluster) {
        for (int i = 0; delayMs > 0 && i < 20000; ++i) {
            cluster.script(0, "insertTablets", orvex::cluster::Scripted::delay(delayMs));
            cluster.script(0, "insertTablet", orvex::cluster::Scripted::delay(delayMs));
        }
    });
}

std::unique_ptr<Session> openSession(int port) {
    AbstractSessionBuilder settings;
    settings.nodeUrls = {"127.0.0.1:" + std::to_string(port)};
    settings.enableAutoFetch = false;
    auto session = std::make_unique<Session>(&settings);
    session->open();
    return session;
}

const std::vector<std::string> kNarrowNames{"s0", "s1", "s2", "s3"};

std::string deviceName(const char* shape, size_t d) {
    return std::string("root.net.") + shape + ".d" + std::to_string(d);
}

// One-row devices through the writer: rows per second from the first add() to the end of
// close(); sustained, over the second half of the adds (by then the writer has long been
// full, and each add waits for the room a call's end gives back); the seconds close() took
// and the rows it handed back.
struct WriterRun {
    double rate = 0;
    double sustained = 0;
    double closing = 0;
    size_t handedBack = 0;
};

WriterRun oneRowDevicesThroughWriter(BatchWriter& writer, size_t devices) {
    const std::vector<TSDataType::TSDataType> types(4, TSDataType::DOUBLE);
    std::vector<double> cells(4);
    std::vector<char*> values(4);
    for (size_t c = 0; c < 4; ++c) values[c] = reinterpret_cast<char*>(&cells[c]);
    WriterRun run;
    const Clock::time_point start = Clock::now();
    Clock::time_point half = start;
    for (size_t d = 0; d < devices; ++d) {
        if (d == devices / 2) half = Clock::now();
        for (size_t c = 0; c < 4; ++c) cells[c] = static_cast<double>(d) + static_cast<double>(c);
        writer.add(deviceName("one", d), 1, kNarrowNames, types, values);
    }
    const Clock::time_point closing = Clock::now();
    run.sustained = static_cast<double>(devices - devices / 2) /
                    std::chrono::duration<double>(closing - half).count();
    try {
        writer.close();
    } catch (const BatchWriteException& e) {
        run.handedBack = e.rowsLost();
    }
    run.closing = seconds(closing);
    run.rate = static_cast<double>(devices) / seconds(start);
    return run;
}

// The same rows as one-row tablets, `perCall` to an insertTablets call.
double oneRowDevicesByTablets(Session& session, size_t devices, size_t perCall) {
    std::vector<std::unique_ptr<Tablet>> tablets;
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    for (const std::string& name : kNarrowNames) schemas.emplace_back(name, TSDataType::DOUBLE);
    const Clock::time_point start = Clock::now();
    for (size_t first = 0; first < devices; first += perCall) {
        const size_t last = std::min(devices, first + perCall);
        std::unordered_map<std::string, Tablet*> call;
        tablets.clear();
        for (size_t d = first; d < last; ++d) {
            tablets.push_back(std::make_unique<Tablet>(deviceName("one", d), schemas, 1));
            Tablet& t = *tablets.back();
            t.rowSize = 1;
            t.addTimestamp(0, 1);
            for (size_t c = 0; c < 4; ++c) {
                t.addValue(c, 0, static_cast<double>(d) + static_cast<double>(c));
            }
            call[t.deviceId] = &t;
        }
        session.insertTablets(call, true);
    }
    return static_cast<double>(devices) / seconds(start);
}

void BM_OneRowDevicesOneRoundTripAway(benchmark::State& state) {
    constexpr size_t kDevices = 240000;
    constexpr size_t kPerCall = 16384;
    for (auto _ : state) {
        for (int delayMs : {200, 20}) {
            orvex::bench::ForkedNode node = slowNode(delayMs);
            double tablets = 0;
            {
                auto session = openSession(node.port());
                tablets = oneRowDevicesByTablets(*session, kDevices, kPerCall);
            }
            WriterRun own;
            {
                auto session = openSession(node.port());
                BatchWriter writer(*session);
                own = oneRowDevicesThroughWriter(writer, kDevices);
            }
            WriterRun pooled;
            {
                SessionPool pool("127.0.0.1", node.port(), 2);
                BatchWriter writer(pool);
                pooled = oneRowDevicesThroughWriter(writer, kDevices);
            }
            std::printf(
                "one-row devices, node answering %3d ms late: tablets %8.0f rows/s; writer of a "
                "session %8.0f rows/s (%.2fx; sustained %8.0f), close() %.2f s, %zu rows handed "
                "back; writer of a pool of 2 %8.0f rows/s (%.2fx; sustained %8.0f), close() "
                "%.2f s, %zu rows handed back\n",
                delayMs, tablets, own.rate, own.rate / tablets, own.sustained, own.closing,
                own.handedBack, pooled.rate, pooled.rate / tablets, pooled.sustained,
                pooled.closing, pooled.handedBack);
            const std::string tag = std::to_string(delayMs) + "ms";
            state.counters["session_rows_per_s_" + tag] = own.rate;
            state.counters["pool_rows_per_s_" + tag] = pooled.rate;
            state.counters["session_sustained_rows_per_s_" + tag] = own.sustained;
            state.counters["pool_sustained_rows_per_s_" + tag] = pooled.sustained;
            state.counters["tablets_rows_per_s_" + tag] = tablets;
        }
        std::printf("load average %.2f, cores %d\n", orvex::bench::loadAverages().one,
                    usableCores());
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_OneRowDevicesOneRoundTripAway)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

constexpr size_t kWideDevices = 8;
constexpr size_t kWideRows = 2500;
constexpr size_t kWideColumns = 250;
constexpr size_t kWideTablet = 500;

std::vector<std::string> wideNames() {
    std::vector<std::string> names;
    for (size_t c = 0; c < kWideColumns; ++c) names.push_back("s" + std::to_string(c));
    return names;
}

// CPU seconds and page faults of one pass, per row.
struct PerRow {
    double cpuUs = 0;
    double faults = 0;
};

PerRow perRow(const Usage& before, size_t rows) {
    const Usage after = processUsage();
    return {(after.cpu - before.cpu) * 1e6 / static_cast<double>(rows),
            static_cast<double>(after.faults - before.faults) / static_cast<double>(rows)};
}

// Through `writer`, which lives across the passes as a program's writer would (its kept
// buffers warm), each pass ending in flush().
PerRow wideThroughWriter(BatchWriter& writer) {
    const std::vector<std::string> names = wideNames();
    const std::vector<TSDataType::TSDataType> types(kWideColumns, TSDataType::DOUBLE);
    std::vector<double> cells(kWideColumns);
    std::vector<char*> values(kWideColumns);
    for (size_t c = 0; c < kWideColumns; ++c) values[c] = reinterpret_cast<char*>(&cells[c]);
    const Usage before = processUsage();
    for (size_t t = 0; t < kWideRows; ++t) {
        for (size_t d = 0; d < kWideDevices; ++d) {
            for (size_t c = 0; c < kWideColumns; ++c) {
                cells[c] = static_cast<double>(t) * 0.5 + static_cast<double>(c);
            }
            writer.add(deviceName("wide", d), static_cast<int64_t>(t), names, types, values);
        }
    }
    writer.flush();
    return perRow(before, kWideDevices * kWideRows);
}

PerRow wideByTablets(Session& session) {
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    for (const std::string& name : wideNames()) schemas.emplace_back(name, TSDataType::DOUBLE);
    const Usage before = processUsage();
    {
        std::vector<std::unique_ptr<Tablet>> tablets;
        for (size_t d = 0; d < kWideDevices; ++d) {
            tablets.push_back(
                std::make_unique<Tablet>(deviceName("wide", d), schemas, kWideTablet));
        }
        for (size_t t = 0; t < kWideRows; ++t) {
            for (size_t d = 0; d < kWideDevices; ++d) {
                Tablet& tablet = *tablets[d];
                const size_t r = tablet.rowSize++;
                tablet.addTimestamp(r, static_cast<int64_t>(t));
                for (size_t c = 0; c < kWideColumns; ++c) {
                    tablet.addValue(c, r, static_cast<double>(t) * 0.5 + static_cast<double>(c));
                }
                if (tablet.rowSize == kWideTablet) {
                    session.insertTablet(tablet, true);
                    tablet.reset();
                }
            }
        }
    }
    return perRow(before, kWideDevices * kWideRows);
}

void BM_WideRowsToANodeInAnotherProcess(benchmark::State& state) {
    for (auto _ : state) {
        orvex::bench::ForkedNode node = slowNode(0);
        auto session = openSession(node.port());
        auto writerSession = openSession(node.port());
        BatchWriterOptions options;
        options.maxRowsPerTablet = kWideTablet;
        options.maxDelayMs = 0;
        BatchWriter own(*writerSession, options);
        wideByTablets(*session);  // warm-up
        wideThroughWriter(own);
        PerRow tablets{1e9, 1e9};
        PerRow writer{1e9, 1e9};
        for (int turn = 0; turn < 3; ++turn) {
            const PerRow a = wideByTablets(*session);
            const PerRow b = wideThroughWriter(own);
            tablets = {std::min(tablets.cpuUs, a.cpuUs), std::min(tablets.faults, a.faults)};
            writer = {std::min(writer.cpuUs, b.cpuUs), std::min(writer.faults, b.faults)};
        }
        std::printf(
            "wide rows (250 DOUBLE, tablets of 500), node in another process: tablets %.2f "
            "us CPU and %.3f page faults per row; writer %.2f us and %.3f per row: %.2fx the "
            "CPU (aim 1.5x), faults aim 0.05 per row\n",
            tablets.cpuUs, tablets.faults, writer.cpuUs, writer.faults,
            writer.cpuUs / tablets.cpuUs);
        std::printf("load average %.2f, cores %d\n", orvex::bench::loadAverages().one,
                    usableCores());
        state.counters["writer_vs_tablets_cpu"] = writer.cpuUs / tablets.cpuUs;
        state.counters["writer_faults_per_row"] = writer.faults;
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_WideRowsToANodeInAnotherProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
