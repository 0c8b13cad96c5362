// BatchWriter with the shapes real ingestion brings: wide rows, long texts, fleets of
// one-row devices, sparse devices. Every row is stored once, in requests within the frame
// limit; a byte bound holds; a partly refused request loses only the refused tablets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "batch/BatchTestSupport.h"
#include "client_types.h"
#include "rpc/ThriftFactory.h"
#include "session/SessionTestSupport.h"
#include "support/WireBytes.h"
#include "support/WireDecoding.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::noDelay;
using orvex::test::storedRows;

namespace {

constexpr size_t kFrameLimit = static_cast<size_t>(orvex::MAX_FRAME_SIZE);
// A call aims at a few MiB; this is the bound a multi-row call is held to here.
constexpr size_t kFewMiB = 5 * 1024 * 1024;

std::string textOf(size_t bytes, size_t seed) {
    std::string text(bytes, 'a');
    for (size_t i = 0; i < bytes; i += 97) text[i] = static_cast<char>('a' + (seed + i) % 26);
    return text;
}

// What add() raises for a row of the one text cell `text`, or "" when it takes the row.
std::string refusalOf(BatchWriter& writer, const std::string& device, std::string& text) {
    try {
        writer.add(device, 1, {"s"}, {TSDataType::TEXT}, {&text[0]});
    } catch (const OrvexException& e) {
        return e.what();
    }
    return "";
}

// What the tablet requests of a test carried.
struct Sent {
    size_t rows = 0;
    size_t cells = 0;       // rows times columns, over every tablet
    size_t total = 0;       // bytes of every request
    size_t largest = 0;     // bytes of the largest request
    size_t multiRowLargest = 0;  // ... among requests of more than one row
    std::unordered_set<std::string> timesOf;  // "device@time", to find a row sent twice
    size_t repeats = 0;
};

Sent sentTablets(TestCluster& cluster) {
    Sent sent;
    for (const auto& record : cluster.requests("insertTablets")) {
        const auto& request = *record.as<TSInsertTabletsReq>();
        const size_t bytes = orvex::wiretest::writeBytes(request).size();
        sent.largest = std::max(sent.largest, bytes);
        sent.total += bytes;
        size_t rows = 0;
        for (size_t k = 0; k < request.prefixPaths.size(); ++k) {
            const size_t n = static_cast<size_t>(request.sizeList[k]);
            rows += n;
            sent.cells += n * request.measurementsList[k].size();
            for (int64_t t : decodeTabletTimes(request.timestampsList[k], request.sizeList[k])) {
                if (!sent.timesOf.insert(request.prefixPaths[k] + "@" + std::to_string(t)).second) {
                    ++sent.repeats;
                }
            }
        }
        if (rows > 1) sent.multiRowLargest = std::max(sent.multiRowLargest, bytes);
        sent.rows += rows;
    }
    return sent;
}

class BatchWriterShapesTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterShapesTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
};

// Each shape is written through one writer and flushed: every row arrives once, stored,
// every request within the frame limit and, when it holds more than one row, within a few
// MiB. Sizes: the fleet is 100,000 one-row devices with 130-character paths (not 200,000 of
// 45, to stay quick under the sanitizers): its per-tablet paths and headers alone still pass
// the frame limit, which the test checks. The rest are as the rows that used to be lost.
TEST_F(BatchWriterShapesTest, EveryShapeIsStoredOnceInRequestsWithinTheFrameLimit) {
    struct Shape {
        const char* what;
        size_t rows;
        std::function<void(BatchWriter&)> write;
        std::function<size_t()> stored;
        size_t maxCells;  // of the tablets sent, rows times columns
        bool passesFrame;  // all the rows together pass the frame limit
    };
    const std::string fleet =
        "root.shape.fleet.region_north_east.building_0042.floor_07.room_113.rack_22.shelf_4."
        "sensor_group_alpha.temperature_humidity_pressure.d";
    constexpr size_t kFleet = 100000;
    const std::vector<Shape> shapes = {
        {"10,000 rows of 250 DOUBLE columns", 10000,
         [](BatchWriter& w) {
             std::vector<std::string> names;
             for (int c = 0; c < 250; ++c) names.push_back("c" + std::to_string(c));
             const std::vector<TSDataType::TSDataType> types(250, TSDataType::DOUBLE);
             std::vector<double> cells(250);
             std::vector<char*> values(250);
             for (int64_t t = 0; t < 10000; ++t) {
                 for (size_t c = 0; c < 250; ++c) {
                     cells[c] = static_cast<double>(t) + static_cast<double>(c) / 1000;
                     values[c] = reinterpret_cast<char*>(&cells[c]);
                 }
                 w.add("root.shape.wide", t, names, types, values);
             }
         },
         [this] {
             return cluster().store().pointCount("root.shape.wide.c0") +
                    cluster().store().pointCount("root.shape.wide.c249") - 10000;
         },
         2500000, true},
        {"10,000 rows of one 2 KB text", 10000,
         [](BatchWriter& w) {
             for (int64_t t = 0; t < 10000; ++t) {
                 std::string text = textOf(2048, static_cast<size_t>(t));
                 w.add("root.shape.text", t, {"s"}, {TSDataType::TEXT}, {&text[0]});
             }
         },
         [this] { return cluster().store().pointCount("root.shape.text.s"); }, 10000, true},
        {"100,000 one-row devices with long paths", kFleet,
         [&fleet](BatchWriter& w) {
             DoubleRow row(1.5);
             for (size_t d = 0; d < kFleet; ++d) {
                 w.add(fleet + std::to_string(d), 7, row.names, row.types, row.values());
             }
         },
         [this, &fleet] {
             size_t stored = 0;
             for (size_t d = 0; d < kFleet; ++d) {
                 stored += cluster().store().pointCount(fleet + std::to_string(d) + ".v");
             }
             return stored;
         },
         kFleet, true},
        {"one row of 2,000 columns, then 20,000 rows of one column", 20001,
         [](BatchWriter& w) {
             std::vector<std::string> names;
             for (int c = 0; c < 2000; ++c) names.push_back("c" + std::to_string(c));
             const std::vector<TSDataType::TSDataType> types(2000, TSDataType::INT64);
             std::vector<int64_t> cells(2000, 5);
             std::vector<char*> values;
             for (auto& cell : cells) values.push_back(reinterpret_cast<char*>(&cell));
             w.add("root.shape.sparse", 0, names, types, values);
             DoubleRow row(2.5);
             for (int64_t t = 1; t <= 20000; ++t) {
                 w.add("root.shape.sparse", t, row.names, row.types, row.values());
             }
             // The narrow rows do not pay for the wide one's columns.
             EXPECT_LT(w.bufferedBytes(), 4u * 1024 * 1024);
         },
         [this] {
             return cluster().store().pointCount("root.shape.sparse.v") +
                    cluster().store().pointCount("root.shape.sparse.c1999");
         },
         4 * (2000 + 20000), false},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        cluster().clearRequests();
        {
            BatchWriter writer(*session, noDelay());
            shape.write(writer);
            writer.flush();
            EXPECT_EQ(writer.bufferedRows(), 0u);
            EXPECT_EQ(writer.bufferedBytes(), 0u);
        }
        const Sent sent = sentTablets(cluster());
        EXPECT_EQ(sent.rows, shape.rows);
        EXPECT_EQ(sent.repeats, 0u);
        EXPECT_LE(sent.largest + 1024, kFrameLimit);
        EXPECT_LE(sent.multiRowLargest, kFewMiB);
        EXPECT_LE(sent.cells, shape.maxCells);
        EXPECT_EQ(shape.stored(), shape.rows);
        if (shape.passesFrame) {
            EXPECT_GT(sent.total, kFrameLimit);
        }
    }
}

// A row whose tablet alone would pass the frame limit is refused at add(), clearly, and
// leaves nothing behind; one just below it is sent alone.
TEST_F(BatchWriterShapesTest, ARowTooLargeForAnyRequestIsRefusedAtAdd) {
    BatchWriter writer(*session, noDelay());
    std::string huge(kFrameLimit, 'x');
    const std::string refusal = refusalOf(writer, "root.shape.huge", huge);
    EXPECT_NE(refusal.find("more than one request carries"), std::string::npos) << refusal;
    std::vector<std::string> names;
    std::vector<std::string> texts;
    for (int c = 0; c < 5; ++c) {
        names.push_back("s" + std::to_string(c));
        texts.push_back(std::string(kFrameLimit / 5, 'y'));
    }
    std::vector<char*> values;
    for (auto& text : texts) values.push_back(&text[0]);
    const std::vector<TSDataType::TSDataType> types(5, TSDataType::TEXT);
    EXPECT_THROW(writer.add("root.shape.huge", 1, names, types, values), OrvexException);
    EXPECT_EQ(writer.bufferedRows(), 0u);

    std::string large(12 * 1024 * 1024, 'z');
    writer.add("root.shape.huge", 2, {"s"}, {TSDataType::TEXT}, {&large[0]});
    DoubleRow row(1);
    writer.add("root.shape.small", 2, row.names, row.types, row.values());
    writer.flush();
    EXPECT_EQ(cluster().store().pointCount("root.shape.huge.s"), 1u);
    EXPECT_EQ(storedRows(cluster(), "root.shape.small"), 1u);
    EXPECT_LE(sentTablets(cluster()).largest + 1024, kFrameLimit);
}

// 1 KB text rows against a node that holds the writes: the bytes counted never pass
// maxBufferedBytes, add() gives up after maxWaitMs, and every row it took is stored once
// the node answers.
TEST_F(BatchWriterShapesTest, TheByteBoundHoldsWhileTheNodeIsHeld) {
    BatchWriterOptions o = noDelay();
    o.maxRowsPerTablet = 50;
    o.maxBufferedBytes = 256 * 1024;
    o.maxWaitMs = 50;
    BatchWriter writer(*session, o);
    HeldCall send = cluster().hold(0, "insertTablets");
    size_t accepted = 0;
    size_t most = 0;
    bool gaveUp = false;
    for (int64_t t = 0; t < 10000 && !gaveUp; ++t) {
        std::string text = textOf(1024, static_cast<size_t>(t));
        try {
            writer.add("root.shape.held" + std::to_string(t % 3), t, {"s"}, {TSDataType::TEXT},
                       {&text[0]});
            ++accepted;
        } catch (const OrvexException& e) {
            EXPECT_NE(std::string(e.what()).find("no room for a row within 50 ms"),
                      std::string::npos)
                << e.what();
            gaveUp = true;
        }
        most = std::max(most, writer.bufferedBytes());
    }
    EXPECT_TRUE(gaveUp);
    EXPECT_LE(most, o.maxBufferedBytes);
    // Most of what the bound leaves for rows (three quarters of it: the rest is kept for the
    // send in progress) holds rows: the bookkeeping is not the bulk of it.
    EXPECT_GT(accepted, 120u);
    EXPECT_LT(accepted, 256u);
    ASSERT_TRUE(send.waitEntered());
    send.release();
    writer.flush();
    size_t stored = 0;
    for (int d = 0; d < 3; ++d) {
        stored += cluster().store().pointCount("root.shape.held" + std::to_string(d) + ".s");
    }
    EXPECT_EQ(stored, accepted);
}

// Rows whose call alone passes what is kept for the send in progress (texts of 200 KB at a
// bound of 512 KiB, a quarter of it kept), among small rows that keep the rest full, against
// a node that answers each write 50 ms late: the count never passes maxBufferedBytes, since
// such a row has the room its call needs beyond the quarter set aside when it is added, and
// every row taken is stored. A row whose call would not fit beside the rows even so (300 KB)
// is refused at add.
TEST_F(BatchWriterShapesTest, ARowWhoseCallPassesTheSendReserveKeepsTheCountWithinTheBound) {
    for (int i = 0; i < 400; ++i) cluster().script(0, "insertTablets", Scripted::delay(50));
    BatchWriterOptions o = noDelay();
    o.maxRowsPerTablet = 20;
    o.maxBufferedBytes = 512 * 1024;
    o.maxWaitMs = 20;
    BatchWriter writer(*session, o);
    std::string tooLarge = textOf(300 * 1000, 0);
    const std::string refusal = refusalOf(writer, "root.shape.call.large", tooLarge);
    EXPECT_NE(refusal.find("more than maxBufferedBytes"), std::string::npos) << refusal;
    std::atomic<bool> adding{true};
    std::atomic<size_t> most{0};
    std::thread watcher([&] {
        while (adding) {
            const size_t now = writer.bufferedBytes();
            if (now > most) most = now;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    size_t accepted = 0, large = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int64_t t = 0; t < 20000 && std::chrono::steady_clock::now() < until; ++t) {
        const bool big = t % 8 == 0;
        std::string text = textOf(big ? 200 * 1000 : 1024, static_cast<size_t>(t));
        try {
            writer.add(big ? "root.shape.call.t" : "root.shape.call.s", t, {"s"},
                       {TSDataType::TEXT}, {&text[0]});
            ++accepted;
            large += big;
        } catch (const OrvexException& e) {
            EXPECT_NE(std::string(e.what()).find("no room for a row"), std::string::npos)
                << e.what();
        }
    }
    adding = false;
    watcher.join();
    writer.flush();
    EXPECT_GT(large, 2u);
    EXPECT_LE(most.load(), o.maxBufferedBytes);
    const size_t stored = cluster().store().pointCount("root.shape.call.t.s") +
                          cluster().store().pointCount("root.shape.call.s.s");
    EXPECT_EQ(stored, accepted);
}

// A device whose rows each carry a few of many columns is cut by columns into many tablets:
// they go out together, in as few calls as their bytes need (here one), not one call each,
// and every cell is stored once.
TEST_F(BatchWriterShapesTest, ADevicesColumnGroupsShareTheirCalls) {
    constexpr size_t kRows = 3000, kColumns = 300, kCarried = 3;
    {
        BatchWriter writer(*session, noDelay());
        std::vector<std::string> names(kCarried);
        const std::vector<TSDataType::TSDataType> types(kCarried, TSDataType::INT64);
        std::vector<int64_t> cells(kCarried);
        std::vector<char*> values;
        for (auto& cell : cells) values.push_back(reinterpret_cast<char*>(&cell));
        for (size_t t = 0; t < kRows; ++t) {
            for (size_t j = 0; j < kCarried; ++j) {
                names[j] = "s" + std::to_string((t * 7 + j * 101) % kColumns);
                cells[j] = static_cast<int64_t>(t);
            }
            writer.add("root.shape.groups", static_cast<int64_t>(t), names, types, values);
        }
        writer.flush();
    }
    const auto requests = cluster().requests("insertTablets");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = *requests.front().as<TSInsertTabletsReq>();
    EXPECT_GT(request.prefixPaths.size(), 10u) << "cut by columns";
    size_t stored = 0;
    for (size_t c = 0; c < kColumns; ++c) {
        stored += cluster().store().pointCount("root.shape.groups.s" + std::to_string(c));
    }
    EXPECT_EQ(stored, kRows * kCarried);
}

// Many small tablets of one shape go out in many calls (a small bound makes the calls
// small), a later call's tablets being those of an earlier one filled again: each carries its
// own device, times, values and nulls only, whether the tablet it reuses had nulls where it
// has none or the other way round.
TEST_F(BatchWriterShapesTest, TabletsOfLaterCallsCarryOnlyTheirOwnRows) {
    BatchWriterOptions o = noDelay();
    o.maxRowsPerTablet = 2;
    o.maxBufferedBytes = 2 * 1024 * 1024;
    BatchWriter writer(*session, o);
    constexpr int kDevices = 3000;
    constexpr int64_t kTimes = 4;
    const std::vector<std::string> names{"a", "b"};
    const std::vector<TSDataType::TSDataType> types{TSDataType::DOUBLE, TSDataType::INT64};
    auto device = [](int d) { return "root.shape.reuse.d" + std::to_string(d); };
    // b is null in rows where (d + t) % 3 == 0: a tablet of two rows has none, one or two.
    auto bIsNull = [](int d, int64_t t) { return (d + t) % 3 == 0; };
    size_t bPoints = 0;
    for (int64_t t = 0; t < kTimes; ++t) {
        for (int d = 0; d < kDevices; ++d) {
            double a = d * 10.0 + static_cast<double>(t);
            int64_t b = d * 100 + t;
            std::vector<char*> values{reinterpret_cast<char*>(&a),
                                      bIsNull(d, t) ? nullptr : reinterpret_cast<char*>(&b)};
            if (!bIsNull(d, t)) ++bPoints;
            writer.add(device(d), t, names, types, values);
        }
    }
    writer.flush();
    // Several calls: tablets are used again.
    EXPECT_GT(cluster().requests("insertTablets").size(), 4u);
    size_t aStored = 0, bStored = 0;
    for (int d = 0; d < kDevices; ++d) {
        aStored += cluster().store().pointCount(device(d) + ".a");
        bStored += cluster().store().pointCount(device(d) + ".b");
    }
    EXPECT_EQ(aStored, static_cast<size_t>(kDevices * kTimes));
    EXPECT_EQ(bStored, bPoints);
    // Each tablet sent holds its device's own times, values and nulls.
    size_t rows = 0;
    for (const auto& record : cluster().requests("insertTablets")) {
        const auto& request = *record.as<TSInsertTabletsReq>();
        for (size_t k = 0; k < request.prefixPaths.size(); ++k) {
            const std::string& path = request.prefixPaths[k];
            const int d = std::stoi(path.substr(device(0).size() - 1));
            const int32_t n = request.sizeList[k];
            const auto times = decodeTabletTimes(request.timestampsList[k], n);
            const auto cells = decodeTabletValues(request.valuesList[k], request.typesList[k], n);
            const auto& measurements = request.measurementsList[k];
            for (int32_t r = 0; r < n; ++r, ++rows) {
                const int64_t t = times[r];
                for (size_t c = 0; c < measurements.size(); ++c) {
                    const Value& v = cells[c][r];
                    if (measurements[c] == "a") {
                        EXPECT_FALSE(v.isNull) << path << "@" << t;
                        EXPECT_EQ(v.d, d * 10.0 + static_cast<double>(t)) << path << "@" << t;
                    } else {
                        EXPECT_EQ(v.isNull, bIsNull(d, t)) << path << "@" << t;
                        if (!v.isNull) {
                            EXPECT_EQ(v.i, d * 100 + t) << path << "@" << t;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(rows, static_cast<size_t>(kDevices * kTimes));
}

// A request of 50 tablets answered 302 with one failing sub-status: exactly that tablet's
// rows are lost, handed back as a tablet that can be written again; the cause is the
// session's BatchExecutionException.
TEST_F(BatchWriterShapesTest, APartlyRefusedRequestLosesOnlyTheRefusedTablet) {
    constexpr size_t kDevices = 50;
    constexpr size_t kRefused = 17;
    TSStatus status;
    status.__set_code(302);
    std::vector<TSStatus> subs(kDevices);
    for (size_t k = 0; k < kDevices; ++k) subs[k].__set_code(200);
    subs[kRefused].__set_code(507);
    subs[kRefused].__set_message("data type of v is not DOUBLE");
    status.__set_subStatus(subs);
    cluster().script(0, "insertTablets", Scripted::withStatus(status));

    auto writer = std::make_unique<BatchWriter>(*session, noDelay());
    std::vector<BatchWriteFailure> seen;
    std::mutex mutex;
    writer->setErrorCallback([&](const BatchWriteFailure& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(failure);
    });
    for (int64_t t = 0; t < 100; ++t) {
        for (size_t d = 0; d < kDevices; ++d) {
            DoubleRow row(static_cast<double>(t));
            writer->add("root.shape.p" + std::to_string(d), t, row.names, row.types, row.values());
        }
    }
    std::vector<Tablet> lost;
    std::string refused;
    try {
        writer->flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        const auto requests = cluster().requests("insertTablets");
        ASSERT_EQ(requests.size(), 1u);
        refused = requests[0].as<TSInsertTabletsReq>()->prefixPaths[kRefused];
        EXPECT_EQ(e.rowsLost(), 100u);
        EXPECT_EQ(e.devices(), std::vector<std::string>{refused});
        ASSERT_EQ(e.tablets().size(), 1u);
        EXPECT_EQ(e.tablets()[0].deviceId, refused);
        EXPECT_EQ(e.tablets()[0].rowSize, 100u);
        EXPECT_NE(std::string(e.what()).find("data type of v is not DOUBLE"), std::string::npos);
        try {
            std::rethrow_exception(e.cause());
        } catch (const BatchExecutionException& cause) {
            EXPECT_EQ(cause.statusList.size(), kDevices);
        } catch (...) {
            ADD_FAILURE() << "the cause is not a BatchExecutionException";
        }
        lost = e.tablets();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].rows, 100u);
        EXPECT_EQ(seen[0].tablets.size(), 1u);
    }
    // The rows handed back are ready to be written again, once the session is free.
    writer.reset();
    ASSERT_EQ(lost.size(), 1u);
    session->insertTablet(lost[0], true);
    EXPECT_EQ(storedRows(cluster(), refused), 100u);
}

// A refusal the server does not break down loses every tablet of the request.
TEST_F(BatchWriterShapesTest, AWholeRefusalLosesEveryTabletOfTheRequest) {
    cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    BatchWriter writer(*session, noDelay());
    for (int d = 0; d < 3; ++d) {
        DoubleRow row(d);
        writer.add("root.shape.w" + std::to_string(d), 1, row.names, row.types, row.values());
    }
    try {
        writer.flush();
        ADD_FAILURE() << "no exception";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), 3u);
        EXPECT_EQ(e.tablets().size(), 3u);
        try {
            std::rethrow_exception(e.cause());
        } catch (const ExecutionException& cause) {
            EXPECT_STREQ(cause.what(), "500: disk full");
        } catch (...) {
            ADD_FAILURE() << "the cause is not an ExecutionException";
        }
    }
}

}  // namespace
