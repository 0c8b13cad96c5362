// A row prepared the quick way (its thread's PreparedRow kept the schema of an earlier row,
// and its buffer knows that schema) must be stored exactly as one prepared from scratch. A
// table of row sequences, each fed through one PreparedRow reused across rows and through a
// fresh one per row, into buffers that then hold the same columns and the same bytes, and
// refuse the same rows with the same text. The rows are written into the same vectors each
// time, as a caller reusing its vectors does: a name changed in place must not be taken for
// the one it replaced.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "OrvexDate.h"
#include "batch/RowBuffer.h"

using orvex::batch::Columns;
using orvex::batch::PreparedRow;
using orvex::batch::RowBuffer;
using orvex::batch::RowView;

namespace {

using T = TSDataType::TSDataType;

// One row: its names, types, categories (none when empty) and values as text; a value of
// "-" is null.
struct Row {
    std::vector<std::string> names;
    std::vector<T> types;
    std::vector<std::string> values;
    std::vector<ColumnCategory> categories;
};

struct Case {
    const char* name;
    std::vector<Row> rows;
};

Row doubles(std::vector<std::string> names, const std::string& value = "1.5") {
    Row row;
    row.types.assign(names.size(), TSDataType::DOUBLE);
    row.values.assign(names.size(), value);
    row.names = std::move(names);
    return row;
}

Row withNull(Row row, size_t at) {
    row.values[at] = "-";
    return row;
}

Row withType(Row row, size_t at, T type) {
    row.types[at] = type;
    return row;
}

// Rows of names of every length class (1 to 3, 4 to 7, 8 to 16 and more bytes): every other
// row has one name changed in one byte (its first, one in the middle, or its last) from the
// row before and after it.
std::vector<Row> namesDifferingInOneByte() {
    const std::vector<std::string> base{
        "ab", "aXb", "abcde", "abcdefg", "abcdefgh", "abcdXfghijkl", "abcdefghijklmnop",
        "temperature_sensor_01"};
    std::vector<Row> rows{doubles(base)};
    for (size_t i = 0; i < base.size(); ++i) {
        for (size_t at : {size_t{0}, base[i].size() / 2, base[i].size() - 1}) {
            std::vector<std::string> names = base;
            names[i][at] = '#';
            rows.push_back(doubles(names));
            rows.push_back(doubles(base));
        }
    }
    return rows;
}

// Rows of 3 of 30 columns picked at random (a fixed seed), each pick repeated by the row after
// it one time in three: sparse rows, whose kept schema changes with almost every row.
std::vector<Row> sparseRows() {
    std::mt19937 random(11);
    std::vector<Row> rows;
    std::vector<std::string> names;
    for (int r = 0; r < 300; ++r) {
        if (names.empty() || random() % 3 != 0) {
            names.clear();
            while (names.size() < 3) {
                const std::string name = "c" + std::to_string(random() % 30);
                if (std::find(names.begin(), names.end(), name) == names.end()) {
                    names.push_back(name);
                }
            }
        }
        rows.push_back(doubles(names, std::to_string(r)));
    }
    return rows;
}

std::vector<Case> cases() {
    const Row abc = doubles({"a", "b", "c"});
    Row mixed{{"on", "i", "l", "f", "d"},
              {TSDataType::BOOLEAN, TSDataType::INT32, TSDataType::INT64, TSDataType::FLOAT,
               TSDataType::DOUBLE},
              {"1", "-7", "1099511627776", "0.25", "2.5"},
              {}};
    Row mixedOff = mixed;
    mixedOff.values[0] = "0";
    Row texts{{"day", "t", "n"},
              {TSDataType::DATE, TSDataType::TEXT, TSDataType::INT64},
              {"20240229", "some text", "3"},
              {}};
    Row otherText = texts;
    otherText.values[1] = "";
    Row tags = doubles({"region", "v"});
    tags.types[0] = TSDataType::STRING;
    tags.values[0] = "north";
    tags.categories = {TAG, FIELD};
    Row tagsAsFields = tags;
    tagsAsFields.categories = {FIELD, FIELD};
    return {
        {"the same names each row", {abc, abc, abc, abc}},
        {"a name changed in place to one of the same length",
         {abc, doubles({"a", "x", "c"}), abc, doubles({"a", "b", "d"})}},
        {"names in another order", {abc, doubles({"c", "a", "b"}), abc}},
        {"a null in a row of the kept names", {abc, withNull(abc, 1), abc, withNull(abc, 0)}},
        {"fewer names, then more", {abc, doubles({"a", "b"}), doubles({"a", "b", "c", "e"}), abc}},
        {"a type other than the buffered one is refused, then the rows go on",
         {abc, withType(abc, 2, TSDataType::INT64), abc}},
        {"a name given twice is refused each time",
         {doubles({"a", "a"}), doubles({"a", "a"}), abc}},
        {"cells of every fixed width", {mixed, mixedOff, mixed, withNull(mixed, 0), mixed}},
        {"dates and texts", {texts, otherText, texts, withNull(texts, 1), texts}},
        {"names that differ in one byte, at either end and in the middle",
         namesDifferingInOneByte()},
        {"sparse rows", sparseRows()},
        {"a table's columns, a category other than the buffered one refused",
         {tags, tags, tagsAsFields, tags}},
    };
}

// The values of a row in the forms add() takes, kept alive while the row is added.
struct Cells {
    std::vector<double> doubles;
    std::vector<int64_t> longs;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<char> bools;
    std::vector<OrvexDate> dates;
    std::vector<std::string> texts;
};

// Appends `value` to `store` (reserved: nothing moves) and points at it.
template <class V>
char* keep(std::vector<V>& store, typename std::vector<V>::value_type value) {
    store.push_back(std::move(value));
    return reinterpret_cast<char*>(&store.back());
}

std::string* keep(std::vector<std::string>& store, const std::string& value) {
    store.push_back(value);
    return &store.back();
}

// Writes `row` into the caller's vectors, in place where they have room.
void fill(const Row& row, std::vector<std::string>& names, std::vector<T>& types,
          std::vector<ColumnCategory>& categories, std::vector<char*>& values, Cells& cells) {
    const size_t n = row.names.size();
    names.resize(n);
    for (size_t i = 0; i < n; ++i) names[i].assign(row.names[i]);
    types = row.types;
    categories = row.categories;
    cells = Cells();
    cells.doubles.reserve(n);
    cells.longs.reserve(n);
    cells.ints.reserve(n);
    cells.floats.reserve(n);
    cells.bools.reserve(n);
    cells.dates.reserve(n);
    cells.texts.reserve(n);
    values.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const std::string& v = row.values[i];
        if (v == "-") continue;
        switch (row.types[i]) {
            case TSDataType::BOOLEAN:
                values[i] = keep(cells.bools, static_cast<char>(v == "1"));
                break;
            case TSDataType::INT32:
                values[i] = keep(cells.ints, std::stoi(v));
                break;
            case TSDataType::INT64:
                values[i] = keep(cells.longs, std::stoll(v));
                break;
            case TSDataType::FLOAT:
                values[i] = keep(cells.floats, std::stof(v));
                break;
            case TSDataType::DOUBLE:
                values[i] = keep(cells.doubles, std::stod(v));
                break;
            case TSDataType::DATE:
                values[i] = keep(cells.dates, parseIntToDate(std::stoi(v)));
                break;
            default:
                values[i] = const_cast<char*>(keep(cells.texts, v)->c_str());
                break;
        }
    }
}

// Buffers of one path: the rows go to `first`, then to `second`, made with first's columns as
// a shard makes its next buffer. Each row's outcome: "" when stored, else the refusal's text.
struct Path {
    std::unique_ptr<RowBuffer> first = std::make_unique<RowBuffer>(nullptr, 4096);
    std::unique_ptr<RowBuffer> second;
    std::vector<std::string> outcomes;
};

std::string add(RowBuffer& buffer, PreparedRow& prepared, const std::string& key,
                const RowView& view) {
    try {
        prepared.prepare(key, view);
        buffer.plan(prepared);
        buffer.commit(prepared);
        return "";
    } catch (const OrvexException& e) {
        return e.what();
    }
}

// Columns and rows, byte for byte.
void expectSameRows(const RowBuffer& quick, const RowBuffer& slow) {
    ASSERT_EQ(quick.rows(), slow.rows());
    EXPECT_EQ(quick.heldBytes(), slow.heldBytes());
    EXPECT_EQ(quick.payloadBytes(), slow.payloadBytes());
    const Columns* a = quick.stored().columns();
    const Columns* b = slow.stored().columns();
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a != nullptr) {
        ASSERT_EQ(a->size(), b->size());
        for (size_t c = 0; c < a->size(); ++c) {
            EXPECT_EQ((*a)[c].name, (*b)[c].name);
            EXPECT_EQ((*a)[c].type, (*b)[c].type);
            EXPECT_EQ((*a)[c].category, (*b)[c].category);
        }
    }
    std::vector<std::string> rowsA, rowsB;
    quick.stored().forEachRow([&](const char* at, size_t) {
        rowsA.emplace_back(at, quick.stored().rowBytes(at, nullptr));
    });
    slow.stored().forEachRow([&](const char* at, size_t) {
        rowsB.emplace_back(at, slow.stored().rowBytes(at, nullptr));
    });
    EXPECT_EQ(rowsA, rowsB);
}

TEST(PreparedRowTest, AKeptSchemaStoresRowsAsPreparingFromScratchDoes) {
    const std::string key = "root.prepared.d";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The caller's vectors, reused across rows.
        std::vector<std::string> names;
        std::vector<T> types;
        std::vector<ColumnCategory> categories;
        std::vector<char*> values;
        Cells cells;
        PreparedRow reused;
        Path quick, slow;
        for (int pass = 0; pass < 2; ++pass) {
            int64_t time = 0;
            for (const Row& row : c.rows) {
                fill(row, names, types, categories, values, cells);
                RowView view;
                view.time = ++time;
                view.names = &names;
                view.types = &types;
                view.categories = row.categories.empty() ? nullptr : &categories;
                view.values = &values;
                PreparedRow fresh;
                RowBuffer& q = pass == 0 ? *quick.first : *quick.second;
                RowBuffer& s = pass == 0 ? *slow.first : *slow.second;
                quick.outcomes.push_back(add(q, reused, key, view));
                slow.outcomes.push_back(add(s, fresh, key, view));
            }
            if (pass == 0) {
                quick.second = std::make_unique<RowBuffer>(quick.first->columns(), 4096);
                slow.second = std::make_unique<RowBuffer>(slow.first->columns(), 4096);
            }
        }
        EXPECT_EQ(quick.outcomes, slow.outcomes);
        expectSameRows(*quick.first, *slow.first);
        expectSameRows(*quick.second, *slow.second);
    }
}

// Sparse rows of many devices in one shard, as the writer keeps them: each device's buffer
// made with the columns of the shard's last buffer made with columns of its own, and every
// device's first row naming the same columns, so that a schema known to one buffer meets
// columns other buffers share and widen.
TEST(PreparedRowTest, SparseDevicesOfOneShardStoreRowsAsFromScratch) {
    constexpr size_t kDevices = 200, kRows = 60, kColumns = 300;
    std::mt19937_64 random(7);
    std::vector<std::string> columns;
    for (size_t c = 0; c < kColumns; ++c) columns.push_back("s" + std::to_string(c));
    struct Shard {
        std::vector<std::unique_ptr<RowBuffer>> buffers;
        std::shared_ptr<Columns> recent;
    } quick, slow;
    quick.buffers.resize(kDevices);
    slow.buffers.resize(kDevices);
    PreparedRow reused;
    std::vector<std::string> names(3);
    const std::vector<T> types(3, TSDataType::INT64);
    std::vector<int64_t> cells(3);
    std::vector<char*> values(3);
    for (size_t j = 0; j < 3; ++j) values[j] = reinterpret_cast<char*>(&cells[j]);
    std::vector<std::string> keys;
    for (size_t d = 0; d < kDevices; ++d) keys.push_back("root.sparse.d" + std::to_string(d));
    for (size_t t = 0; t < kRows; ++t) {
        for (size_t d = 0; d < kDevices; ++d) {
            for (size_t j = 0; j < 3; ++j) {
                std::string name = columns[j];  // every device's first row: s0, s1, s2
                if (t > 0) {
                    do {
                        name = columns[random() % kColumns];
                    } while (std::find(names.begin(), names.begin() + j, name) !=
                             names.begin() + j);
                }
                names[j] = name;
                cells[j] = static_cast<int64_t>(t * 7 + j);
            }
            RowView view;
            view.time = static_cast<int64_t>(t);
            view.names = &names;
            view.types = &types;
            view.values = &values;
            PreparedRow fresh;
            for (int path = 0; path < 2; ++path) {
                Shard& shard = path == 0 ? quick : slow;
                PreparedRow& prepared = path == 0 ? reused : fresh;
                auto& buffer = shard.buffers[d];
                const bool made = !buffer;
                if (made) buffer = std::make_unique<RowBuffer>(shard.recent, 4096);
                ASSERT_EQ(add(*buffer, prepared, keys[d], view), "");
                if (made && buffer->columns() != shard.recent) shard.recent = buffer->columns();
            }
        }
    }
    for (size_t d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(keys[d]);
        expectSameRows(*quick.buffers[d], *slow.buffers[d]);
    }
}

}  // namespace
