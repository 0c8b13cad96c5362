// BatchWriter::add against hand-built tablets of the same rows, shape by shape, in one run:
//  - base: 1,000,000 rows of four DOUBLE values over 100 devices, in random order; the
//    writer and the hand-built side both send a device's rows in tablets of 2,000, so each
//    device fills five while rows are still being added. This shape also runs insertRecord
//    (one round trip per row: measured on the first 20,000 rows and scaled to the whole, as
//    the output says) and the raw floor: a plain loopback TCP socket moving frames of the
//    hand-built tablets' request sizes, each answered by a small acknowledgement;
//  - fleet: 50,000 devices of 10 rows each (four DOUBLE values), one row per device per
//    time step; tablets of 5 rows, so every device is sent twice; the hand-built side sends
//    them by insertTablets, 2,000 tablets a call;
//  - wide: 8 devices of 2,500 rows of 250 DOUBLE values; the hand-built side sends each
//    device's tablet of 500 rows (a few MiB) by insertTablet when full;
//  - producers: the base rows added by 4 threads (each its own 25 devices) against the same
//    rows added by one thread, both through one writer, with the CPU the producing threads
//    spend per row, and the whole process's (the node's threads included);
//  - sparse: 1,000 devices x 300 rows, each row 3 random of 300 INT64 columns, through the
//    writer with its default options: rows per second and CPU per row against a node that
//    discards them (best of three), then once more to a node that stores them and keeps a
//    copy of each request, for the bytes of times and values (bitmaps included) per row and
//    the calls;
//  - peak RSS: a writer bounded to 8 MiB and 64 MiB, fed narrow, wide, sparse, one-row-device,
//    4 MB-text and mixed rows by 1 and by 4 producers for 10 s while the node (in a process
//    of its own) holds every write unanswered (sends time out, their failures are raised to
//    the producers), then closed: the growth of the process's resident peak against 1.25 x
//    the bound + 4 MB, the largest bufferedBytes() read, and the time close() took against
//    closeTimeoutMs + 200 ms. The same against a node refusing every write at once, for
//    ORVEX_BENCH_REFUSING_S seconds a run (60 for the full case; skipped when unset), and for
//    the narrow rows against a node holding their series with another type, which refuses
//    each tablet of every write, both with an error callback set, as users do: also how
//    often it ran before close(), and how long after the first failure (the first one raised
//    to a producer, which sees a failure as soon as its call ends) it first ran.
// The writer is closed at the end of each pass. Each pair takes turns, three each, and keeps
// its best time. The node acknowledges writes without storing them (but for the sparse
// shape's counting pass), in a child process on the cores this one may not use when it is
// pinned to some: give the writer's threads (producers, sender, calls) a core each. Prints
// rows per second, the ratios (writer/tablets per shape, 4 producers/1, writer/records and
// tablets/raw for the base), the cores the process may use (run it under taskset to give it
// a fixed set) and the one-minute load average.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BatchWriter.h"
#include "BenchTablet.h"
#include "ForkedNode.h"
#include "LoadAverage.h"
#include "PeakRss.h"
#include "RawSocket.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "ThreadCpu.h"
#include "client_types.h"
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

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Runs produce(p) for each p < producers, each on a thread of its own (the calling thread
// when there is one), and returns when all have ended.
void runProducers(size_t producers, const std::function<void(size_t)>& produce) {
    if (producers == 1) {
        produce(0);
        return;
    }
    std::vector<std::thread> threads;
    for (size_t p = 0; p < producers; ++p) threads.emplace_back(produce, p);
    for (auto& thread : threads) thread.join();
}

// CPU seconds of one pass: of the producing threads, and of the whole process.
struct PassCpu {
    double producers = 0;
    double process = 0;
};

// Adds the rows of the devices d with d % producers == p, for each p on a thread of its own
// (the calling thread when there is one producer), then closes the writer.
double writeThroughWriter(Session& session, const Shape& shape, size_t producers,
                          PassCpu* cpu = nullptr) {
    BatchWriterOptions options;
    options.maxRowsPerTablet = shape.tabletRows;
    options.maxDelayMs = 0;
    // Each producer's rows, picked before the clock starts: the CPU per row is the writer's,
    // not that of skipping the other producers' rows.
    std::vector<std::vector<const Shape::Row*>> rowsOf(producers);
    for (const Shape::Row& row : shape.rows) rowsOf[row.device % producers].push_back(&row);
    const double processFrom = processCpuSeconds();
    const auto start = Clock::now();
    BatchWriter writer(session, options);
    std::vector<double> spent(producers, 0);
    auto produce = [&](size_t p) {
        const double from = orvex::bench::threadCpuSeconds();
        std::vector<double> cells(shape.columns);
        std::vector<char*> values(shape.columns);
        for (size_t c = 0; c < shape.columns; ++c) values[c] = reinterpret_cast<char*>(&cells[c]);
        for (const Shape::Row* row : rowsOf[p]) {
            fillCells(cells, row->time);
            writer.add(shape.deviceNames[row->device], row->time, shape.columnNames, shape.types,
                       values);
        }
        spent[p] = orvex::bench::threadCpuSeconds() - from;
    };
    runProducers(producers, produce);
    writer.close();
    const double elapsed = seconds(start);
    if (cpu != nullptr) {
        cpu->producers = 0;
        for (double s : spent) cpu->producers += s;
        cpu->process = processCpuSeconds() - processFrom;
    }
    return elapsed;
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

// A test node and a session open on it. A discarding node (it acknowledges writes without
// storing or keeping them) runs in a child process, on cores of its own when this process is
// pinned to some (ForkedNode), so that the writer's threads are measured alone on theirs; a
// keeping one, whose requests a pass reads back, runs in this process. Made before this
// process starts threads of its own for the pass.
struct BenchNode {
    explicit BenchNode(bool discard)
        : forked(discard ? std::make_unique<orvex::bench::ForkedNode>(
                               optionsFor(true), [](orvex::cluster::TestCluster&) {})
                         : nullptr),
          cluster(discard ? nullptr
                          : std::make_unique<orvex::cluster::TestCluster>(optionsFor(false))),
          settings(settingsFor(forked ? forked->url() : cluster->url(0))),
          session(&settings) {
        session.open();
    }
    ~BenchNode() {
        try {
            session.close();
        } catch (const std::exception&) {
        }
    }
    static orvex::cluster::ClusterOptions optionsFor(bool discard) {
        orvex::cluster::ignoreSigpipe();
        orvex::cluster::ClusterOptions options;
        options.discardWrites = discard;
        options.logRequestBodies = !discard;
        return options;
    }
    static AbstractSessionBuilder settingsFor(const std::string& url) {
        AbstractSessionBuilder settings;
        settings.nodeUrls = {url};
        settings.enableAutoFetch = false;
        return settings;
    }

    std::unique_ptr<orvex::bench::ForkedNode> forked;
    std::unique_ptr<orvex::cluster::TestCluster> cluster;
    AbstractSessionBuilder settings;
    Session session;
};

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
    BenchNode node(true);
    Session& session = node.session;

    const Shape base = makeShape("base", 100, 10000, 4, true, 2000, 1);
    const Shape fleet = makeShape("fleet", 50000, 10, 4, false, 5, 2000);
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
        // Each side's CPU is that of its best pass.
        PassCpu fourCpu, oneCpu, cpu;
        double four = 1e9, one = 1e9;
        for (int turn = 0; turn < kTurns; ++turn) {
            const double a = writeThroughWriter(session, base, 4, &cpu);
            if (a < four) four = a, fourCpu = cpu;
            const double b = writeThroughWriter(session, base, 1, &cpu);
            if (b < one) one = b, oneCpu = cpu;
        }
        const std::pair<double, double> producers{four, one};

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
        const double perRow = 1e6 / static_cast<double>(base.rowCount());
        std::printf(
            "producers CPU per row: 4 threads %.3f us (process %.3f us), 1 thread %.3f us "
            "(process %.3f us): 4/1 %.2fx (process %.2fx); cores %d\n",
            fourCpu.producers * perRow, fourCpu.process * perRow, oneCpu.producers * perRow,
            oneCpu.process * perRow, fourCpu.producers / oneCpu.producers,
            fourCpu.process / oneCpu.process, orvex::bench::usableCores());
        std::printf(
            "base: insertRecord measured on the first %zu rows and scaled: records %.0f rows/s, "
            "raw TCP %.0f rows/s; writer/records %.1fx, tablets/raw %.2fx\nload average %.2f\n",
            kRecordRows, rows / records, rows / raw, records / results[0].writer,
            raw / results[0].tablets, load);
        state.counters["producers_4_vs_1"] = producers.second / producers.first;
        state.counters["producer_cpu_4_vs_1"] = fourCpu.producers / oneCpu.producers;
        state.counters["writer_vs_records"] = records / results[0].writer;
        state.counters["tablets_vs_raw"] = raw / results[0].tablets;
        state.counters["load1"] = load;
    }
}
BENCHMARK(BM_BatchWriterShapes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---- sparse rows ----

void BM_BatchWriterSparseRows(benchmark::State& state) {
    BenchNode discarding(true);
    BenchNode kept(false);  // keeps a copy of each request, to count its bytes

    constexpr size_t kDevices = 1000, kRows = 300, kColumns = 300, kCarried = 3;
    std::vector<std::string> devices, columns;
    for (size_t d = 0; d < kDevices; ++d) devices.push_back("root.bench.sparse.d" + std::to_string(d));
    for (size_t c = 0; c < kColumns; ++c) columns.push_back("s" + std::to_string(c));
    // Row i of the stream: its device and its 3 columns.
    std::mt19937_64 random(7);
    std::vector<uint32_t> picks(kDevices * kRows * kCarried);
    for (size_t i = 0; i < kDevices * kRows; ++i) {
        for (size_t j = 0; j < kCarried; ++j) {
            uint32_t c;
            bool repeated;
            do {
                c = static_cast<uint32_t>(random() % kColumns);
                repeated = false;
                for (size_t k = 0; k < j; ++k) repeated = repeated || picks[i * kCarried + k] == c;
            } while (repeated);
            picks[i * kCarried + j] = c;
        }
    }
    // Adds the stream through a writer with its default options and closes it; returns the
    // seconds it took and, in `cpu`, the process's CPU seconds.
    auto writeSparse = [&](Session& session, double& cpu) {
        const auto start = Clock::now();
        const double cpuFrom = processCpuSeconds();
        BatchWriter writer(session);
        std::vector<std::string> names(kCarried);
        const std::vector<TSDataType::TSDataType> types(kCarried, TSDataType::INT64);
        std::vector<int64_t> cells(kCarried);
        std::vector<char*> values(kCarried);
        for (size_t j = 0; j < kCarried; ++j) values[j] = reinterpret_cast<char*>(&cells[j]);
        for (size_t t = 0; t < kRows; ++t) {
            for (size_t d = 0; d < kDevices; ++d) {
                const size_t i = t * kDevices + d;
                for (size_t j = 0; j < kCarried; ++j) {
                    names[j] = columns[picks[i * kCarried + j]];
                    cells[j] = static_cast<int64_t>(i + j);
                }
                writer.add(devices[d], static_cast<int64_t>(t), names, types, values);
            }
        }
        writer.close();
        cpu = processCpuSeconds() - cpuFrom;
        return seconds(start);
    };
    for (auto _ : state) {
        double cpu = 0, storingCpu = 0;
        double elapsed = 1e9;
        for (int turn = 0; turn < kTurns; ++turn) {
            double spent = 0;
            const double pass = writeSparse(discarding.session, spent);
            if (pass < elapsed) elapsed = pass, cpu = spent;
        }
        kept.cluster->clearRequests();
        const double storing = writeSparse(kept.session, storingCpu);
        state.SetIterationTime(elapsed);
        size_t bytes = 0, tablets = 0, rows = 0, calls = 0;
        for (const auto& record : kept.cluster->requests()) {
            if (const auto* many = record.as<TSInsertTabletsReq>()) {
                ++calls;
                for (const auto& v : many->valuesList) bytes += v.size();
                for (const auto& t : many->timestampsList) bytes += t.size();
                for (int32_t n : many->sizeList) rows += static_cast<size_t>(n);
                tablets += many->sizeList.size();
            } else if (const auto* one = record.as<TSInsertTabletReq>()) {
                ++calls;
                bytes += one->values.size() + one->timestamps.size();
                rows += static_cast<size_t>(one->size);
                ++tablets;
            }
        }
        const double total = static_cast<double>(kDevices * kRows);
        std::printf(
            "sparse: %zu rows (3 of 300 INT64 columns, 32 bytes of time and values each): %.0f "
            "rows/s, process CPU %.2f us per row (node discarding; best of %d); against a node "
            "that stores them %.0f rows/s; %.1f bytes of times and values (bitmaps included) per "
            "row; %zu calls, %zu tablets, %zu tablet rows\nload average %.2f, cores %d\n",
            kDevices * kRows, total / elapsed, cpu * 1e6 / total, kTurns, total / storing,
            static_cast<double>(bytes) / total, calls, tablets, rows,
            orvex::bench::loadAverages().one, orvex::bench::usableCores());
        state.counters["sparse_bytes_per_row"] = static_cast<double>(bytes) / total;
        state.counters["sparse_calls"] = static_cast<double>(calls);
    }
}
BENCHMARK(BM_BatchWriterSparseRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// ---- peak RSS against a frozen node ----

// One row of a memory shape: its device and cells, kept alive while the writer copies them.
struct MemoryRow {
    std::string device;
    std::vector<std::string> names;
    std::vector<TSDataType::TSDataType> types;
    std::vector<int64_t> cells;  // DOUBLE or INT64 bits
    std::string text;
    std::vector<char*> values;

    void clear() {
        names.clear();
        types.clear();
        values.clear();
    }
    void numbers(size_t columns, TSDataType::TSDataType type, size_t first, size_t step,
                 size_t of, int64_t t) {
        cells.assign(columns, t);
        for (size_t c = 0; c < columns; ++c) {
            names.push_back("s" + std::to_string((first + c * step) % of));
            types.push_back(type);
            values.push_back(reinterpret_cast<char*>(&cells[c]));
        }
    }
};

struct MemoryShape {
    const char* name;
    std::function<void(int64_t t, MemoryRow& row)> make;
};

// The narrow shape's devices, as its rows name them.
constexpr int kNarrowDevices = 1000;
std::string narrowDevice(int64_t t) {
    return "root.bench.rss.n" + std::to_string(t % kNarrowDevices);
}

std::vector<MemoryShape> memoryShapes() {
    std::vector<MemoryShape> shapes = {
        {"narrow (4 DOUBLE, 1,000 devices)",
         [](int64_t t, MemoryRow& row) {
             row.device = narrowDevice(t);
             row.numbers(4, TSDataType::DOUBLE, 0, 1, 4, t);
         }},
        {"wide (250 DOUBLE, 1,000 devices)",
         [](int64_t t, MemoryRow& row) {
             row.device = "root.bench.rss.w" + std::to_string(t % 1000);
             row.numbers(250, TSDataType::DOUBLE, 0, 1, 250, t);
         }},
        {"sparse (3 of 300 INT64, 100 devices)",
         [](int64_t t, MemoryRow& row) {
             row.device = "root.bench.rss.s" + std::to_string(t % 100);
             row.numbers(3, TSDataType::INT64, static_cast<size_t>(t * 7), 101, 300, t);
         }},
        {"one-row devices (4 DOUBLE)",
         [](int64_t t, MemoryRow& row) {
             row.device = "root.bench.rss.o" + std::to_string(t);
             row.numbers(4, TSDataType::DOUBLE, 0, 1, 4, t);
         }},
        {"4 MB texts (3 devices)",
         [](int64_t t, MemoryRow& row) {
             row.device = "root.bench.rss.t" + std::to_string(t % 3);
             row.text.assign(4000000, static_cast<char>('a' + t % 26));
             row.names = {"text"};
             row.types = {TSDataType::TEXT};
             row.values = {&row.text[0]};
         }},
    };
    // Every shape in turn, the texts one row in a thousand.
    auto parts = shapes;
    shapes.push_back({"mixed", [parts](int64_t t, MemoryRow& row) {
                          const size_t pick = t % 1000 == 999 ? 4 : static_cast<size_t>(t % 4);
                          parts[pick].make(t, row);
                      }});
    return shapes;
}

constexpr int64_t kCloseTimeoutMs = 2000;

// How the node in the child process treats writes for the whole pass.
enum class Outage {
    Frozen,    // holds every write without an answer (10 s, past closeTimeoutMs)
    Refusing,  // answers every write at once with a refusal (status 500)
    // holds the narrow shape's series with another type (TEXT), so that it refuses each
    // tablet of every write, one status per tablet, as a node does for a mistyped series
    Mistyped,
};

// A test node in a child process, so that the parent's resident peak is the writer's (and
// its session's) alone: a node in the same process would add its own copies of the requests
// it holds. Made before the parent starts any thread of its own for the pass.
orvex::bench::ForkedNode outageNode(Outage outage) {
    orvex::cluster::ClusterOptions options;
    options.discardWrites = true;
    // A log of every request's body would grow by the gigabyte in a 60 s run of texts, until
    // the system kills the node mid-run.
    options.logRequestBodies = false;
    const orvex::cluster::Scripted action =
        outage == Outage::Frozen ? orvex::cluster::Scripted::delay(10000)
                                 : orvex::cluster::Scripted::withStatus(500, "the node refuses writes");
    auto topUp = [action](orvex::cluster::TestCluster& cluster) {
        for (int i = 0; i < 4000; ++i) cluster.script(0, "insertTablets", action);
    };
    // A refused call takes a round trip: a few thousand a second at most.
    if (outage == Outage::Refusing) return orvex::bench::ForkedNode(options, topUp, topUp);
    if (outage == Outage::Mistyped) {
        options.discardWrites = false;  // the store checks each value's type, and keeps none
        return orvex::bench::ForkedNode(options, [](orvex::cluster::TestCluster& cluster) {
            for (int d = 0; d < kNarrowDevices; ++d) {
                for (int c = 0; c < 4; ++c) {
                    cluster.store().createTimeseries(narrowDevice(d) + ".s" + std::to_string(c),
                                                     {});  // TEXT
                }
            }
        });
    }
    return orvex::bench::ForkedNode(options, topUp);
}

// What one outage pass measured.
struct OutageResult {
    double growth = 0;     // of the resident peak, bytes
    double closing = 0;    // seconds close() took
    size_t mostCounted = 0;  // the largest bufferedBytes() a producer read
    // The most the heap had in use at once (its own mapped blocks included; not the blocks
    // of large rows, which the writer maps itself), bytes: for rows of the heap alone, what
    // the resident peak holds beyond it is the allocator's, kept free.
    double heapInUse = 0;
    // With an error callback: the times it ran before close(), and the seconds from the
    // first failure to its first run (negative: it never ran before close()).
    size_t callbacks = 0;
    double firstCallback = -1;
};

// Samples the heap every 2 ms until stopped, for the most it had in use: whether the resident
// peak is what the program holds or what the allocator keeps.
class HeapAtPeak {
public:
    HeapAtPeak() : thread_([this] { run(); }) {}
    ~HeapAtPeak() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double inUse() const { return inUse_; }

private:
    void run() {
        while (!stop_) {
            const struct mallinfo2 info = mallinfo2();
            inUse_ = std::max(inUse_, static_cast<double>(info.uordblks + info.hblkhd));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<bool> stop_{false};
    double inUse_ = 0;
    std::thread thread_;
};

// Adds rows of `shape` for `runSeconds` from `producers` threads to a writer bounded to
// `bound` bytes, on a session to a node that does not store them (`outage`): each send times
// out after closeTimeoutMs, or is refused at once, and its failure is raised to a producer,
// which drops it, and, with `callback`, to an error callback that only counts it. Then closes
// the writer. Returns the growth of the resident peak over what was resident before the
// session was opened, and the seconds close() took.
OutageResult peakGrowth(size_t bound, const MemoryShape& shape, size_t producers, int runSeconds,
                        Outage outage, bool callback) {
    orvex::bench::ForkedNode node = outageNode(outage);
    // The callers' rows, their room taken and written before the peak restarts (pages only
    // reserved would become resident at the first text, and count as the writer's): what
    // grows is the writer's.
    std::vector<MemoryRow> rows(producers);
    for (MemoryRow& row : rows) row.text.assign(4000000, ' ');
    OutageResult result;
    const double before = orvex::bench::restartPeakRss();
    const struct mallinfo2 start = mallinfo2();
    HeapAtPeak sampler;
    {
        AbstractSessionBuilder settings;
        settings.nodeUrls = {node.url()};
        settings.enableAutoFetch = false;
        Session session(&settings);
        session.open();
        BatchWriterOptions options;
        options.maxBufferedBytes = bound;
        options.maxWaitMs = 100;
        options.maxRowsPerTablet = 1000;
        options.closeTimeoutMs = kCloseTimeoutMs;
        BatchWriter writer(session, options);
        // Steady-clock ticks of the first failure raised and of the first callback; 0: none.
        std::atomic<int64_t> firstRaised{0}, firstCalledBack{0};
        std::atomic<size_t> callbacks{0};
        std::atomic<bool> producing{true};
        auto first = [](std::atomic<int64_t>& at) {
            int64_t none = 0;
            at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        };
        if (callback) {
            writer.setErrorCallback([&](const BatchWriteFailure&) {
                if (!producing) return;
                ++callbacks;
                first(firstCalledBack);
            });
        }
        const Clock::time_point until = Clock::now() + std::chrono::seconds(runSeconds);
        std::vector<size_t> most(producers, 0);
        auto produce = [&](size_t p) {
            MemoryRow& row = rows[p];
            // Producer p adds the times p, p + producers, ...: one-row devices stay apart.
            for (int64_t t = static_cast<int64_t>(p); Clock::now() < until;
                 t += static_cast<int64_t>(producers)) {
                row.clear();
                shape.make(t, row);
                try {
                    writer.add(row.device, t, row.names, row.types, row.values);
                } catch (const BatchWriteException&) {
                    first(firstRaised);
                } catch (const OrvexException&) {
                    // no room: the buffer is full and the node holds it
                }
                if (t % 64 < static_cast<int64_t>(producers)) {
                    most[p] = std::max(most[p], writer.bufferedBytes());
                }
            }
        };
        runProducers(producers, produce);
        producing = false;
        for (size_t m : most) result.mostCounted = std::max(result.mostCounted, m);
        result.callbacks = callbacks;
        const int64_t failedAt =
            std::min(firstRaised.load() != 0 ? firstRaised.load() : INT64_MAX,
                     firstCalledBack.load() != 0 ? firstCalledBack.load() : INT64_MAX);
        if (firstCalledBack.load() != 0) {
            result.firstCallback =
                std::chrono::duration<double>(Clock::duration(firstCalledBack.load() - failedAt))
                    .count();
        }
        // Until close() returns or raises: freeing what the exception holds is the caller's.
        const Clock::time_point start = Clock::now();
        try {
            writer.close();
            result.closing = seconds(start);
        } catch (const OrvexException&) {
            result.closing = seconds(start);
        }
    }
    result.growth = orvex::bench::peakRss() - before;
    sampler.stop();
    result.heapInUse = sampler.inUse() - static_cast<double>(start.uordblks + start.hblkhd);
    return result;
}

// Every shape at 8 and 64 MiB, from 1 and from 4 producers, against the node `outage` for
// `runSeconds`: prints the growth against the bound and the aim, bufferedBytes() at its
// largest, and close()'s time against closeTimeoutMs + 200 ms.
void outagePasses(benchmark::State& state, Outage outage, int runSeconds) {
    const char* what = outage == Outage::Frozen     ? "frozen"
                       : outage == Outage::Refusing ? "refusing"
                                                    : "mistyped";
    std::printf(
        "peak RSS against a node %s for a %d s run, in a process of its own (growth of "
        "the resident peak; closeTimeoutMs %lld):\n",
        outage == Outage::Frozen     ? "holding every write unanswered (frozen)"
        : outage == Outage::Refusing ? "refusing every write"
                                     : "refusing each tablet of every write (mistyped "
                                       "series, narrow rows only)",
        runSeconds, static_cast<long long>(kCloseTimeoutMs));
    size_t over = 0, slowCloses = 0;
    // ORVEX_BENCH_SHAPE: only the shapes whose name starts with it; ORVEX_BENCH_MIB and
    // ORVEX_BENCH_PRODUCERS: only that bound, or that many producers.
    const char* only = std::getenv("ORVEX_BENCH_SHAPE");
    const char* onlyMib = std::getenv("ORVEX_BENCH_MIB");
    const char* onlyProducers = std::getenv("ORVEX_BENCH_PRODUCERS");
    for (size_t mib : {8, 64}) {
        if (onlyMib != nullptr && std::strtoul(onlyMib, nullptr, 10) != mib) continue;
        for (size_t producers : {1, 4}) {
            if (onlyProducers != nullptr &&
                std::strtoul(onlyProducers, nullptr, 10) != producers) {
                continue;
            }
            for (const MemoryShape& shape : memoryShapes()) {
                if (only != nullptr && std::string(shape.name).rfind(only, 0) != 0) continue;
                if (outage == Outage::Mistyped && std::string(shape.name).rfind("narrow", 0) != 0) {
                    continue;
                }
                const size_t bound = mib * 1024 * 1024;
                const bool callback = outage != Outage::Frozen;
                const OutageResult r =
                    peakGrowth(bound, shape, producers, runSeconds, outage, callback);
                const double aim = 1.25 * static_cast<double>(bound) + 4e6;
                const bool slow = r.closing > (kCloseTimeoutMs + 200) / 1000.0;
                over += r.growth > aim;
                slowCloses += slow;
                std::printf(
                    "  %2zu MiB, %zu producer%s, %-36s: %6.1f MiB, %.2fx the bound (aim 1.25x + "
                    "4 MB: %s); bufferedBytes() at most %.2fx; close() %.2f s%s; heap in "
                    "use at most %.1f MiB more\n",
                    mib, producers, producers == 1 ? " " : "s", shape.name, r.growth / 1048576.0,
                    r.growth / static_cast<double>(bound), r.growth <= aim ? "within" : "OVER",
                    static_cast<double>(r.mostCounted) / static_cast<double>(bound), r.closing,
                    slow ? " (SLOW)" : "", r.heapInUse / 1048576.0);
                if (callback && r.firstCallback < 0) {
                    std::printf("     error callback: never ran before close()\n");
                } else if (callback) {
                    std::printf(
                        "     error callback: %zu times before close(), first %.3f s "
                        "after the first failure\n",
                        r.callbacks, r.firstCallback);
                }
                state.counters[std::string(what) + "_" + std::to_string(mib) + "MiB_p" +
                               std::to_string(producers) + "_" +
                               std::string(shape.name).substr(0, 4) + "_vs_bound"] =
                    r.growth / static_cast<double>(bound);
            }
        }
    }
    std::printf("%zu runs over the aim, %zu closes past closeTimeoutMs + 200 ms; load average "
                "%.2f, cores %d\n",
                over, slowCloses, orvex::bench::loadAverages().one, orvex::bench::usableCores());
}

void BM_BatchWriterPeakRss(benchmark::State& state) {
    for (auto _ : state) {
        outagePasses(state, Outage::Frozen, 10);
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_BatchWriterPeakRss)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same against a node refusing every write, then against one refusing each tablet of the
// narrow shape (a mistyped series), for ORVEX_BENCH_REFUSING_S seconds a run (60 for the full
// case); skipped when it is not set, as it takes 28 runs of that long.
void BM_BatchWriterRefusingNode(benchmark::State& state) {
    const char* set = std::getenv("ORVEX_BENCH_REFUSING_S");
    const int runSeconds = set != nullptr ? std::atoi(set) : 0;
    for (auto _ : state) {
        if (runSeconds <= 0) {
            std::printf("refusing node: skipped (set ORVEX_BENCH_REFUSING_S=60 to run it)\n");
        } else {
            outagePasses(state, Outage::Refusing, runSeconds);
            outagePasses(state, Outage::Mistyped, runSeconds);
        }
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_BatchWriterRefusingNode)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
