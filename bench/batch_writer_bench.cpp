// BatchWriter::add against the other two ways of writing the same points, in one run:
// 1,000,000 rows of four DOUBLE values over 100 devices, in random order, written
//  - through one BatchWriter (tablets of 10,000 rows, closed at the end);
//  - as hand-built tablets of the same size, each sent by insertTablet when full;
//    these two take turns, three each, and each keeps its best time;
//  - by insertRecord, one round trip per row: measured on the first 20,000 rows and scaled
//    to the whole (the output says so);
// and the raw floor: a plain loopback TCP socket moving frames of the hand-built tablets'
// request sizes, each answered by a small acknowledgement.
//
// The node acknowledges writes without storing them. Prints rows per second of each way,
// the ratios writer/tablets and writer/records, tablets/raw, and the one-minute load average.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "BenchTablet.h"
#include "LoadAverage.h"
#include "RawSocket.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "support/TestCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDevices = 100;
constexpr size_t kRowsPerDevice = 10000;
constexpr size_t kRows = kDevices * kRowsPerDevice;
constexpr size_t kRecordRows = 20000;  // insertRecord's sample, scaled to kRows
constexpr int kTurns = 3;

struct Point {
    uint32_t device;
    int64_t time;
    double values[4];
};

std::vector<Point> randomPoints() {
    std::vector<Point> points;
    points.reserve(kRows);
    for (uint32_t d = 0; d < kDevices; ++d) {
        for (size_t t = 0; t < kRowsPerDevice; ++t) {
            const double x = static_cast<double>(t);
            points.push_back({d, static_cast<int64_t>(t), {x, x * 0.5, x * 0.25, x * 2}});
        }
    }
    std::mt19937_64 random(42);
    std::shuffle(points.begin(), points.end(), random);
    return points;
}

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

const std::vector<std::string> kNames{"s0", "s1", "s2", "s3"};
const std::vector<TSDataType::TSDataType> kTypes(4, TSDataType::DOUBLE);

std::vector<std::string> deviceNames() {
    std::vector<std::string> names;
    for (size_t d = 0; d < kDevices; ++d) names.push_back("root.bench.d" + std::to_string(d));
    return names;
}

double writeThroughWriter(Session& session, const std::vector<Point>& points) {
    const std::vector<std::string> devices = deviceNames();
    BatchWriterOptions options;
    options.maxRowsPerTablet = kRowsPerDevice;
    const auto start = Clock::now();
    BatchWriter writer(session, options);
    std::vector<char*> values(4);
    for (const Point& p : points) {
        for (size_t i = 0; i < 4; ++i) {
            values[i] = reinterpret_cast<char*>(const_cast<double*>(&p.values[i]));
        }
        writer.add(devices[p.device], p.time, kNames, kTypes, values);
    }
    writer.close();
    return seconds(start);
}

Tablet emptyTablet(const std::string& device) {
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    for (const auto& name : kNames) schemas.emplace_back(name, TSDataType::DOUBLE);
    return Tablet(device, schemas, static_cast<int>(kRowsPerDevice));
}

// Fills one tablet per device and sends each when full; `sent` receives every tablet's
// request size (the raw floor moves the same).
double writeHandBuiltTablets(Session& session, const std::vector<Point>& points,
                             std::vector<size_t>* sent) {
    const std::vector<std::string> devices = deviceNames();
    const auto start = Clock::now();
    std::vector<Tablet> tablets;
    tablets.reserve(kDevices);
    for (const auto& device : devices) tablets.push_back(emptyTablet(device));
    for (const Point& p : points) {
        Tablet& t = tablets[p.device];
        const size_t row = t.rowSize++;
        t.addTimestamp(row, p.time);
        for (size_t i = 0; i < 4; ++i) t.addValue(i, row, p.values[i]);
        if (t.rowSize == t.maxRowNumber) {
            session.insertTablet(t, false);
            if (sent != nullptr) sent->push_back(orvex::bench::requestBytes(t));
            t.reset();
        }
    }
    return seconds(start);
}

double writeRecords(Session& session, const std::vector<Point>& points) {
    const std::vector<std::string> devices = deviceNames();
    const auto start = Clock::now();
    std::vector<char*> values(4);
    for (size_t r = 0; r < kRecordRows; ++r) {
        const Point& p = points[r];
        for (size_t i = 0; i < 4; ++i) {
            values[i] = reinterpret_cast<char*>(const_cast<double*>(&p.values[i]));
        }
        session.insertRecord(devices[p.device], p.time, kNames, kTypes, values);
    }
    return seconds(start);
}

double moveRawFrames(const std::vector<size_t>& sizes) {
    const std::string ack(32, '\0');
    orvex::bench::FrameAckPeer peer(ack);
    int fd = orvex::bench::connectTo(peer.address());
    std::vector<char> answer(ack.size());
    std::vector<std::string> frames;
    for (size_t bytes : sizes) frames.push_back(orvex::bench::rawFrame(bytes));
    const auto start = Clock::now();
    for (const auto& frame : frames) {
        orvex::bench::writeFully(fd, frame.data(), frame.size());
        orvex::bench::readFully(fd, answer.data(), answer.size());
    }
    const double elapsed = seconds(start);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return elapsed;
}

void BM_BatchWriterVsTabletsVsRecords(benchmark::State& state) {
    orvex::cluster::ignoreSigpipe();
    orvex::cluster::ClusterOptions clusterOptions;
    clusterOptions.discardWrites = true;
    clusterOptions.logRequestBodies = false;
    orvex::cluster::TestCluster cluster(clusterOptions);
    AbstractSessionBuilder settings;
    settings.nodeUrls = {cluster.url(0)};
    settings.enableAutoFetch = false;
    Session session(&settings);
    session.open();
    const std::vector<Point> points = randomPoints();

    double writer = 0, tablets = 0, records = 0, raw = 0;
    for (auto _ : state) {
        // The two fast ways take turns, and each keeps its best of kTurns: on a shared
        // machine a single pass mostly measures what else ran meanwhile.
        writer = tablets = 1e9;
        for (int turn = 0; turn < kTurns; ++turn) {
            writer = std::min(writer, writeThroughWriter(session, points));
            tablets = std::min(tablets, writeHandBuiltTablets(session, points, nullptr));
        }
        std::vector<size_t> sizes;
        writeHandBuiltTablets(session, points, &sizes);  // untimed: the raw floor's sizes
        records = writeRecords(session, points) * (static_cast<double>(kRows) / kRecordRows);
        raw = moveRawFrames(sizes);
        state.SetIterationTime(writer);
    }
    session.close();

    const double rows = static_cast<double>(kRows);
    state.counters["writer_rows_s"] = rows / writer;
    state.counters["tablets_rows_s"] = rows / tablets;
    state.counters["records_rows_s"] = rows / records;
    state.counters["raw_rows_s"] = rows / raw;
    state.counters["writer_vs_tablets"] = tablets / writer;
    state.counters["writer_vs_records"] = records / writer;
    state.counters["tablets_vs_raw"] = raw / tablets;
    state.counters["load1"] = orvex::bench::loadAverages().one;
    std::printf(
        "%zu rows, %zu devices, random order; writer and tablets: best of %d turns each. "
        "insertRecord measured on the first %zu rows and scaled to %zu.\nwriter %.0f rows/s, "
        "tablets %.0f rows/s, records %.0f rows/s, raw TCP "
        "%.0f rows/s\nwriter/tablets %.2fx, writer/records %.1fx, tablets/raw %.2fx, load "
        "average %.2f\n",
        kRows, kDevices, kTurns, kRecordRows, kRows, rows / writer, rows / tablets, rows / records,
        rows / raw, tablets / writer, records / writer, raw / tablets,
        orvex::bench::loadAverages().one);
}
BENCHMARK(BM_BatchWriterVsTabletsVsRecords)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
