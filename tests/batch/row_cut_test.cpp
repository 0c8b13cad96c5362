// The cut of a device's buffered rows into tablets, alone (no writer, no thread, no node):
// a table of shapes, each buffered, cut and made into tablets, checked against the rules of
// batch/RequestSize.h and batch/RowCut.h: every cell goes out once with its row's time, in
// time order; no tablet passes the target (but one of a single row) nor its own byte count;
// a tablet holds at most 8 times the cells its rows carry plus 4,096; and rows cut by columns
// send times and values within 1.5 times those of their cells each with its time.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Tablet.h"
#include "batch/RequestSize.h"
#include "batch/RowBuffer.h"
#include "batch/RowCut.h"

using orvex::batch::CutScratch;
using orvex::batch::Piece;
using orvex::batch::PreparedRow;
using orvex::batch::RowBuffer;
using orvex::batch::RowView;
using orvex::batch::cutRows;

namespace {

// One row as a test gives it: (column, value) cells, all of one type.
struct TestRow {
    int64_t time;
    std::vector<std::pair<std::string, std::string>> cells;  // value: text, or int64 digits
};

struct Shape {
    const char* name;
    TSDataType::TSDataType type;
    std::vector<TestRow> rows;
    size_t target;
    bool cutByColumns;  // the rows carry few of the columns: expected cut by columns
};

// The wire width of a fixed-width cell of `type`.
size_t widthOf(TSDataType::TSDataType type) {
    return type == TSDataType::TEXT ? 4 : 8;
}

// A cell as the test compares them: (time, column) -> value.
using Cells = std::map<std::pair<int64_t, std::string>, std::string>;

Cells cellsOf(const std::vector<TestRow>& rows) {
    Cells cells;
    // Of two rows with one time the later added wins, as it does on the node.
    for (const TestRow& row : rows) {
        for (const auto& cell : row.cells) cells[{row.time, cell.first}] = cell.second;
    }
    return cells;
}

std::vector<TestRow> rowsOf(size_t n, const std::function<TestRow(size_t)>& make) {
    std::vector<TestRow> rows;
    for (size_t i = 0; i < n; ++i) rows.push_back(make(i));
    return rows;
}

std::vector<Shape> shapes() {
    std::vector<Shape> table;
    table.push_back({"narrow", TSDataType::INT64,
                     rowsOf(20000, [](size_t i) {
                         return TestRow{static_cast<int64_t>(i), {{"v", std::to_string(i)}}};
                     }),
                     64 * 1024, false});
    table.push_back({"wide", TSDataType::INT64,
                     rowsOf(500, [](size_t i) {
                         TestRow row{static_cast<int64_t>(i), {}};
                         for (size_t c = 0; c < 300; ++c) {
                             row.cells.push_back({"c" + std::to_string(c), std::to_string(i + c)});
                         }
                         return row;
                     }),
                     256 * 1024, false});
    table.push_back({"sparse", TSDataType::INT64,
                     rowsOf(5000, [](size_t i) {
                         TestRow row{static_cast<int64_t>(i), {}};
                         for (size_t k = 0; k < 3; ++k) {
                             row.cells.push_back({"c" + std::to_string((i * 7 + k * 101) % 300),
                                                  std::to_string(i * 3 + k)});
                         }
                         return row;
                     }),
                     1024 * 1024, true});
    table.push_back({"long texts", TSDataType::TEXT,
                     rowsOf(40, [](size_t i) {
                         return TestRow{static_cast<int64_t>(i),
                                        {{"t", std::string(100000 + i, 'a' + i % 26)}}};
                     }),
                     1024 * 1024, false});
    // Rows past 64 KB are stored in blocks of their own, between rows that share blocks.
    table.push_back({"large and small texts", TSDataType::TEXT,
                     rowsOf(60, [](size_t i) {
                         const size_t bytes = i % 3 == 0 ? 70000 + i : 10 + i;
                         return TestRow{static_cast<int64_t>((i * 37) % 60),
                                        {{"t", std::string(bytes, 'a' + i % 26)}}};
                     }),
                     1024 * 1024, false});
    table.push_back({"one row", TSDataType::INT64,
                     {TestRow{7, {{"a", "1"}, {"b", "2"}, {"c", "3"}}}}, 64 * 1024, false});
    // Times out of order, repeated, and rows naming ever more columns.
    table.push_back({"unordered and widening", TSDataType::INT64,
                     rowsOf(3000, [](size_t i) {
                         TestRow row{static_cast<int64_t>((i * 7919) % 1000), {}};
                         for (size_t c = 0; c <= i % 10; ++c) {
                             row.cells.push_back({"w" + std::to_string(c), std::to_string(i)});
                         }
                         return row;
                     }),
                     128 * 1024, false});
    return table;
}

// Buffers the shape's rows as the writer does: each prepared, planned and appended.
std::unique_ptr<RowBuffer> bufferOf(const Shape& shape, const std::string& key) {
    auto buffer = std::make_unique<RowBuffer>(nullptr, 64 * 1024);
    PreparedRow prepared;
    for (const TestRow& row : shape.rows) {
        std::vector<std::string> names;
        std::vector<TSDataType::TSDataType> types;
        std::vector<int64_t> numbers;
        std::vector<char*> values;
        numbers.reserve(row.cells.size());
        for (const auto& cell : row.cells) {
            names.push_back(cell.first);
            types.push_back(shape.type);
        }
        for (const auto& cell : row.cells) {
            if (shape.type == TSDataType::TEXT) {
                values.push_back(const_cast<char*>(cell.second.c_str()));
            } else {
                numbers.push_back(std::stoll(cell.second));
                values.push_back(reinterpret_cast<char*>(&numbers.back()));
            }
        }
        RowView view;
        view.time = row.time;
        view.names = &names;
        view.types = &types;
        view.values = &values;
        prepared.prepare(key, view);
        buffer->plan(prepared);
        buffer->commit(prepared);
    }
    buffer->setKey(key);
    return buffer;
}

TEST(RowCutTest, EveryShapeIsCutWithinTheWireRules) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::string key = "root.cut.d";
        std::unique_ptr<RowBuffer> buffer = bufferOf(shape, key);
        std::vector<Piece> pieces;
        CutScratch scratch;
        buffer->setSendOrder(cutRows(buffer->stored(), shape.target, 0, pieces, scratch));
        ASSERT_FALSE(pieces.empty());
        // The shapes larger than their target go out in several tablets.
        EXPECT_EQ(pieces.size() > 1, shape.rows.size() > 1) << pieces.size();

        Cells sent;
        size_t timesAndValues = 0;  // of the tablets, nulls at their width
        size_t cellsWithTimes = 0;  // of the cells each sent with its row's time
        bool byColumns = false;
        for (const Piece& piece : pieces) {
            const Tablet tablet = buffer->makeTablet(piece);
            const size_t rows = tablet.rowSize;
            const size_t columns = tablet.schemas.size();
            byColumns = byColumns || !piece.picks.empty();
            size_t names = 0, rowWidth = 0, texts = 0, textsBefore = 0, cells = 0;
            for (size_t j = 0; j < columns; ++j) {
                names += tablet.schemas[j].first.size();
                rowWidth += widthOf(tablet.schemas[j].second);
                for (size_t r = 0; r < rows; ++r) {
                    if (tablet.bitMaps[j].isMarked(r)) continue;
                    ++cells;
                    std::string value;
                    if (shape.type == TSDataType::TEXT) {
                        value = *static_cast<std::string*>(
                            tablet.getValue(j, r, tablet.schemas[j].second));
                        texts += value.size();
                    } else {
                        value = std::to_string(*static_cast<int64_t*>(
                            tablet.getValue(j, r, tablet.schemas[j].second)));
                    }
                    cellsWithTimes += 8 + widthOf(shape.type) + texts - textsBefore;
                    textsBefore = texts;
                    const auto at = std::make_pair(tablet.timestamps[r], tablet.schemas[j].first);
                    // Of rows of one time, the later added goes later in the tablet.
                    sent[at] = value;
                }
            }
            EXPECT_TRUE(std::is_sorted(tablet.timestamps.begin(),
                                       tablet.timestamps.begin() + static_cast<long>(rows)));
            const size_t wire =
                orvex::batch::tabletBytes(key.size(), columns, names, rows, rowWidth, texts);
            EXPECT_LE(wire, piece.bytes);
            if (rows > 1) {
                EXPECT_LE(piece.bytes, shape.target);
            }
            EXPECT_LE(wire, orvex::batch::kRequestLimit);
            EXPECT_LE(rows * columns, 8 * cells + 4096);
            timesAndValues += rows * (8 + rowWidth) + texts;
        }
        EXPECT_EQ(sent, cellsOf(shape.rows));
        EXPECT_EQ(byColumns, shape.cutByColumns);
        if (shape.cutByColumns) {
            EXPECT_LE(timesAndValues, cellsWithTimes * 3 / 2);
        }
    }
}

}  // namespace
