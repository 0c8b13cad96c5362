// The cut of a device's buffered rows into tablets, alone (no writer, no thread, no node):
// a table of shapes, each buffered, cut and made into tablets, checked against the rules of
// batch/RequestSize.h and batch/RowCut.h: every cell goes out once with its row's time, in
// time order; no tablet passes the target (but one of a single row) nor its own byte count;
// a tablet holds at most 8 times the cells its rows carry plus 4,096; and rows cut by columns
// send times and values within 1.5 times those of their cells each with its time. Then the
// encoding of each piece straight from the rows: byte for byte what the session encodes of
// the piece's tablet, and read back into that tablet when handed back.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "SessionUtils.h"
#include "Tablet.h"
#include "batch/HeldBytes.h"
#include "batch/PieceEncoding.h"
#include "batch/RequestSize.h"
#include "batch/RowBuffer.h"
#include "batch/RowCut.h"

using orvex::EncodedTablet;
using orvex::batch::CutScratch;
using orvex::batch::EncodeScratch;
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

// The session's encoding of a tablet, as a request entry holds it: kept columns' names and
// types, values, times and rows (empty names when no column is kept).
EncodedTablet sessionEncoding(const Tablet& tablet) {
    EncodedTablet out;
    std::shared_ptr<const Tablet> kept = SessionUtils::filterNullColumns(tablet);
    out.device = tablet.deviceId;
    out.rows = static_cast<int32_t>(tablet.rowSize);
    if (!kept) return out;
    for (const auto& schema : kept->schemas) {
        out.measurements.push_back(schema.first);
        out.types.push_back(static_cast<int32_t>(schema.second));
    }
    out.values = SessionUtils::getValue(*kept);
    out.timestamps = SessionUtils::getTime(*kept);
    return out;
}

size_t firstDifference(const std::string& a, const std::string& b) {
    return static_cast<size_t>(
        std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
        a.begin());
}

void expectSameEncoding(const EncodedTablet& got, const EncodedTablet& want) {
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.measurements, want.measurements);
    EXPECT_EQ(got.types, want.types);
    EXPECT_TRUE(got.values == want.values)
        << got.values.size() << " vs " << want.values.size() << " first difference at "
        << firstDifference(got.values, want.values);
    EXPECT_TRUE(got.timestamps == want.timestamps);
}

// Every piece of every shape, encoded from the rows into fields that held another piece's
// bytes (as a send reuses them): the session's encoding of the piece's tablet; and the
// tablet read back from it encodes the same again.
void expectPiecesEncodeAsTablets(RowBuffer& buffer, const std::vector<Piece>& pieces) {
    EncodedTablet encoded;
    EncodeScratch scratch;
    for (const Piece& piece : pieces) {
        orvex::batch::encodePiece(buffer.stored(), buffer.sendOrder(), piece, encoded, scratch);
        const EncodedTablet want = sessionEncoding(buffer.makeTablet(piece));
        expectSameEncoding(encoded, want);
        if (encoded.measurements.empty()) continue;
        expectSameEncoding(sessionEncoding(orvex::batch::tabletOf(EncodedTablet(encoded))), want);
    }
}

TEST(RowCutTest, EveryPieceIsEncodedAsItsTabletWouldBe) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        std::unique_ptr<RowBuffer> buffer = bufferOf(shape, "root.cut.d");
        std::vector<Piece> pieces;
        CutScratch scratch;
        buffer->setSendOrder(cutRows(buffer->stored(), shape.target, 0, pieces, scratch));
        expectPiecesEncodeAsTablets(*buffer, pieces);
    }
}

// A send encodes into tablets kept from its earlier calls, whatever their size. Whatever
// the tablet held before (nothing, the largest piece of every shape, the smallest), a piece
// encoded into it and fitted holds no more heap than the piece is counted at, and encodes
// as its tablet would; a kept tablet that already holds enough keeps its buffers.
TEST(RowCutTest, AKeptTabletHoldsNoMoreThanItsPieceIsCountedAt) {
    struct Cut {
        std::unique_ptr<RowBuffer> buffer;
        std::vector<Piece> pieces;
    };
    std::vector<Cut> cuts;
    for (const Shape& shape : shapes()) {
        Cut cut{bufferOf(shape, "root.cut.kept.device.of.a.long.name"), {}};
        CutScratch scratch;
        cut.buffer->setSendOrder(
            cutRows(cut.buffer->stored(), shape.target, 0, cut.pieces, scratch));
        cuts.push_back(std::move(cut));
    }
    EncodeScratch scratch;
    // The piece's count, with its values' bytes as a fresh encoding has them.
    auto countOf = [&](const RowBuffer& buffer, const Piece& piece) {
        EncodedTablet fresh;
        orvex::batch::encodePiece(buffer.stored(), buffer.sendOrder(), piece, fresh, scratch);
        const size_t counted = orvex::batch::encodedMemory(piece, buffer.key(),
                                                           *buffer.columns(), fresh.values.size());
        EXPECT_LE(orvex::batch::encodedHeap(fresh), counted);
        return counted;
    };
    EncodedTablet largest, smallest;
    size_t most = 0, least = SIZE_MAX;
    for (const Cut& cut : cuts) {
        for (const Piece& piece : cut.pieces) {
            EncodedTablet encoded;
            orvex::batch::encodePiece(cut.buffer->stored(), cut.buffer->sendOrder(), piece,
                                      encoded, scratch);
            const size_t heap = orvex::batch::encodedHeap(encoded);
            if (heap > most) most = heap, largest = encoded;
            if (heap < least) least = heap, smallest = encoded;
        }
    }
    // What the tablet held before: a copy takes capacities of its sizes, so the largest is
    // given a buffer as large as the largest piece's whole heap as well.
    largest.timestamps.reserve(most);
    const std::vector<std::pair<const char*, EncodedTablet>> keptBefore{
        {"nothing", EncodedTablet()},
        {"the largest piece", largest},
        {"the smallest piece", smallest},
    };
    for (const auto& [before, tablet] : keptBefore) {
        SCOPED_TRACE(before);
        for (const Cut& cut : cuts) {
            for (const Piece& piece : cut.pieces) {
                const size_t counted = countOf(*cut.buffer, piece);
                EncodedTablet kept = tablet;
                kept.timestamps.reserve(tablet.timestamps.capacity());
                orvex::batch::encodePiece(cut.buffer->stored(), cut.buffer->sendOrder(), piece,
                                          kept, scratch);
                orvex::batch::fitEncoded(kept, counted);
                EXPECT_LE(orvex::batch::encodedHeap(kept), counted);
                expectSameEncoding(kept, sessionEncoding(cut.buffer->makeTablet(piece)));
            }
        }
    }
    // Kept from the same piece: written over in place.
    const Cut& cut = cuts.front();
    const Piece& piece = cut.pieces.front();
    EncodedTablet kept;
    orvex::batch::encodePiece(cut.buffer->stored(), cut.buffer->sendOrder(), piece, kept, scratch);
    const char* values = kept.values.data();
    orvex::batch::encodePiece(cut.buffer->stored(), cut.buffer->sendOrder(), piece, kept, scratch);
    orvex::batch::fitEncoded(kept, countOf(*cut.buffer, piece));
    EXPECT_EQ(kept.values.data(), values);
}

// Adds a row to the buffer as the writer does: prepared, planned and appended.
void addRow(RowBuffer& buffer, const std::string& key, int64_t time,
            const std::vector<std::string>& names,
            const std::vector<TSDataType::TSDataType>& types, const std::vector<char*>& values) {
    PreparedRow prepared;
    RowView view;
    view.time = time;
    view.names = &names;
    view.types = &types;
    view.values = &values;
    prepared.prepare(key, view);
    buffer.plan(prepared);
    buffer.commit(prepared);
}

// Every kind, each column null in some rows, rows out of order and of changing shapes, cut
// into pieces by rows and by columns.
TEST(RowCutTest, EveryKindIsEncodedWithItsNulls) {
    const std::vector<std::string> names{"b", "i", "l", "f", "d", "day", "t", "blob"};
    const std::vector<TSDataType::TSDataType> types{
        TSDataType::BOOLEAN, TSDataType::INT32, TSDataType::INT64, TSDataType::FLOAT,
        TSDataType::DOUBLE,  TSDataType::DATE,  TSDataType::TEXT,  TSDataType::BLOB};
    for (size_t target : {size_t{4096}, size_t{1024 * 1024}}) {
        for (size_t rows : {size_t{1}, size_t{9}, size_t{700}}) {
            SCOPED_TRACE(std::to_string(rows) + " rows, target " + std::to_string(target));
            RowBuffer buffer(nullptr, 64 * 1024);
            const std::string key = "root.kinds.d";
            for (size_t r = 0; r < rows; ++r) {
                bool b = r % 2 == 1;
                int32_t i = static_cast<int32_t>(r) * -7;
                int64_t l = static_cast<int64_t>(r) << 40;
                float f = static_cast<float>(r) / 3;
                double d = static_cast<double>(r) * 1.5;
                OrvexDate day = parseIntToDate(20240101 + static_cast<int32_t>(r % 28));
                const std::string t = std::string(r % 5, 'x') + std::to_string(r);
                const std::string blob(r % 3, static_cast<char>(r));
                std::vector<char*> values{
                    reinterpret_cast<char*>(&b),  reinterpret_cast<char*>(&i),
                    reinterpret_cast<char*>(&l),  reinterpret_cast<char*>(&f),
                    reinterpret_cast<char*>(&d),  reinterpret_cast<char*>(&day),
                    const_cast<char*>(t.c_str()), const_cast<char*>(blob.c_str())};
                // Column c is null in rows where (r + c) % 4 == 0, and a row of 16 or more is
                // missing the first columns altogether: the shapes change.
                for (size_t c = 0; c < values.size(); ++c) {
                    if ((r + c) % 4 == 0 || (r >= 16 && r % 16 < 3 && c < 4)) values[c] = nullptr;
                }
                addRow(buffer, key, static_cast<int64_t>((r * 7919) % (rows + 3)), names, types,
                       values);
            }
            buffer.setKey(key);
            std::vector<Piece> pieces;
            CutScratch scratch;
            buffer.setSendOrder(cutRows(buffer.stored(), target, 0, pieces, scratch));
            ASSERT_FALSE(pieces.empty());
            expectPiecesEncodeAsTablets(buffer, pieces);
        }
    }
}

// A piece of a column group whose rows hold none of one of its columns sends that column
// not at all, as the session leaves out a column of nulls.
TEST(RowCutTest, AColumnWithoutACellInItsPieceIsLeftOut) {
    RowBuffer buffer(nullptr, 64 * 1024);
    const std::string key = "root.kinds.e";
    const std::vector<std::string> names{"a", "b"};
    const std::vector<TSDataType::TSDataType> types(2, TSDataType::INT64);
    for (int64_t r = 0; r < 4; ++r) {
        int64_t v = r;
        std::vector<char*> values{r < 2 ? reinterpret_cast<char*>(&v) : nullptr,
                                  r >= 2 ? reinterpret_cast<char*>(&v) : nullptr};
        addRow(buffer, key, r, names, types, values);
    }
    buffer.setKey(key);
    std::vector<Piece> pieces;
    CutScratch scratch;
    buffer.setSendOrder(cutRows(buffer.stored(), 1 << 20, 0, pieces, scratch));
    ASSERT_EQ(pieces.size(), 1u);
    // The rows of the first two alone: their tablet's column b is all null.
    Piece first = pieces.front();
    first.to = first.from + 2;
    first.full = false;
    EncodedTablet encoded;
    EncodeScratch encodeScratch;
    orvex::batch::encodePiece(buffer.stored(), buffer.sendOrder(), first, encoded, encodeScratch);
    EXPECT_EQ(encoded.measurements, std::vector<std::string>{"a"});
    expectSameEncoding(encoded, sessionEncoding(buffer.makeTablet(first)));
}

}  // namespace
