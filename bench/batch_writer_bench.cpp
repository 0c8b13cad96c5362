// BatchWriter::add against hand-built tablets of the same rows, shape by shape, in one run:
//  - base: 1,000,000 rows of four DOUBLE values over 100 devices, in random order; the
//    writer sends tablets of 10,000 rows, the hand-built side sends each device's tablet of
//    10,000 rows by insertTablet when full. This shape also runs insertRecord (one round
//    trip per row: measured on the first 20,000 rows and scaled to the whole, as the output
//    says) and the raw floor: a plain loopback TCP socket moving frames of the hand-built
//    tablets' request sizes, each answered by a small acknowledgement;
//  - fleet: 100,000 devices of 5 rows each (four DOUBLE values), one row per device per
//    time step; the hand-built side fills a 5-row tablet per device and sends them by
//    insertTablets, 2,000 tablets a call;
//  - wide: 8 devices of 2,500 rows of 250 DOUBLE values; the hand-built side sends each
//    device's tablet of 500 rows (a few MiB) by insertTablet when full;
//  - producers: the base rows added by 4 threads (each its own 25 devices) against the same
//    rows added by one thread, both through one writer.
// The writer is closed at the end of each pass. Each pair takes turns, three each, and keeps
// its best time. The node acknowledges writes without storing them. Prints rows per second,
// the ratios (writer/tablets per shape, 4 producers/1, writer/records and tablets/raw for
// the base) and the one-minute load average.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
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

constexpr size_t kRecordRows = 20000;  // insertRecord's sample of the base, scaled
constexpr int kTurns = 3;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// One shape: its rows (device, time) in the order they are added, and how the hand-built
// side cuts them into tablets and calls. Cell c of a row at time t holds t * 0.5 + c.
struct Shape {
    const char* name;
    size_t devices;
    size_t rowsPerDevice;
    size_t columns;
    bool shuffled;         // random order; else one row per device per time step
    size_t tabletRows;     // hand-built tablets are sent when they hold this many rows
    size_t tabletsPerCall; // 1: insertTablet; more: insertTablets of this many
    std::vector<std::string> deviceNames;
    std::vector<std::string> columnNames;
    std::vector<TSDataType::TSDataType> types;
    struct Row {
        uint32_t device;
        int64_t time;
    };
    std::vector<Row> rows;

    size_t rowCount() const { return rows.size(); }
};

Shape makeShape(const char* name, size_t devices, size_t rowsPerDevice, size_t columns,
                bool shuffled, size_t tabletRows, size_t tabletsPerCall) {
    Shape s{name, devices, rowsPerDevice, columns, shuffled, tabletRows, tabletsPerCall, {}, {}, {},
            {}};
    for (size_t d = 0; d < devices; ++d) {
        s.deviceNames.push_back("root.bench." + std::string(name) + ".d" + std::to_string(d));
    }
    for (size_t c = 0; c < columns; ++c) s.columnNames.push_back("s" + std::to_string(c));
    s.types.assign(columns, TSDataType::DOUBLE);
    s.rows.reserve(devices * rowsPerDevice);
    for (size_t t = 0; t < rowsPerDevice; ++t) {
        for (uint32_t d = 0; d < devices; ++d) s.rows.push_back({d, static_cast<int64_t>(t)});
    }
    if (shuffled) {
        std::mt19937_64 random(42);
        std::shuffle(s.rows.begin(), s.rows.end(), random);
    }
    return s;
}

void fillCells(std::vector<double>& cells, int64_t time) {
    for (size_t c = 0; c < cells.size(); ++c) {
        cells[c] = static_cast<double>(time) * 0.5 + static_cast<double>(c);
    }
}

// Adds the rows of the devices d with d % producers == p, for each p on a thread of its own
// (the calling thread when there is one producer), then closes the writer.
double writeThroughWriter(Session& session, const Shape& shape, size_t producers) {
    BatchWriterOptions options;
    options.maxRowsPerTablet = shape.tabletRows;
    options.maxDelayMs = 0;
    const auto start = Clock::now();
    BatchWriter writer(session, options);
    auto produce = [&](size_t p) {
        std::vector<double> cells(shape.columns);
        std::vector<char*> values(shape.columns);
        for (size_t c = 0; c < shape.columns; ++c) values[c] = reinterpret_cast<char*>(&cells[c]);
        for (const Shape::Row& row : shape.rows) {
            if (row.device % producers != p) continue;
            fillCells(cells, row.time);
            writer.add(shape.deviceNames[row.device], row.time, shape.columnNames, shape.types,
                       values);
        }
    };
    if (producers == 1) {
        produce(0);
    } else {
        std::vector<std::thread> threads;
        for (size_t p = 0; p < producers; ++p) threads.emplace_back(produce, p);
        for (auto& thread : threads) thread.join();
    }
    writer.close();
    return seconds(start);
}

// Fills one tablet per device and sends full ones, by insertTablet or in insertTablets calls
// of tabletsPerCall tablets; `sent` receives every tablet's request size (the raw floor
// moves the same).
double writeHandBuiltTablets(Session& session, const Shape& shape, std::vector<size_t>* sent) {
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas;
    for (size_t c = 0; c < shape.columns; ++c) schemas.emplace_back(shape.columnNames[c], shape.types[c]);
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Tablet>> tablets(shape.devices);
    std::unordered_map<std::string, Tablet*> call;
    std::vector<uint32_t> inCall;
    auto sendCall = [&] {
        if (call.empty()) return;
        session.insertTablets(call, !shape.shuffled);
        for (uint32_t d : inCall) tablets[d]->reset();
        call.clear();
        inCall.clear();
    };
    std::vector<double> cells(shape.columns);
    for (const Shape::Row& row : shape.rows) {
        auto& tablet = tablets[row.device];
        if (!tablet) {
            tablet.reset(new Tablet(shape.deviceNames[row.device], schemas,
                                    static_cast<int>(shape.tabletRows)));
        }
        Tablet& t = *tablet;
        const size_t r = t.rowSize++;
        t.addTimestamp(r, row.time);
        fillCells(cells, row.time);
        for (size_t c = 0; c < shape.columns; ++c) t.addValue(c, r, cells[c]);
        if (t.rowSize < t.maxRowNumber) continue;
        if (shape.tabletsPerCall == 1) {
            session.insertTablet(t, !shape.shuffled);
            if (sent != nullptr) sent->push_back(orvex::bench::requestBytes(t));
            t.reset();
            continue;
        }
        call.emplace(t.deviceId, &t);
        inCall.push_back(row.device);
        if (call.size() == shape.tabletsPerCall) sendCall();
    }
    sendCall();
    for (auto& tablet : tablets) {
        if (!tablet || tablet->rowSize == 0) continue;
        session.insertTablet(*tablet, !shape.shuffled);
    }
    // Freed inside the time, as the writer frees its own.
    tablets.clear();
    call.clear();
    return seconds(start);
}

double writeRecords(Session& session, const Shape& shape) {
    const auto start = Clock::now();
    std::vector<double> cells(shape.columns);
    std::vector<char*> values(shape.columns);
    for (size_t c = 0; c < shape.columns; ++c) values[c] = reinterpret_cast<char*>(&cells[c]);
    for (size_t r = 0; r < kRecordRows; ++r) {
        const Shape::Row& row = shape.rows[r];
        fillCells(cells, row.time);
        session.insertRecord(shape.deviceNames[row.device], row.time, shape.columnNames,
                             shape.types, values);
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

// The best of kTurns of each of two ways, taking turns: on a shared machine a single pass
// mostly measures what else ran meanwhile.
std::pair<double, double> bestOfTurns(const std::function<double()>& a,
                                      const std::function<double()>& b) {
    double bestA = 1e9, bestB = 1e9;
    for (int turn = 0; turn < kTurns; ++turn) {
        bestA = std::min(bestA, a());
        bestB = std::min(bestB, b());
    }
    return {bestA, bestB};
}

void BM_BatchWriterShapes(benchmark::State& state) {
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

    const Shape base = makeShape("base", 100, 10000, 4, true, 10000, 1);
    const Shape fleet = makeShape("fleet", 100000, 5, 4, false, 5, 2000);
    const Shape wide = makeShape("wide", 8, 2500, 250, false, 500, 1);

    for (auto _ : state) {
        struct Result {
            const char* what;
            size_t rows;
            double writer;
            double tablets;
        };
        std::vector<Result> results;
        for (const Shape* shape : {&base, &fleet, &wide}) {
            auto best = bestOfTurns([&] { return writeThroughWriter(session, *shape, 1); },
                                    [&] { return writeHandBuiltTablets(session, *shape, nullptr); });
            results.push_back({shape->name, shape->rowCount(), best.first, best.second});
        }
        auto producers = bestOfTurns([&] { return writeThroughWriter(session, base, 4); },
                                     [&] { return writeThroughWriter(session, base, 1); });

        std::vector<size_t> sizes;
        writeHandBuiltTablets(session, base, &sizes);  // untimed: the raw floor's sizes
        const double records =
            writeRecords(session, base) * (static_cast<double>(base.rowCount()) / kRecordRows);
        const double raw = moveRawFrames(sizes);
        state.SetIterationTime(results[0].writer);

        const double load = orvex::bench::loadAverages().one;
        std::printf("shape      rows       writer rows/s  tablets rows/s  writer/tablets\n");
        for (const Result& r : results) {
            std::printf("%-10s %-10zu %14.0f  %14.0f  %13.2fx\n", r.what, r.rows,
                        r.rows / r.writer, r.rows / r.tablets, r.tablets / r.writer);
            state.counters[std::string(r.what) + "_writer_vs_tablets"] = r.tablets / r.writer;
        }
        const double rows = static_cast<double>(base.rowCount());
        std::printf(
            "producers: 4 threads %.0f rows/s, 1 thread %.0f rows/s: 4/1 %.2fx; 4 threads against "
            "hand-built tablets %.2fx\n",
            rows / producers.first, rows / producers.second, producers.second / producers.first,
            results[0].tablets / producers.first);
        std::printf(
            "base: insertRecord measured on the first %zu rows and scaled: records %.0f rows/s, "
            "raw TCP %.0f rows/s; writer/records %.1fx, tablets/raw %.2fx\nload average %.2f\n",
            kRecordRows, rows / records, rows / raw, records / results[0].writer,
            raw / results[0].tablets, load);
        state.counters["producers_4_vs_1"] = producers.second / producers.first;
        state.counters["writer_vs_records"] = records / results[0].writer;
        state.counters["tablets_vs_raw"] = raw / results[0].tablets;
        state.counters["load1"] = load;
    }
    session.close();
}
BENCHMARK(BM_BatchWriterShapes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
