// BatchWriter: rows gathered per device (or table) into tablets, the four ways a tablet is
// sent, rows refused at add, failed sends reported by count, and back-pressure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "OrvexDate.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "SessionPool.h"
#include "TableSession.h"
#include "batch/BatchTestSupport.h"
#include "batch/Failures.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/Eventually.h"
#include "support/StdoutCapture.h"
#include "support/WireDecoding.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::eventually;
using orvex::test::storedRows;

namespace {

BatchWriterOptions options(size_t maxRows, int64_t maxDelayMs) {
    BatchWriterOptions o;
    o.maxRowsPerTablet = maxRows;
    o.maxDelayMs = maxDelayMs;
    return o;
}

void addDouble(BatchWriter& writer, const std::string& device, int64_t time, double v) {
    DoubleRow row(v);
    writer.add(device, time, row.names, row.types, row.values());
}

// Rows sent to the cluster in tablet requests, by either tablet call.
size_t sentTabletRows(TestCluster& cluster) {
    size_t rows = 0;
    for (const auto& r : cluster.requests("insertTablets")) {
        for (int32_t n : r.as<TSInsertTabletsReq>()->sizeList) rows += static_cast<size_t>(n);
    }
    for (const auto& r : cluster.requests("insertTablet")) {
        rows += static_cast<size_t>(r.as<TSInsertTabletReq>()->size);
    }
    return rows;
}

class BatchWriterTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
};

// Every row lands once, with its nulls, whatever order rows of many devices come in and
// however often a device's set of measurements changes.
TEST_F(BatchWriterTest, RandomRowsOfManyDevicesAreStoredOnceWithTheirNulls) {
    constexpr int kDevices = 40;
    constexpr int kRowsPerDevice = 60;
    struct Row {
        int device;
        int64_t time;
    };
    std::vector<Row> rows;
    for (int d = 0; d < kDevices; ++d) {
        for (int t = 0; t < kRowsPerDevice; ++t) rows.push_back({d, t});
    }
    std::mt19937 random(7);
    std::shuffle(rows.begin(), rows.end(), random);

    // Row (d, t): i = t (INT32) always; s = "s<t>" (TEXT) when t is even; x = t / 2.0
    // (DOUBLE), first seen at t = 30, null when t % 3 == 0; day (DATE) when t % 5 == 0.
    {
        BatchWriter writer(*session, options(25, 0));
        for (const Row& r : rows) {
            int32_t i = static_cast<int32_t>(r.time);
            std::string s = "s" + std::to_string(r.time);
            double x = r.time / 2.0;
            OrvexDate day(2024, 1, 1 + static_cast<int>(r.time % 28));
            std::vector<std::string> names{"i"};
            std::vector<TSDataType::TSDataType> types{TSDataType::INT32};
            std::vector<char*> values{reinterpret_cast<char*>(&i)};
            if (r.time % 2 == 0) {
                names.push_back("s");
                types.push_back(TSDataType::TEXT);
                values.push_back(&s[0]);
            }
            if (r.time >= 30) {
                names.push_back("x");
                types.push_back(TSDataType::DOUBLE);
                values.push_back(r.time % 3 == 0 ? nullptr : reinterpret_cast<char*>(&x));
            }
            if (r.time % 5 == 0) {
                names.insert(names.begin(), "day");  // another position than before
                types.insert(types.begin(), TSDataType::DATE);
                values.insert(values.begin(), reinterpret_cast<char*>(&day));
            }
            writer.add("root.sg.d" + std::to_string(r.device), r.time, names, types, values);
        }
        writer.flush();
        EXPECT_EQ(writer.bufferedRows(), 0u);
    }

    EXPECT_EQ(sentTabletRows(cluster()), rows.size());
    for (int d = 0; d < kDevices; ++d) {
        const std::string device = "root.sg.d" + std::to_string(d);
        ResultSet stored = cluster().store().selectDevice(device, {});
        ASSERT_EQ(stored.times.size(), static_cast<size_t>(kRowsPerDevice)) << device;
        std::map<std::string, size_t> column;
        for (size_t c = 0; c < stored.columns.size(); ++c) {
            column[stored.columns[c].substr(device.size() + 1)] = c;
        }
        ASSERT_EQ(column.size(), 4u);
        for (size_t r = 0; r < stored.times.size(); ++r) {
            const int64_t t = stored.times[r];
            const std::vector<Value>& cells = stored.rows[r];
            EXPECT_EQ(cells[column["i"]], Value::integer(kInt32, t));
            EXPECT_EQ(cells[column["s"]].isNull, t % 2 != 0);
            if (t % 2 == 0) {
                EXPECT_EQ(cells[column["s"]].s, "s" + std::to_string(t));
            }
            EXPECT_EQ(cells[column["x"]].isNull, t < 30 || t % 3 == 0) << device << " " << t;
            if (!cells[column["x"]].isNull) {
                EXPECT_EQ(cells[column["x"]].d, t / 2.0);
            }
            EXPECT_EQ(cells[column["day"]].isNull, t % 5 != 0);
            if (t % 5 == 0) {
                EXPECT_EQ(cells[column["day"]].i, 20240101 + t % 28);
            }
        }
    }
}

// Rows out of time order are sent sorted; of two rows of one time the later added is the
// later in the tablet, so it is the one the node keeps.
TEST_F(BatchWriterTest, OfTwoRowsOfOneTimeTheLaterAddedWins) {
    BatchWriter writer(*session, options(100, 0));
    const std::vector<std::pair<int64_t, double>> rows = {{5, 1}, {3, 0}, {5, 2}, {4, 9}, {5, 3}};
    for (const auto& r : rows) addDouble(writer, "root.sg.d", r.first, r.second);
    writer.flush();
    auto sent = cluster().requests("insertTablets");
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = *sent[0].as<TSInsertTabletsReq>();
    EXPECT_EQ(decodeTabletTimes(request.timestampsList[0], request.sizeList[0]),
              (std::vector<int64_t>{3, 4, 5, 5, 5}));
    ResultSet stored = cluster().store().selectDevice("root.sg.d", {});
    ASSERT_EQ(stored.times, (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(stored.rows[2][0].d, 3.0);
}

// The same rule for times of every span: one digit of the radix order, several, negative
// times, and a span too wide for it (the comparison sort).
TEST_F(BatchWriterTest, RowsOfAnySpanOfTimesAreSentSortedWithTheLaterAddedLast) {
    const std::vector<std::pair<const char*, std::vector<int64_t>>> cases = {
        {"one digit", {7, 2, 7, 0, 2}},
        {"two digits", {100000, 5, 100000, 70000, 5, 3000}},
        {"three digits", {1LL << 32, 9, 1LL << 20, 9, (1LL << 32) + 1}},
        {"negative", {-5, 3, -5, -(1LL << 30), 3}},
        {"too wide", {1LL << 40, -(1LL << 40), 0, 1LL << 40, -1}},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string key = "root.sg.span" + std::to_string(device++);
        BatchWriter writer(*session, options(100, 0));
        std::map<int64_t, double> last;
        for (size_t i = 0; i < c.second.size(); ++i) {
            addDouble(writer, key, c.second[i], static_cast<double>(i));
            last[c.second[i]] = static_cast<double>(i);
        }
        writer.flush();
        auto sent = cluster().requests("insertTablets");
        ASSERT_FALSE(sent.empty());
        const auto& request = *sent.back().as<TSInsertTabletsReq>();
        std::vector<int64_t> expected = c.second;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(decodeTabletTimes(request.timestampsList[0], request.sizeList[0]), expected);
        ResultSet stored = cluster().store().selectDevice(key, {});
        ASSERT_EQ(stored.times.size(), last.size());
        size_t k = 0;
        for (const auto& entry : last) {
            EXPECT_EQ(stored.times[k], entry.first);
            EXPECT_EQ(stored.rows[k][0].d, entry.second);
            ++k;
        }
    }
}

// The four ways rows leave the buffer. Rows sent without flush() are waited for on the
// cluster's store, never on a clock.
TEST_F(BatchWriterTest, TabletsAreSentWhenFullAfterTheirDelayOnFlushAndOnDestruction) {
    {
        SCOPED_TRACE("by size");
        BatchWriter writer(*session, options(10, 0));
        for (int t = 0; t < 14; ++t) addDouble(writer, "root.sg.size", t, t);
        EXPECT_TRUE(eventually("the full tablet is stored",
                               [&] { return storedRows(cluster(), "root.sg.size") == 10; }));
        // The next tablet is not full (the count drops once the send has returned).
        EXPECT_TRUE(eventually("4 rows left buffered", [&] { return writer.bufferedRows() == 4; }));
        EXPECT_EQ(storedRows(cluster(), "root.sg.size"), 10u);
        writer.close();
        EXPECT_EQ(storedRows(cluster(), "root.sg.size"), 14u);
    }
    {
        SCOPED_TRACE("by delay");
        BatchWriter writer(*session, options(1000, 20));
        for (int t = 0; t < 3; ++t) addDouble(writer, "root.sg.delay", t, t);
        addDouble(writer, "root.sg.delay2", 0, 0);
        EXPECT_TRUE(eventually("both devices stored after the delay", [&] {
            return storedRows(cluster(), "root.sg.delay") == 3 &&
                   storedRows(cluster(), "root.sg.delay2") == 1;
        }));
        EXPECT_TRUE(
            eventually("nothing left buffered", [&] { return writer.bufferedRows() == 0; }));
    }
    {
        SCOPED_TRACE("by flush");
        BatchWriter writer(*session, options(1000, 0));
        for (int t = 0; t < 5; ++t) addDouble(writer, "root.sg.flush", t, t);
        EXPECT_EQ(storedRows(cluster(), "root.sg.flush"), 0u);
        writer.flush();
        EXPECT_EQ(storedRows(cluster(), "root.sg.flush"), 5u);
        EXPECT_EQ(writer.bufferedRows(), 0u);
        writer.flush();  // nothing left: nothing sent
    }
    {
        SCOPED_TRACE("by destruction");
        {
            BatchWriter writer(*session, options(1000, 0));
            for (int t = 0; t < 5; ++t) addDouble(writer, "root.sg.end", t, t);
        }
        EXPECT_EQ(storedRows(cluster(), "root.sg.end"), 5u);
    }
}

TEST_F(BatchWriterTest, RefusedRowsLeaveNothingBuffered) {
    BatchWriter writer(*session, options(1000, 0));
    addDouble(writer, "root.sg.d", 1, 1.0);
    int32_t i = 1;
    double d = 2;
    char* iv = reinterpret_cast<char*>(&i);
    char* dv = reinterpret_cast<char*>(&d);
    OrvexDate day(999, 1, 1);
    char* badDay = reinterpret_cast<char*>(&day);
    using T = TSDataType::TSDataType;
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<T> types;
        std::vector<char*> values;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"type other than buffered", {"w", "v"}, {T::DOUBLE, T::INT32}, {dv, iv},
         "measurement v of device root.sg.d has type INT32, but its buffered rows have type "
         "DOUBLE"},
        {"fewer types than values", {"w", "v"}, {T::DOUBLE}, {dv, dv}, "as many"},
        {"fewer names than values", {"w"}, {T::DOUBLE, T::DOUBLE}, {dv, dv}, "as many"},
        {"a name twice", {"w", "w"}, {T::DOUBLE, T::DOUBLE}, {dv, dv}, "given twice"},
        {"a buffered name twice", {"v", "v"}, {T::DOUBLE, T::DOUBLE}, {dv, dv}, "given twice"},
        {"a type of no value", {"w"}, {T::UNKNOWN}, {dv}, "holds no value"},
        {"a date out of range",
         {"w", "day"},
         {T::DOUBLE, T::DATE},
         {dv, badDay},
         "Year must be between 1000 and 9999"},
    };
    for (const Case& c : cases) {
        try {
            writer.add("root.sg.d", 2, c.names, c.types, c.values);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const OrvexException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
    EXPECT_EQ(writer.bufferedRows(), 1u);
    EXPECT_THROW(writer.addRow("t", 1, {"v"}, {T::DOUBLE}, {FIELD}, {dv}), OrvexException);
    writer.flush();
    // The refused rows left no column behind: the device has only "v", at time 1.
    ResultSet stored = cluster().store().selectDevice("root.sg.d", {});
    EXPECT_EQ(stored.columns, std::vector<std::string>{"root.sg.d.v"});
    EXPECT_EQ(stored.times, std::vector<int64_t>{1});

    writer.close();
    EXPECT_THROW(addDouble(writer, "root.sg.d", 3, 3.0), OrvexException);
    writer.close();  // closing twice does nothing
    EXPECT_THROW(BatchWriter(*session, options(0, 0)), std::invalid_argument);
    EXPECT_THROW(BatchWriter(*session, options(10, -1)), std::invalid_argument);
    // Times too long for the clock are taken as very long, not wrapped into the past.
    BatchWriterOptions forever = options(10, INT64_MAX);
    forever.maxWaitMs = INT64_MAX;
    BatchWriter patient(*session, forever);
    addDouble(patient, "root.sg.patient", 1, 1);
    EXPECT_EQ(patient.bufferedRows(), 1u);
}

// A server that refuses the writes: the failure reaches the error callback on the sending
// thread, then the next add (whose row is not taken) or flush raises it once, by count.
TEST_F(BatchWriterTest, RefusedWritesAreReportedOnceWithTheirRowCount) {
    BatchWriter writer(*session, options(4, 0));
    std::mutex mutex;
    std::vector<BatchWriteFailure> seen;
    writer.setErrorCallback([&](const BatchWriteFailure& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(failure);
    });
    cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    for (int t = 0; t < 4; ++t) addDouble(writer, "root.sg.d", t, t);  // full: sent, refused
    ASSERT_TRUE(eventually("the failure reached the callback", [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !seen.empty();
    }));
    EXPECT_EQ(seen[0].rows, 4u);
    EXPECT_EQ(seen[0].devices, std::vector<std::string>{"root.sg.d"});
    EXPECT_NE(seen[0].message.find("disk full"), std::string::npos);

    try {
        addDouble(writer, "root.sg.d", 10, 10);
        ADD_FAILURE() << "the failure was not raised";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), 4u);
        EXPECT_NE(std::string(e.what()).find("4 rows were not stored (root.sg.d)"),
                  std::string::npos)
            << e.what();
        try {
            std::rethrow_exception(e.cause());
        } catch (const OrvexException& cause) {
            EXPECT_STREQ(cause.what(), "500: disk full");
        }
    }
    EXPECT_EQ(writer.bufferedRows(), 0u);  // the raising add took no row
    addDouble(writer, "root.sg.d", 11, 11);
    writer.flush();  // raised once: this flush has only its own row, which is stored
    EXPECT_EQ(storedRows(cluster(), "root.sg.d"), 1u);

    // A flush's own failed send is raised by that flush.
    addDouble(writer, "root.sg.e", 1, 1);
    addDouble(writer, "root.sg.f", 1, 1);
    cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    try {
        writer.flush();
        ADD_FAILURE() << "the failure was not raised";
    } catch (const BatchWriteException& e) {
        EXPECT_EQ(e.rowsLost(), 2u);
        std::vector<std::string> devices = e.devices();
        std::sort(devices.begin(), devices.end());
        EXPECT_EQ(devices, (std::vector<std::string>{"root.sg.e", "root.sg.f"}));
    }
    writer.flush();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.size(), 2u);
}

// Failures merged for one raise: the first one's message stands for all, and counts the
// others.
TEST(BatchFailureLogTest, TheMergedMessageCountsTheOtherSends) {
    const struct {
        size_t sends;
        const char* message;
    } cases[] = {
        {1, "500: disk full"},
        {2, "500: disk full (and 1 more failed send)"},
        {3, "500: disk full (and 2 more failed sends)"},
    };
    for (const auto& c : cases) {
        orvex::batch::FailureLog log;
        for (size_t i = 0; i < c.sends; ++i) {
            BatchWriteFailure failure;
            failure.message = i == 0 ? "500: disk full" : "other";
            failure.rows = 2;
            log.add(failure);
        }
        const BatchWriteFailure merged = log.take();
        EXPECT_EQ(merged.message, c.message);
        EXPECT_EQ(merged.rows, 2 * c.sends);
        EXPECT_TRUE(log.empty());
    }
}

// Failures merged into lists made once at the size they were reserved for: their devices
// still join without repeats, and no list grows past its reservation (which would leave the
// freed smaller copies in the heap, with tens of thousands of one-row devices).
TEST(BatchFailureLogTest, ReservedListsJoinDevicesWithoutGrowing) {
    const std::vector<std::vector<std::string>> sends = {
        {"root.sg.a", "root.sg.b"}, {"root.sg.b", "root.sg.c"}, {"root.sg.d"}};
    for (const bool reserved : {false, true}) {
        orvex::batch::FailureLog log;
        if (reserved) log.reserve(3, 5);
        for (const auto& devices : sends) {
            BatchWriteFailure failure;
            failure.devices = devices;
            failure.rows = devices.size();
            failure.tablets.resize(1);
            log.add(std::move(failure));
        }
        const BatchWriteFailure merged = log.take();
        EXPECT_EQ(merged.devices,
                  (std::vector<std::string>{"root.sg.a", "root.sg.b", "root.sg.c", "root.sg.d"}));
        EXPECT_EQ(merged.tablets.size(), 3u);
        if (reserved) {
            EXPECT_EQ(merged.devices.capacity(), 5u);
            EXPECT_EQ(merged.tablets.capacity(), 3u);
        }
    }
}

TEST_F(BatchWriterTest, TheDestructorLogsAFailureInsteadOfRaisingIt) {
    orvex::test::StdoutCapture capture;
    {
        BatchWriter writer(*session, options(100, 0));
        addDouble(writer, "root.sg.d", 1, 1);
        cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_NE(log.find("1 row was not stored (root.sg.d): "), std::string::npos) << log;
}

// A node that answers slowly: add() waits for room, up to maxWaitMs, then raises, and the
// buffer never holds more than maxBufferedRows rows.
TEST_F(BatchWriterTest, AFullBufferMakesAddWaitThenRaise) {
    BatchWriterOptions o = options(5, 0);
    o.maxBufferedRows = 10;
    o.maxWaitMs = 30;
    BatchWriter writer(*session, o);
    HeldCall send = cluster().hold(0, "insertTablets");
    for (int t = 0; t < 5; ++t) addDouble(writer, "root.sg.d", t, t);  // full: its send hangs
    ASSERT_TRUE(send.waitEntered());
    for (int t = 5; t < 10; ++t) addDouble(writer, "root.sg.d", t, t);
    EXPECT_EQ(writer.bufferedRows(), 10u);
    try {
        addDouble(writer, "root.sg.d", 10, 10);
        ADD_FAILURE() << "add did not give up";
    } catch (const BatchWriteException&) {
        ADD_FAILURE() << "no send failed";
    } catch (const OrvexException& e) {
        EXPECT_NE(std::string(e.what()).find("no room for a row within 30 ms"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(writer.bufferedRows(), 10u);
    send.release();
    writer.flush();  // waits for the slow send, then sends the rest
    EXPECT_EQ(storedRows(cluster(), "root.sg.d"), 10u);
}

// Room made by a send lets a waiting add go on: with a buffer of 3 rows and tablets of 100,
// only a drain asked by the waiting add can make room.
TEST_F(BatchWriterTest, AWaitingAddAsksForTheBufferToBeSent) {
    BatchWriterOptions o = options(100, 0);
    o.maxBufferedRows = 3;
    BatchWriter writer(*session, o);
    for (int t = 0; t < 20; ++t) {
        addDouble(writer, "root.sg.d" + std::to_string(t % 2), t, t);
        EXPECT_LE(writer.bufferedRows(), 3u);
    }
    writer.flush();
    EXPECT_EQ(storedRows(cluster(), "root.sg.d0") + storedRows(cluster(), "root.sg.d1"), 20u);
}

// Several tablets of one device in one send go out in separate calls, each keyed by device.
TEST_F(BatchWriterTest, TwoFullTabletsOfOneDeviceBothArrive) {
    BatchWriterOptions o = options(3, 0);
    BatchWriter writer(*session, o);
    HeldCall first = cluster().hold(0, "insertTablets");
    for (int t = 0; t < 3; ++t) addDouble(writer, "root.sg.d", t, t);
    ASSERT_TRUE(first.waitEntered());
    for (int t = 3; t < 9; ++t) addDouble(writer, "root.sg.d", t, t);  // two more full tablets
    first.release();
    writer.flush();
    EXPECT_EQ(storedRows(cluster(), "root.sg.d"), 9u);
    EXPECT_EQ(sentTabletRows(cluster()), 9u);
}

// A large batch goes out in several calls of a few MiB, each made while the one before is
// on the wire, and every row arrives.
TEST_F(BatchWriterTest, ALargeBatchGoesOutInSeveralCalls) {
    constexpr int kRows = 120;
    std::string text(100 * 1024, 'x');  // 12 MB in all
    {
        BatchWriter writer(*session, options(1000, 0));
        for (int t = 0; t < kRows; ++t) {
            text[0] = static_cast<char>('a' + t % 26);
            writer.add("root.sg.big" + std::to_string(t % 12), t, {"s"}, {TSDataType::TEXT},
                       {&text[0]});
        }
        writer.flush();
    }
    const auto calls = cluster().requests("insertTablets");
    EXPECT_GE(calls.size(), 3u);
    for (const auto& call : calls) {
        size_t bytes = 0;
        for (const auto& values : call.as<TSInsertTabletsReq>()->valuesList) bytes += values.size();
        EXPECT_LE(bytes, 5u * 1024 * 1024);
    }
    size_t stored = 0;
    for (int d = 0; d < 12; ++d) stored += storedRows(cluster(), "root.sg.big" + std::to_string(d));
    EXPECT_EQ(stored, static_cast<size_t>(kRows));
    ResultSet one = cluster().store().selectDevice("root.sg.big5", {});
    ASSERT_FALSE(one.rows.empty());
    EXPECT_EQ(one.rows[0][0].s.size(), text.size());
    EXPECT_EQ(one.rows[0][0].s[0], 'a' + 5);
}

// A node restart in the middle of a stream of adds: each accepted row is stored or counted
// among the rows reported lost.
TEST_F(BatchWriterTest, ANodeRestartLosesNoRowSilently) {
    orvex::test::InstantRetries instant;
    constexpr int kRows = 3000;
    size_t accepted = 0;
    size_t lost = 0;
    size_t stored = 0;
    {
        BatchWriter writer(*session, options(50, 0));
        auto add = [&](int t) {
            try {
                addDouble(writer, "root.sg.d" + std::to_string(t % 7), t, t);
                ++accepted;
            } catch (const BatchWriteException& e) {
                lost += e.rowsLost();
            }
        };
        for (int t = 0; t < kRows; ++t) {
            if (t == kRows / 3) cluster().stopNode(0);
            if (t == 2 * kRows / 3) cluster().startNode(0);
            add(t);
        }
        try {
            writer.close();
        } catch (const BatchWriteException& e) {
            lost += e.rowsLost();
        }
    }
    for (int d = 0; d < 7; ++d) stored += storedRows(cluster(), "root.sg.d" + std::to_string(d));
    EXPECT_LE(stored, accepted);
    EXPECT_GE(stored + lost, accepted);
    EXPECT_GT(stored, 0u);
}

// A set null bit stores nothing for its cell, as on a real server: rows of one time that
// carry different columns add up, through the writer and through a tablet alike.
TEST_F(BatchWriterTest, ANullCellKeepsTheValueStoredAtItsTime) {
    {
        BatchWriter writer(*session, options(100, 0));
        double a = 1;
        double b = 2;
        writer.add("root.sg.n", 5, {"a"}, {TSDataType::DOUBLE}, {reinterpret_cast<char*>(&a)});
        writer.add("root.sg.n", 5, {"b"}, {TSDataType::DOUBLE}, {reinterpret_cast<char*>(&b)});
        writer.flush();
    }
    ResultSet stored = cluster().store().selectDevice("root.sg.n", {});
    ASSERT_EQ(stored.times, std::vector<int64_t>{5});
    ASSERT_EQ(stored.columns, (std::vector<std::string>{"root.sg.n.a", "root.sg.n.b"}));
    EXPECT_EQ(stored.rows[0][0].d, 1.0);
    EXPECT_EQ(stored.rows[0][1].d, 2.0);

    Tablet tablet("root.sg.n", {{"a", TSDataType::DOUBLE}, {"b", TSDataType::DOUBLE}}, 1);
    tablet.rowSize = 1;
    tablet.addTimestamp(0, 5);
    tablet.addValue(1, 0, 3.0);
    tablet.bitMaps[0].mark(0);
    session->insertTablet(tablet, true);
    stored = cluster().store().selectDevice("root.sg.n", {});
    EXPECT_EQ(stored.rows[0][0].d, 1.0);
    EXPECT_EQ(stored.rows[0][1].d, 3.0);
}

// The error callback may add a row; a call that would wait for the writer (close, flush)
// raises at once instead of hanging.
TEST_F(BatchWriterTest, CallsFromTheErrorCallbackThatWouldWaitRaise) {
    BatchWriter writer(*session, options(100, 0));
    std::vector<std::string> refusals;
    writer.setErrorCallback([&](const BatchWriteFailure&) {
        for (auto call : {std::function<void()>([&] { writer.close(); }),
                          std::function<void()>([&] { writer.flush(); })}) {
            try {
                call();
                refusals.push_back("returned");
            } catch (const BatchWriteException&) {
                refusals.push_back("BatchWriteException");
            } catch (const OrvexException& e) {
                refusals.push_back(e.what());
            }
        }
        addDouble(writer, "root.sg.again", 1, 1);
    });
    addDouble(writer, "root.sg.d", 1, 1);
    cluster().script(0, "insertTablets", Scripted::withStatus(500, "disk full"));
    EXPECT_THROW(writer.flush(), BatchWriteException);
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_NE(refusals[0].find("close() called from the writer's own error callback"),
              std::string::npos)
        << refusals[0];
    EXPECT_NE(refusals[1].find("flush() called from the writer's own error callback"),
              std::string::npos)
        << refusals[1];
    EXPECT_EQ(writer.bufferedRows(), 1u);  // the callback's row
    writer.close();
    EXPECT_EQ(storedRows(cluster(), "root.sg.again"), 1u);
}

// A node that stops answering writes: close() and the destructor return within about
// closeTimeoutMs (not after the node's 10 s), and report every row they could not confirm,
// those of the send already in flight included.
TEST_F(BatchWriterTest, CloseReturnsWithinItsTimeoutWhenTheNodeIsFrozen) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kMargin = std::chrono::seconds(5);  // far below the node's 10 s
    BatchWriterOptions o = options(5, 0);
    o.closeTimeoutMs = 400;
    auto freeze = [this] {
        for (int i = 0; i < 4; ++i) cluster().script(0, "insertTablets", Scripted::delay(10000));
    };
    // Five rows whose send is in flight, five more left for the closing send.
    auto fill = [](BatchWriter& writer, const std::string& device) {
        for (int t = 0; t < 10; ++t) addDouble(writer, device, t, t);
    };
    {
        SCOPED_TRACE("close()");
        freeze();
        BatchWriter writer(*session, o);
        std::atomic<size_t> reported{0};
        writer.setErrorCallback([&](const BatchWriteFailure& f) { reported += f.rows; });
        fill(writer, "root.sg.frozen");
        const auto start = Clock::now();
        try {
            writer.close();
            ADD_FAILURE() << "no exception";
        } catch (const BatchWriteException& e) {
            EXPECT_EQ(e.rowsLost(), 10u) << e.what();
            size_t handedBack = 0;
            for (const Tablet& tablet : e.tablets()) handedBack += tablet.rowSize;
            EXPECT_EQ(handedBack, 10u);
        }
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(o.closeTimeoutMs) + kMargin);
        EXPECT_EQ(reported.load(), 10u);
    }
    cluster().clearScripts();
    {
        SCOPED_TRACE("the destructor");
        freeze();
        orvex::test::StdoutCapture capture;
        const auto start = Clock::now();
        {
            BatchWriter writer(*session, o);
            fill(writer, "root.sg.frozen2");
        }
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(o.closeTimeoutMs) + kMargin);
        const std::string log = capture.text();
        EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
        EXPECT_NE(log.find("10 rows were not stored"), std::string::npos) << log;
    }
    // The session's own operation time-out is back as it was.
    EXPECT_EQ(session->getOperationTimeoutMs(), 0);
    // The node's delayed calls end with it, and so do the sessions they hold.
    cluster().clearScripts();
    cluster().stopNode(0);
    cluster().startNode(0);
}

TEST_F(BatchWriterTest, APoolWriterGivesItsSessionBackAfterEachSend) {
    SessionPool pool({cluster().url(0)}, orvex::kDefaultUser, orvex::kDefaultPassword, 2);
    pool.setEnableAutoFetch(false);
    {
        BatchWriter writer(pool, options(10, 0));
        for (int t = 0; t < 25; ++t) addDouble(writer, "root.sg.p" + std::to_string(t % 3), t, t);
        writer.flush();
        EXPECT_EQ(pool.activeCount(), 0u);
    }
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(storedRows(cluster(), "root.sg.p" + std::to_string(d)), d == 0 ? 9u : 8u);
    }
    pool.close();
}

TEST_F(BatchWriterTest, ATableWriterSendsOneTabletPerTable) {
    cluster().store().createDatabase("db1");
    TableSessionBuilder builder;
    builder.nodeUrls({cluster().url(0)})->database("db1");
    static_cast<AbstractSessionBuilder&>(builder).enableAutoFetch = false;
    std::shared_ptr<TableSession> table = builder.build();
    {
        BatchWriter writer(*table, options(1000, 0));
        for (int t = 0; t < 30; ++t) {
            std::string tag = "tag" + std::to_string(t % 3);
            double v = t;
            int32_t extra = t;
            std::vector<std::string> columns{"region", "v"};
            std::vector<TSDataType::TSDataType> types{TSDataType::STRING, TSDataType::DOUBLE};
            std::vector<ColumnCategory> categories{TAG, FIELD};
            std::vector<char*> values{&tag[0], reinterpret_cast<char*>(&v)};
            if (t >= 20) {  // a column the earlier rows lack
                columns.push_back("extra");
                types.push_back(TSDataType::INT32);
                categories.push_back(FIELD);
                values.push_back(reinterpret_cast<char*>(&extra));
            }
            writer.addRow(t % 2 == 0 ? "even" : "odd", t, columns, types, categories, values);
        }
        int32_t i = 0;
        std::string tag = "x";
        EXPECT_THROW(
            writer.addRow("even", 99, {"region"}, {TSDataType::STRING}, {FIELD}, {&tag[0]}),
            OrvexException);  // a TAG column given as a FIELD
        EXPECT_THROW(
            writer.add("root.sg.d", 1, {"i"}, {TSDataType::INT32}, {reinterpret_cast<char*>(&i)}),
            OrvexException);
        writer.flush();
    }
    EXPECT_EQ(cluster().store().tableRowCount("db1.even"), 15u);
    EXPECT_EQ(cluster().store().tableRowCount("db1.odd"), 15u);
    EXPECT_EQ(cluster().requests("insertTablet").size(), 2u);
    table->close();
}

}  // namespace
