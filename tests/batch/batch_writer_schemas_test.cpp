// Devices (tree model) and tables (table model) whose column names overlap with other types
// and categories, through one writer: each buffer's rows are checked against the columns its
// own device or table named, and every row taken is stored as added.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "TableSession.h"
#include "batch/BatchTestSupport.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"

using namespace orvex::cluster;
using orvex::test::noDelay;
using T = TSDataType::TSDataType;

namespace {

enum class Model { Tree, Table };

const char* modelName(Model model) { return model == Model::Tree ? "tree" : "table"; }

// A cell of a row: its column, and its value in text form (a number for a numeric type),
// none for a null.
struct Cell {
    std::string name;
    T type;
    ColumnCategory category;
    std::optional<std::string> value;
};

struct Row {
    std::string key;  // the device or table
    int64_t time;
    std::vector<Cell> cells;
};

Value valueOf(const Cell& cell) {
    switch (cell.type) {
        case TSDataType::INT64:
            return Value::integer(kInt64, std::stoll(*cell.value));
        case TSDataType::DOUBLE:
            return Value::real(kDouble, std::stod(*cell.value));
        case TSDataType::STRING:
            return Value::bytes(kString, *cell.value);
        default:
            return Value::bytes(kText, *cell.value);
    }
}

std::string shown(const Value& value) {
    return std::string(typeName(value.type)) + " " + value.toString();
}

// A row as add() and addRow() take it, its values kept here.
struct Arguments {
    explicit Arguments(const Row& row) : numbers(row.cells.size()), texts(row.cells.size()) {
        for (size_t i = 0; i < row.cells.size(); ++i) {
            const Cell& cell = row.cells[i];
            names.push_back(cell.name);
            types.push_back(cell.type);
            categories.push_back(cell.category);
            char* value = nullptr;
            if (cell.value && cell.type == TSDataType::INT64) {
                const int64_t n = std::stoll(*cell.value);
                std::memcpy(&numbers[i], &n, sizeof(n));
                value = reinterpret_cast<char*>(&numbers[i]);
            } else if (cell.value && cell.type == TSDataType::DOUBLE) {
                const double d = std::stod(*cell.value);
                std::memcpy(&numbers[i], &d, sizeof(d));
                value = reinterpret_cast<char*>(&numbers[i]);
            } else if (cell.value) {
                texts[i] = *cell.value;
                value = &texts[i][0];
            }
            values.push_back(value);
        }
    }
    std::vector<std::string> names;
    std::vector<T> types;
    std::vector<ColumnCategory> categories;
    std::vector<char*> values;
    std::vector<int64_t> numbers;
    std::vector<std::string> texts;
};

void add(BatchWriter& writer, Model model, const Row& row) {
    Arguments a(row);
    if (model == Model::Tree) {
        writer.add(row.key, row.time, a.names, a.types, a.values);
    } else {
        writer.addRow(row.key, row.time, a.names, a.types, a.categories, a.values);
    }
}

// What the node holds once the rows taken are stored: a row's values over what earlier rows
// left, a null leaving what is there. A table's rows are told apart by time and tag values
// (never empty here, so that a tag a row lacks, stored as "", is told from any value).
class Stored {
public:
    void take(Model model, const Row& row) {
        if (model == Model::Tree) {
            for (const Cell& cell : row.cells) {
                if (cell.value) tree_[row.key][cell.name][row.time] = shown(valueOf(cell));
            }
            return;
        }
        std::map<std::string, std::string> tags;
        for (const Cell& cell : row.cells) {
            if (cell.category == TAG) tagsOf_[row.key].insert(cell.name);
            if (cell.category == TAG && cell.value) tags[cell.name] = *cell.value;
        }
        auto& cells = table_[row.key][{row.time, tagKey(tags)}];
        for (const Cell& cell : row.cells) {
            if (cell.value) cells[cell.name] = shown(valueOf(cell));
        }
    }

    // Every device and table taken holds exactly the cells expected.
    void expectIn(ClusterStore& store) const {
        for (const auto& [device, expected] : tree_) {
            std::map<std::string, std::map<int64_t, std::string>> held;
            ResultSet stored = store.selectDevice(device, {});
            for (size_t r = 0; r < stored.times.size(); ++r) {
                for (size_t c = 0; c < stored.columns.size(); ++c) {
                    const Value& v = stored.rows[r][c];
                    if (v.isNull) continue;
                    held[stored.columns[c].substr(device.size() + 1)][stored.times[r]] = shown(v);
                }
            }
            EXPECT_EQ(held, expected) << "device " << device;
        }
        for (const auto& [table, expected] : table_) {
            std::map<std::pair<int64_t, std::string>, std::map<std::string, std::string>> held;
            ResultSet stored = store.selectTable(table, {});
            const std::set<std::string>& tagNames = tagsOf_.at(table);
            for (size_t r = 0; r < stored.times.size(); ++r) {
                std::map<std::string, std::string> tags, cells;
                for (size_t c = 1; c < stored.columns.size(); ++c) {  // 0: the time
                    const Value& v = stored.rows[r][c];
                    if (v.isNull) continue;
                    if (tagNames.count(stored.columns[c]) != 0) tags[stored.columns[c]] = v.s;
                    cells[stored.columns[c]] = shown(v);
                }
                held[{stored.times[r], tagKey(tags)}] = cells;
            }
            EXPECT_EQ(held, expected) << "table " << table;
        }
    }

private:
    static std::string tagKey(const std::map<std::string, std::string>& tags) {
        std::string key;
        for (const auto& [name, value] : tags) key += name + "=" + value + ";";
        return key;
    }

    std::map<std::string, std::map<std::string, std::map<int64_t, std::string>>> tree_;
    std::map<std::string,
             std::map<std::pair<int64_t, std::string>, std::map<std::string, std::string>>>
        table_;
    std::map<std::string, std::set<std::string>> tagsOf_;
};

class BatchWriterSchemasTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterSchemasTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
        tableSession = orvex::test::makeSession({cluster().url(0)});
        tableSession->setSqlDialect("table");
        tableSession->open();
        table = std::make_unique<TableSession>(tableSession);
    }
    void TearDown() override {
        table.reset();
        if (tableSession) tableSession->close();
        tableSession.reset();
        SessionClusterFixture::TearDown();
    }

    // A writer that sends only on flush(), so that a device's buffered columns are those its
    // rows named since the last one. All rows are added from this thread: one shard of the
    // writer takes them all, and each new buffer meets the columns of the one before.
    std::unique_ptr<BatchWriter> writer(Model model) {
        return model == Model::Tree ? std::make_unique<BatchWriter>(*session, noDelay())
                                    : std::make_unique<BatchWriter>(*table, noDelay());
    }

    std::shared_ptr<Session> tableSession;
    std::unique_ptr<TableSession> table;
};

Cell cell(std::string name, T type, std::string value, ColumnCategory category = FIELD) {
    return Cell{std::move(name), type, category, std::move(value)};
}
Cell null(std::string name, T type, ColumnCategory category = FIELD) {
    return Cell{std::move(name), type, category, std::nullopt};
}

// A second device (table) whose first row names the first columns of the one before it, then
// the others with types and categories of its own; or that names the same columns, each
// device then adding another with a type of its own: each row is taken and stored.
TEST_F(BatchWriterSchemasTest, ABuffersRowsAreCheckedAgainstItsOwnColumnsOnly) {
    constexpr T I64 = TSDataType::INT64, F64 = TSDataType::DOUBLE, TXT = TSDataType::TEXT,
                STR = TSDataType::STRING;
    struct Case {
        const char* name;
        Model model;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases = {
        {"then another type",
         Model::Tree,
         {{"root.schemas.c0.a", 1, {cell("s", I64, "1"), cell("v", I64, "2")}},
          {"root.schemas.c0.b", 1, {cell("s", I64, "3")}},
          {"root.schemas.c0.b", 2, {cell("v", TXT, "x")}}}},
        {"then another type beside the first columns",
         Model::Tree,
         {{"root.schemas.c1.a", 1, {cell("s", I64, "1"), cell("v", I64, "2"), cell("w", I64, "3")}},
          {"root.schemas.c1.b", 1, {cell("s", I64, "4"), cell("v", I64, "5")}},
          {"root.schemas.c1.b", 2, {cell("s", I64, "6"), cell("w", F64, "0.5")}}}},
        {"then another type as a null",
         Model::Tree,
         {{"root.schemas.c2.a", 1, {cell("s", I64, "1"), cell("v", I64, "2")}},
          {"root.schemas.c2.b", 1, {cell("s", I64, "3")}},
          {"root.schemas.c2.b", 2, {null("v", TXT), cell("w", I64, "4")}},
          {"root.schemas.c2.b", 3, {cell("v", TXT, "y")}}}},
        {"the same columns, each device widening its own",
         Model::Tree,
         {{"root.schemas.c3.a", 1, {cell("s", I64, "1"), cell("v", I64, "2")}},
          {"root.schemas.c3.b", 1, {cell("s", I64, "3"), cell("v", I64, "4")}},
          {"root.schemas.c3.b", 2, {cell("s", I64, "5"), cell("v", I64, "6"), cell("w", TXT, "z")}},
          {"root.schemas.c3.a", 2, {cell("s", I64, "7"), cell("v", I64, "8"), cell("w", I64, "9")}},
          {"root.schemas.c3.c", 1, {cell("s", I64, "10"), cell("v", I64, "11")}},
          {"root.schemas.c3.c", 2, {cell("w", F64, "1.5")}}}},
        {"then another type",
         Model::Table,
         {{"c0a", 1, {cell("id", STR, "p", TAG), cell("v", I64, "1")}},
          {"c0b", 1, {cell("id", STR, "p", TAG)}},
          {"c0b", 2, {cell("id", STR, "p", TAG), cell("v", TXT, "x")}}}},
        {"then a field as a tag",
         Model::Table,
         {{"c1a", 1, {cell("id", STR, "p", TAG), cell("v", STR, "f")}},
          {"c1b", 1, {cell("id", STR, "p", TAG)}},
          {"c1b", 2, {cell("id", STR, "p", TAG), cell("v", STR, "q", TAG)}}}},
        {"then a tag as a field",
         Model::Table,
         {{"c2a", 1, {cell("id", STR, "p", TAG), cell("v", STR, "q", TAG)}},
          {"c2b", 1, {cell("id", STR, "p", TAG)}},
          {"c2b", 2, {cell("id", STR, "p", TAG), cell("v", STR, "f")}}}},
        {"the same columns, each table widening its own",
         Model::Table,
         {{"c3a", 1, {cell("id", STR, "p", TAG), cell("v", I64, "1")}},
          {"c3b", 1, {cell("id", STR, "p", TAG), cell("v", I64, "2")}},
          {"c3b", 2, {cell("id", STR, "p", TAG), cell("v", I64, "3"), cell("w", TXT, "z")}},
          {"c3a", 2, {cell("id", STR, "p", TAG), cell("v", I64, "4"), cell("w", I64, "5")}},
          {"c3c", 1, {cell("id", STR, "p", TAG), cell("v", I64, "6")}},
          {"c3c", 2, {cell("id", STR, "q", TAG), cell("w", F64, "2.5")}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(modelName(c.model)) + ": " + c.name);
        Stored stored;
        {
            std::unique_ptr<BatchWriter> w = writer(c.model);
            for (size_t r = 0; r < c.rows.size(); ++r) {
                try {
                    add(*w, c.model, c.rows[r]);
                    stored.take(c.model, c.rows[r]);
                } catch (const OrvexException& e) {
                    ADD_FAILURE() << "row " << r << " refused: " << e.what();
                }
            }
            w->flush();
        }
        stored.expectIn(cluster().store());
    }
}

// Sets the row's cell of `cell`'s name to `cell`, or adds it.
void put(Row& row, Cell cell) {
    for (Cell& other : row.cells) {
        if (other.name == cell.name) {
            other = std::move(cell);
            return;
        }
    }
    row.cells.push_back(std::move(cell));
}

// The seed of a run: ORVEX_SCHEMAS_SEED when set, to try others or repeat one; else a fixed
// one, so that the suite's outcome does not change from run to run.
uint64_t seedOfRun() {
    const char* given = std::getenv("ORVEX_SCHEMAS_SEED");
    if (given != nullptr) return std::strtoull(given, nullptr, 10);
    return 20261217;
}

// Random rows of a few devices (tables) over five shared column names, each device giving a
// name a type (and category) of its own, with a few flushes between: every row is taken but
// those that name a column the device buffered since the last flush with another type or
// category, and the node then holds what a plain map of the rows taken holds.
TEST_F(BatchWriterSchemasTest, MixedSchemasAreStoredAsAPlainModelOfTheRows) {
    constexpr size_t kKeys = 12, kNames = 5, kRows = 12000, kFlushes = 60;
    const std::vector<T> fieldTypes = {TSDataType::INT64, TSDataType::DOUBLE, TSDataType::TEXT};
    for (Model model : {Model::Tree, Model::Table}) {
        const uint64_t seed = seedOfRun();
        SCOPED_TRACE(std::string(modelName(model)) + " writer, seed " + std::to_string(seed) +
                     " (run again with ORVEX_SCHEMAS_SEED=" + std::to_string(seed) + ")");
        std::mt19937_64 random(seed);
        auto chance = [&](unsigned percent) { return random() % 100 < percent; };
        const std::string run = "r" + std::to_string(seed % 1000000000);

        // Each key's columns: every name, its own type and category. A table's tags are
        // STRING and named by each of its rows, with a value.
        struct Key {
            std::string name;
            std::vector<T> types;
            std::vector<ColumnCategory> categories;
        };
        std::vector<Key> keys(kKeys);
        for (size_t k = 0; k < kKeys; ++k) {
            keys[k].name = model == Model::Tree ? "root.schemas." + run + ".d" + std::to_string(k)
                                                : run + "_t" + std::to_string(k);
            const size_t tag = random() % kNames;
            for (size_t n = 0; n < kNames; ++n) {
                const bool isTag = model == Model::Table && (n == tag || chance(20));
                keys[k].types.push_back(isTag ? TSDataType::STRING
                                              : fieldTypes[random() % fieldTypes.size()]);
                keys[k].categories.push_back(isTag ? TAG : FIELD);
            }
        }
        auto valueFor = [&](T type) {
            const int64_t n = static_cast<int64_t>(random() % 1000);
            if (type == TSDataType::INT64) return std::to_string(n);
            if (type == TSDataType::DOUBLE) return std::to_string(n) + ".25";
            return std::string(1, static_cast<char>('a' + n % 3)) + std::to_string(n % 7);
        };

        Stored stored;
        // Per key, the columns its buffer holds: named with a value since the last flush.
        std::map<std::string, std::map<std::string, std::pair<T, ColumnCategory>>> buffered;
        size_t taken = 0, refused = 0;
        std::unique_ptr<BatchWriter> w = writer(model);
        for (size_t r = 0; r < kRows; ++r) {
            const Key& key = keys[random() % kKeys];
            Row row{key.name, static_cast<int64_t>(random() % 400), {}};
            // Names in one order, often the first few: rows whose names start as another
            // device's columns do.
            const size_t upTo = chance(50) ? 1 + random() % kNames : kNames;
            for (size_t n = 0; n < kNames; ++n) {
                const bool isTag = key.categories[n] == TAG;
                if (!isTag && (n >= upTo || chance(40))) continue;
                Cell c{"c" + std::to_string(n), key.types[n], key.categories[n], std::nullopt};
                if (isTag || !chance(15)) c.value = valueFor(c.type);
                row.cells.push_back(std::move(c));
            }
            // At least one value (a table's tags have theirs); now and then a column out of
            // the order.
            bool anyValue = false;
            for (const Cell& c : row.cells) anyValue = anyValue || c.value.has_value();
            if (!anyValue || chance(10)) {
                const size_t n = random() % kNames;
                if (key.categories[n] == FIELD) {
                    put(row,
                        {"c" + std::to_string(n), key.types[n], FIELD, valueFor(key.types[n])});
                }
            }
            if (row.cells.size() > 1 && chance(10)) std::swap(row.cells.front(), row.cells.back());
            // Now and then a row that names a column its device buffered with another type
            // or category: the one refusal the writer may make.
            bool mismatched = false;
            const auto& own = buffered[key.name];
            if (!own.empty() && chance(5)) {
                auto column = own.begin();
                std::advance(column, random() % own.size());
                Cell c{column->first, column->second.first, column->second.second, std::nullopt};
                if (model == Model::Table && chance(50)) {
                    c.category = c.category == TAG ? FIELD : TAG;
                    c.type = TSDataType::STRING;
                } else {
                    while (c.type == column->second.first) {
                        c.type = fieldTypes[random() % fieldTypes.size()];
                    }
                }
                c.value = valueFor(c.type);
                put(row, std::move(c));
                mismatched = true;
            }
            try {
                add(*w, model, row);
                ++taken;
                if (mismatched) {
                    ADD_FAILURE() << "row " << r << " of " << row.key
                                  << " was taken against its buffered column's type or category";
                    break;
                }
                stored.take(model, row);
                for (const Cell& c : row.cells) {
                    if (c.value) buffered[row.key][c.name] = {c.type, c.category};
                }
            } catch (const OrvexException& e) {
                ++refused;
                if (!mismatched) {
                    ADD_FAILURE() << "row " << r << " of " << row.key << " refused: " << e.what();
                    break;
                }
            }
            if ((r + 1) % (kRows / kFlushes) == 0) {
                w->flush();
                buffered.clear();
            }
        }
        w->flush();
        w.reset();
        EXPECT_GT(refused, 0u);
        EXPECT_GT(taken, kRows / 2);
        stored.expectIn(cluster().store());
    }
}

}  // namespace
