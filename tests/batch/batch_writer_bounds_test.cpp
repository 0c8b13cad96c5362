// BatchWriter's bounds on what it sends and what it holds: rows that carry few of their
// device's columns are sent at about their size, and a send in progress counts its tablets
// and request against maxBufferedBytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BatchWriter.h"
#include "Session.h"
#include "batch/BatchTestSupport.h"
#include "client_types.h"
#include "session/SessionTestSupport.h"
#include "support/WireBytes.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;

namespace {

class BatchWriterBoundsTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterBoundsTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
};

// 50 devices x 300 rows, each row 3 random of 300 INT64 columns (32 bytes of time and
// values), added a time step at a time and flushed once. Every cell is stored; the times and
// values sent stay within the header's bound (1.5 x 16 bytes per cell, plus the bitmaps of
// the tablets) and so well under 100 bytes per row; devices cut into many tablets share
// their calls.
TEST_F(BatchWriterBoundsTest, SparseRowsAreSentAtAboutTheirSize) {
    constexpr size_t kDevices = 50, kRows = 300, kColumns = 300, kCarried = 3;
    BatchWriterOptions o;
    o.maxDelayMs = 0;
    BatchWriter writer(*session, o);
    std::mt19937 random(11);
    std::vector<std::string> names(kCarried);
    const std::vector<TSDataType::TSDataType> types(kCarried, TSDataType::INT64);
    std::vector<int64_t> cells(kCarried);
    std::vector<char*> values(kCarried);
    for (size_t j = 0; j < kCarried; ++j) values[j] = reinterpret_cast<char*>(&cells[j]);
    std::unordered_map<std::string, int64_t> expected;  // "device.column@time" -> value
    for (size_t t = 0; t < kRows; ++t) {
        for (size_t d = 0; d < kDevices; ++d) {
            std::vector<size_t> picked;
            while (picked.size() < kCarried) {
                const size_t c = random() % kColumns;
                if (std::find(picked.begin(), picked.end(), c) == picked.end()) picked.push_back(c);
            }
            const std::string device = "root.sparse.d" + std::to_string(d);
            for (size_t j = 0; j < kCarried; ++j) {
                names[j] = "s" + std::to_string(picked[j]);
                cells[j] = static_cast<int64_t>(t * 1000 + d * 10 + j);
                expected[device + "." + names[j] + "@" + std::to_string(t)] = cells[j];
            }
            writer.add(device, static_cast<int64_t>(t), names, types, values);
        }
    }
    writer.flush();

    size_t stored = 0;
    for (size_t d = 0; d < kDevices; ++d) {
        for (size_t c = 0; c < kColumns; ++c) {
            const std::string series =
                "root.sparse.d" + std::to_string(d) + ".s" + std::to_string(c);
            const size_t points = cluster().store().pointCount(series);
            if (d >= 2 || points == 0) {
                stored += points;
                continue;
            }
            // Two devices cell by cell.
            const auto result = cluster().store().rawData({series}, {});
            for (size_t r = 0; r < result.times.size(); ++r) {
                const auto found = expected.find(series + "@" + std::to_string(result.times[r]));
                ASSERT_NE(found, expected.end()) << series << "@" << result.times[r];
                EXPECT_EQ(result.rows[r][0].i, found->second);
            }
            stored += result.times.size();
        }
    }
    EXPECT_EQ(stored, kDevices * kRows * kCarried);

    size_t sent = 0, bitmaps = 0, calls = 0, cellsSent = 0;
    std::unordered_map<std::string, size_t> tabletsOf;
    for (const auto& record : cluster().requests("insertTablets")) {
        const auto& request = *record.as<TSInsertTabletsReq>();
        ++calls;
        for (size_t k = 0; k < request.prefixPaths.size(); ++k) {
            const size_t rows = static_cast<size_t>(request.sizeList[k]);
            const size_t width = request.measurementsList[k].size();
            sent += request.valuesList[k].size() + request.timestampsList[k].size();
            // Per column: its bitmap flag and, when it has nulls, its bitmap.
            bitmaps += width * (1 + rows / 8 + 1);
            cellsSent += rows * width;
            ++tabletsOf[request.prefixPaths[k]];
        }
    }
    const size_t cellBytes = kDevices * kRows * kCarried * (8 + 8);
    EXPECT_LE(2 * sent, 3 * cellBytes + 2 * bitmaps) << "bytes of times and values: " << sent;
    EXPECT_LT(sent, 100 * kDevices * kRows);
    size_t most = 0;
    for (const auto& entry : tabletsOf) most = std::max(most, entry.second);
    EXPECT_LE(calls, most + 1) << "tablets of the busiest device: " << most;
    // The cut holds the cells it sends close to those the rows carry.
    EXPECT_LE(cellsSent, 2 * kDevices * kRows * kCarried);
}

// A device whose rows each carry one of 97 columns: every value is stored where it was
// added, and of two rows of one time in one column the later added wins.
TEST_F(BatchWriterBoundsTest, RowsCutByColumnsKeepTheirValuesAndTheLaterOfOneTime) {
    BatchWriterOptions o;
    o.maxDelayMs = 0;
    BatchWriter writer(*session, o);
    const std::vector<TSDataType::TSDataType> types{TSDataType::INT64};
    for (int64_t t = 0; t < 200; ++t) {
        int64_t v = t;
        std::vector<char*> values{reinterpret_cast<char*>(&v)};
        writer.add("root.scatter.d", t, {"c" + std::to_string(t % 97)}, types, values);
    }
    // Again at time 5, in a column the first row of time 5 also named: this one is kept.
    int64_t later = -5;
    std::vector<char*> values{reinterpret_cast<char*>(&later)};
    writer.add("root.scatter.d", 5, {"c5"}, types, values);
    writer.flush();
    size_t stored = 0;
    for (int c = 0; c < 97; ++c) {
        stored += cluster().store().pointCount("root.scatter.d.c" + std::to_string(c));
    }
    EXPECT_EQ(stored, 200u);
    const auto result = cluster().store().rawData({"root.scatter.d.c5"}, {});
    ASSERT_EQ(result.times.size(), 3u);  // times 5, 102 and 199
    EXPECT_EQ(result.times[0], 5);
    EXPECT_EQ(result.rows[0][0].i, -5);
    EXPECT_EQ(result.rows[1][0].i, 102);
}

// A full buffer held by a frozen node: while its send is on the wire, what the writer counts
// includes, beyond the rows, the request in flight; the count stays within maxBufferedBytes
// and drops to nothing once the node answers.
TEST_F(BatchWriterBoundsTest, ASendInProgressCountsItsRequest) {
    BatchWriterOptions o;
    o.maxDelayMs = 0;
    o.maxRowsPerTablet = 2000;
    o.maxBufferedBytes = 4 * 1024 * 1024;
    const std::vector<std::string> names{"a", "b", "c", "d"};
    const std::vector<TSDataType::TSDataType> types(4, TSDataType::DOUBLE);
    std::vector<double> cells(4);
    std::vector<char*> values;
    for (double& cell : cells) values.push_back(reinterpret_cast<char*>(&cell));
    auto addRows = [&](BatchWriter& writer, size_t rows) {
        for (size_t t = 0; t < rows; ++t) {
            for (size_t c = 0; c < 4; ++c) cells[c] = static_cast<double>(t + c);
            writer.add("root.held.d", static_cast<int64_t>(t), names, types, values);
        }
    };
    // The same rows, buffered and not sent: what they count alone.
    size_t rowsAlone = 0;
    {
        BatchWriterOptions unsent = o;
        unsent.maxRowsPerTablet = 1000000;
        BatchWriter writer(*session, unsent);
        addRows(writer, 2000);
        rowsAlone = writer.bufferedBytes();
        writer.close();
    }
    cluster().clearRequests();
    BatchWriter writer(*session, o);
    HeldCall held = cluster().hold(0, "insertTablets");
    addRows(writer, 2000);  // the buffer is full: the background thread sends it
    ASSERT_TRUE(held.waitEntered());
    const auto requests = cluster().requests("insertTablets");
    ASSERT_EQ(requests.size(), 1u);
    const size_t request =
        orvex::wiretest::writeBytes(*requests[0].as<TSInsertTabletsReq>()).size();
    const size_t counted = writer.bufferedBytes();
    EXPECT_EQ(writer.bufferedRows(), 2000u);
    // The rows and the encoded request at least.
    EXPECT_GE(counted, rowsAlone + request) << "rows alone " << rowsAlone;
    EXPECT_LE(counted, o.maxBufferedBytes);
    held.release();
    writer.flush();
    EXPECT_EQ(writer.bufferedBytes(), 0u);
    EXPECT_EQ(writer.bufferedRows(), 0u);
}

}  // namespace
