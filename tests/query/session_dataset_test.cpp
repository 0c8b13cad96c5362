// SessionDataSet: rows as RowRecords, the DataIterator, closing, and how
// createSessionDataSet hands the response's fields to the cursor.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "Exceptions.h"
#include "SessionDataSet.h"
#include "support/ScriptedRpc.h"
#include "support/TsBlockBuilder.h"

using orvex::test::intCell;
using orvex::test::nullCell;
using orvex::test::realCell;
using orvex::test::ScriptedRpc;
using orvex::test::textCell;
using orvex::test::TsBlockBuilder;

namespace {

class SessionDataSetTest : public ::testing::Test {
protected:
    std::unique_ptr<SessionDataSet> create(std::vector<std::string> blocks,
                                           std::vector<std::string> names,
                                           std::vector<std::string> types,
                                           bool ignoreTimeStamp = false, bool moreData = false) {
        return createSessionDataSet("select *", names, types, {}, /*queryId*/ 31,
                                    /*statementId*/ 4, rpc.client(), /*sessionId*/ 8, blocks,
                                    ignoreTimeStamp, /*timeout*/ -1, moreData, /*fetchSize*/ 50,
                                    "+00:00", 1000, indexList);
    }

    int closes() const { return static_cast<int>(rpc.closeRequests().size()); }

    ScriptedRpc rpc;
    std::vector<int32_t> indexList;
};

std::string twoIntRows() {
    return TsBlockBuilder()
        .times({10, 20})
        .column(TSDataType::INT32, {intCell(1), intCell(2)})
        .column(TSDataType::INT32, {intCell(3), nullCell()})
        .build();
}

}  // namespace

// Checks three things in one pass over the two rows of twoIntRows. A repeated hasNext() does not
// skip a row, and next() advances without a hasNext() first. The close request goes out exactly
// when next() first returns nullptr. Neither closeOperationHandle(false) nor destruction of an
// exhausted set sends a second close.
TEST_F(SessionDataSetTest, HasNextThenNextYieldsEachRowOnce) {
    rpc.replyClose(ScriptedRpc::status(200));
    auto set = create({twoIntRows()}, {"s1", "s2"}, {"INT32", "INT32"});
    // Because ignoreTimeStamp is false, a "Time" column of type INT64 is put in front of the
    // declared columns. The row's fields still hold only the two value columns.
    EXPECT_EQ(set->getColumnNames(), (std::vector<std::string>{"Time", "s1", "s2"}));
    EXPECT_EQ(set->getColumnTypeList(), (std::vector<std::string>{"INT64", "INT32", "INT32"}));

    EXPECT_TRUE(set->hasNext());
    EXPECT_TRUE(set->hasNext());  // does not move again
    auto first = set->next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->timestamp, 10);
    ASSERT_EQ(first->fields.size(), 2u);
    EXPECT_EQ(first->fields[0].intValue.value(), 1);
    EXPECT_EQ(first->fields[1].intValue.value(), 3);

    auto second = set->next();  // next() alone moves too
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->timestamp, 20);
    // A null cell does not keep the column's declared INT32 type. It becomes a field of type
    // UNKNOWN that reports isNull().
    EXPECT_EQ(second->fields[1].dataType, TSDataType::UNKNOWN);  // null cell
    EXPECT_TRUE(second->fields[1].isNull());
    EXPECT_EQ(closes(), 0);
    EXPECT_EQ(set->next(), nullptr);
    EXPECT_EQ(closes(), 1);  // closed before the empty pointer came back
    EXPECT_FALSE(set->hasNext());
    set->closeOperationHandle(false);  // exhausted: nothing more is sent
    set.reset();
    EXPECT_EQ(closes(), 1);
}

// Builds a single row at time 7 with one column of each declared type. It checks which Field
// member each type fills, and how RowRecord::toString prints the row.
TEST_F(SessionDataSetTest, FieldsByType) {
    rpc.replyClose(ScriptedRpc::status(200));
    const std::string block = TsBlockBuilder()
                                  .times({7})
                                  .column(TSDataType::BOOLEAN, {intCell(1)})
                                  .column(TSDataType::INT64, {intCell(-9)})
                                  .column(TSDataType::FLOAT, {realCell(0.5)})
                                  .column(TSDataType::DOUBLE, {realCell(2.25)})
                                  .column(TSDataType::TEXT, {textCell("txt")})
                                  .column(TSDataType::TIMESTAMP, {intCell(1700000000000)})
                                  .column(TSDataType::DATE, {intCell(20000101)})
                                  .column(TSDataType::BLOB, {textCell(std::string("\0\1", 2))})
                                  .column(TSDataType::STRING, {textCell("str")})
                                  .column(TSDataType::OBJECT, {textCell("obj")})
                                  .build();
    auto set = create({block}, {"b", "l", "f", "d", "t", "ts", "dt", "bl", "s", "o"},
                      {"BOOLEAN", "INT64", "FLOAT", "DOUBLE", "TEXT", "TIMESTAMP", "DATE", "BLOB",
                       "STRING", "OBJECT"});
    auto row = set->next();
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->fields.size(), 10u);
    const auto& f = row->fields;
    EXPECT_EQ(f[0].dataType, TSDataType::BOOLEAN);
    EXPECT_TRUE(f[0].boolValue.value());
    EXPECT_EQ(f[1].longValue.value(), -9);
    EXPECT_EQ(f[2].floatValue.value(), 0.5f);
    EXPECT_EQ(f[3].doubleValue.value(), 2.25);
    EXPECT_EQ(f[4].stringValue.value(), "txt");
    EXPECT_EQ(f[5].dataType, TSDataType::TIMESTAMP);
    // The number stays in longValue; stringValue is left unset.
    EXPECT_EQ(f[5].longValue.value(), 1700000000000);  // the raw number, not text
    EXPECT_FALSE(f[5].stringValue.is_initialized());
    EXPECT_EQ(f[6].dataType, TSDataType::DATE);
    // The DATE cell holds the integer 20000101, which comes back as the date 2000-01-01.
    EXPECT_EQ(f[6].dateValue.value().toIsoExtendedString(), "2000-01-01");
    EXPECT_EQ(f[7].stringValue.value(), std::string("\0\1", 2));  // BLOB bytes
    EXPECT_EQ(f[8].stringValue.value(), "str");
    EXPECT_EQ(f[9].dataType, TSDataType::OBJECT);
    EXPECT_EQ(f[9].stringValue.value(), "obj");
    // The expected text is tab separated, starts with the timestamp, prints floats with six
    // decimals and ends in a newline. Its length of 68 is given explicitly because the BLOB's NUL
    // byte would otherwise end the literal. The tally is 2+5+3+9+9+4+14+11+3+4+4 = 68.
    EXPECT_EQ(row->toString(), std::string("7\ttrue\t-9\t0.500000\t2.250000\ttxt\t1700000000000\t"
                                           "2000-01-01\t\0\1\tstr\tobj\n",
                                           68));
}

// With ignoreTimeStamp true, no "Time" column is added. The two value columns are the only fields,
// while the row still carries its time of 10.
TEST_F(SessionDataSetTest, WithoutTimeColumnEveryColumnIsAField) {
    rpc.replyClose(ScriptedRpc::status(200));
    auto set = create({twoIntRows()}, {"s1", "s2"}, {"INT32", "INT32"}, true);
    auto row = set->next();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->timestamp, 10);  // still the row's time
    EXPECT_EQ(row->fields.size(), 2u);
}

// Covers duplicate names: both "a" fields read the first "a" column, so each holds 1 and the
// second column's 3 is never read. The part after reset uses a second ScriptedRpc so that its
// close is counted apart from the fixture's.
TEST_F(SessionDataSetTest, NamesResolveToTheirFirstOccurrence) {
    rpc.replyClose(ScriptedRpc::status(200));
    // "a" twice, and a value column named "Time" next to the time column.
    auto set = create({twoIntRows()}, {"a", "a"}, {"INT32", "INT32"});
    auto row = set->next();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->fields[0].intValue.value(), 1);
    EXPECT_EQ(row->fields[1].intValue.value(), 1);
    set.reset();

    ScriptedRpc other;
    other.replyClose(ScriptedRpc::status(200));
    std::vector<int32_t> list;
    auto timed =
        createSessionDataSet("q", {"Time", "s1"}, {"INT32", "INT32"}, {}, 1, 1, other.client(), 1,
                             {twoIntRows()}, false, -1, false, 10, "+00:00", 1000, list);
    auto timedRow = timed->next();
    ASSERT_NE(timedRow, nullptr);
    EXPECT_EQ(timedRow->fields[0].dataType, TSDataType::TIMESTAMP);
    // "Time" resolves to the time column rather than the declared INT32 column. So field 0 is the
    // row time 10 typed TIMESTAMP, and field 1 reads the block's second value column, which holds
    // 3.
    EXPECT_EQ(timedRow->fields[0].longValue.value(), 10);
    EXPECT_EQ(timedRow->fields[1].intValue.value(), 3);
}

// The type name "VECTOR" is not supported, yet only non-null cells fail. Row 1 (value 5) throws,
// row 2 (null) yields an UNKNOWN field, and row 3 (value 6) throws again. This shows the cursor
// has already moved past a row whose conversion fails.
TEST_F(SessionDataSetTest, UnknownTypeFailsOnlyForNonNullCells) {
    rpc.replyClose(ScriptedRpc::status(200));
    const std::string block = TsBlockBuilder()
                                  .times({1, 2, 3})
                                  .column(TSDataType::INT32, {intCell(5), nullCell(), intCell(6)})
                                  .build();
    auto set = create({block}, {"v"}, {"VECTOR"});
    try {
        set->next();
        FAIL() << "no exception";
    } catch (const UnSupportedDataTypeException& e) {
        EXPECT_STREQ(e.what(), "Data type is not supported.");
    }
    auto nullRow = set->next();  // the failing row is not met again
    ASSERT_NE(nullRow, nullptr);
    EXPECT_EQ(nullRow->timestamp, 2);
    EXPECT_EQ(nullRow->fields[0].dataType, TSDataType::UNKNOWN);
    EXPECT_THROW(set->next(), UnSupportedDataTypeException);
}

TEST_F(SessionDataSetTest, IteratorReadsTheRowNextHandsOut) {
    rpc.replyClose(ScriptedRpc::status(200));
    auto set = create({twoIntRows()}, {"s1", "s2"}, {"INT32", "INT32"});
    SessionDataSet::DataIterator it = set->getIterator();
    EXPECT_EQ(it.getColumnNames(), set->getColumnNames());
    EXPECT_EQ(it.getColumnTypeList(), set->getColumnTypeList());
    // Index 3 because the getters by index count from 1 and index 1 is the time column.
    EXPECT_EQ(it.findColumn("s2"), 3);
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.getInt("s1").value(), 1);
    EXPECT_EQ(it.getIntByIndex(3).value(), 3);
    EXPECT_EQ(it.getTimestamp("Time").value(), 10);
    // Index 1 reads the row time through the long getter.
    EXPECT_EQ(it.getLongByIndex(1).value(), 10);
    // The INT32 value 1 is rendered as text, and getDouble below widens it to 1.0.
    EXPECT_EQ(it.getStringByIndex(2).value(), "1");
    EXPECT_DOUBLE_EQ(it.getDouble("s1").value(), 1.0);
    EXPECT_FALSE(it.isNull("s2"));
    // The iterator leaves the row cached: next() hands out the same row.
    auto row = set->next();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->timestamp, 10);

    {
        // The copy shares the set's cursor. Advancing it moves the original iterator to row 2 as
        // well, which the reads after the block show: s2 is null there and s1 reads as 2.
        SessionDataSet::DataIterator copy = it;  // copies borrow the same set
        ASSERT_TRUE(copy.next());
    }
    EXPECT_TRUE(it.isNullByIndex(3));
    EXPECT_FALSE(it.getInt("s2").is_initialized());
    EXPECT_EQ(it.getFloat("s1").value(), 2.0f);
    EXPECT_FALSE(it.getDate("s2").is_initialized());
    // Reading an INT32 column as boolean is refused with OrvexException rather than converted.
    EXPECT_THROW(it.getBoolean("s1"), OrvexException);
    // The rows run out here, which sends the single close request.
    EXPECT_FALSE(it.next());
    EXPECT_EQ(closes(), 1);
}

// Rows of several batches, each of several blocks of 100 rows: an INT64 column with some
// nulls (a slot per row, read inline), a DOUBLE column mostly null (present cells only, read
// out of line) and a TEXT column with nulls. Every cell must come back right whichever
// batch, block and 64-row step of the null index it is in.
TEST_F(SessionDataSetTest, NullableColumnsReadRightAcrossBlocksAndFetches) {
    // Every row of the five blocks is built from its time r alone. The INT64 column holds r*3
    // unless r%5 is 0, and the DOUBLE column holds r*0.5 only when r%40 is 7. The TEXT column
    // holds "t" followed by r unless r%3 is 0. For example, r=47 gives 141, 23.5 and "t47", while
    // r=45 gives three nulls.
    constexpr int64_t kBlockRows = 100;
    const auto block = [&](int64_t first) {
        std::vector<int64_t> times;
        std::vector<orvex::test::Cell> longs, doubles, texts;
        for (int64_t r = first; r < first + kBlockRows; ++r) {
            times.push_back(r);
            longs.push_back(r % 5 == 0 ? nullCell() : intCell(r * 3));
            doubles.push_back(r % 40 == 7 ? realCell(r * 0.5) : nullCell());
            texts.push_back(r % 3 == 0 ? nullCell() : textCell("t" + std::to_string(r)));
        }
        return TsBlockBuilder()
            .times(times)
            .column(TSDataType::INT64, longs)
            .column(TSDataType::DOUBLE, doubles)
            .column(TSDataType::TEXT, texts)
            .build();
    };
    // The first fetch reply says more rows follow, and the second says none do. So after block 400
    // the set stops without a third fetch, which the final count of two fetch requests confirms.
    rpc.replyFetch(ScriptedRpc::fetchResp({block(200)}, true));
    rpc.replyFetch(ScriptedRpc::fetchResp({block(300), block(400)}, false));
    rpc.replyClose(ScriptedRpc::status(200));
    // moreData is true, so after the creation batch of blocks 0 and 100 the set fetches the two
    // scripted replies in order.
    auto set =
        create({block(0), block(100)}, {"l", "d", "t"}, {"INT64", "DOUBLE", "TEXT"}, false, true);
    SessionDataSet::DataIterator it = set->getIterator();
    int64_t r = 0;
    // The times run from 0 without gaps, so the loop counter r equals each row's time.
    for (; it.next(); ++r) {
        ASSERT_EQ(it.getLongByIndex(1).value(), r);
        const Optional<int64_t> l = it.getLongByIndex(2);
        ASSERT_EQ(l.is_initialized(), r % 5 != 0) << r;
        if (l.is_initialized()) {
            ASSERT_EQ(l.value(), r * 3) << r;
        }
        const Optional<double> d = it.getDoubleByIndex(3);
        ASSERT_EQ(d.is_initialized(), r % 40 == 7) << r;
        if (d.is_initialized()) {
            ASSERT_EQ(d.value(), r * 0.5) << r;
        }
        ASSERT_EQ(it.isNullByIndex(4), r % 3 == 0) << r;
        if (r % 3 != 0) {
            ASSERT_EQ(it.getStringByIndex(4).value(), "t" + std::to_string(r)) << r;
        }
    }
    EXPECT_EQ(r, 5 * kBlockRows);
    EXPECT_EQ(rpc.fetchRequests().size(), 2u);
}

// The creation batch is empty and moreData is true, so the first hasNext() must fetch. That fetch
// is answered by an empty reply that ends the result, after which the close is sent. The fetch and
// close requests carry the ids, statement, timeout and fetch size given to createSessionDataSet.
TEST_F(SessionDataSetTest, ResponseFieldsReachTheCursor) {
    rpc.replyFetch(ScriptedRpc::fetchResp({}, false, false));
    rpc.replyClose(ScriptedRpc::status(200));
    auto set = create({}, {"s1"}, {"INT32"}, false, true);
    EXPECT_EQ(set->getFetchSize(), 50);
    // Changing the fetch size before the first fetch is reflected in that fetch's request, which
    // asks for 7 rather than 50.
    set->setFetchSize(7);
    EXPECT_FALSE(set->hasNext());
    auto fetches = rpc.fetchRequests();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].queryId, 31);
    EXPECT_EQ(fetches[0].sessionId, 8);
    EXPECT_EQ(fetches[0].statement, "select *");
    EXPECT_EQ(fetches[0].timeout, -1);
    EXPECT_EQ(fetches[0].fetchSize, 7);
    auto closesSent = rpc.closeRequests();
    ASSERT_EQ(closesSent.size(), 1u);
    EXPECT_EQ(closesSent[0].statementId, 4);
    // The fixture's empty indexList comes back filled as {-1, 0} for the single value column.
    EXPECT_EQ(indexList, (std::vector<int32_t>{-1, 0}));
}

// An explicit closeOperationHandle() in the middle of a batch sends the close once. The rows
// already in hand stay readable. After them, the set raises OrvexException instead of fetching,
// and destruction sends no second close; the call log shows no fetch at all.
TEST_F(SessionDataSetTest, CallerCloseAndDestructionCloseOnce) {
    rpc.replyClose(ScriptedRpc::status(200));
    auto set = create({twoIntRows()}, {"s1", "s2"}, {"INT32", "INT32"}, false, true);
    ASSERT_NE(set->next(), nullptr);
    set->closeOperationHandle();
    ASSERT_NE(set->next(), nullptr);            // the batch's rows remain readable
    EXPECT_THROW(set->next(), OrvexException);  // but nothing more is fetched
    set.reset();
    EXPECT_EQ(closes(), 1);
    EXPECT_EQ(rpc.calls(), std::vector<std::string>{"closeOperation"});
}

// The scripted close fails with status 500. The set is destroyed at the end of the block without
// the failure escaping the destructor, and the close is still counted once.
TEST_F(SessionDataSetTest, DestructionClosesAndSwallowsFailure) {
    rpc.replyClose(ScriptedRpc::status(500, "gone"));
    {
        auto set = create({twoIntRows()}, {"s1", "s2"}, {"INT32", "INT32"});
        ASSERT_TRUE(set->hasNext());
    }
    EXPECT_EQ(closes(), 1);
}

// An indexList that arrives filled, with three entries for one value column, makes
// createSessionDataSet throw. The query's handle is still closed once.
TEST_F(SessionDataSetTest, InconsistentResponseFailsCreation) {
    rpc.replyClose(ScriptedRpc::status(200));
    indexList = {0, 1, 2};
    EXPECT_THROW(create({}, {"s1"}, {"INT32"}), OrvexException);
    EXPECT_EQ(closes(), 1);
}

namespace {

// What a getter call gives, as text: "null", the value, or the failure's type and message.
template <typename T>
std::string outcome(const std::function<Optional<T>()>& read) {
    // The out_of_range handler must come before the std::exception one, because out_of_range
    // derives from std::exception. In the reverse order, every index error would read "failure:"
    // and the range checks below could not tell it apart.
    try {
        Optional<T> value = read();
        if (!value.is_initialized()) return "null";
        std::ostringstream text;
        text << value.value();
        return text.str();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("failure: ") + e.what();
    }
}

}  // namespace

// The numeric getters by index read plain cells inline; whatever the column holds (nulls,
// another type, text, a run-length column, run-length times) they answer as the getters by
// name do, and outside a row or the column range they fail as before.
TEST_F(SessionDataSetTest, IndexGettersAnswerAsNameGettersDo) {
    // Rows come from two blocks. The first has three times and a run-length column "r" holding 42
    // in every row. The second has run-length times with a count of 2, a run-length INT32 column
    // of 5 and a run-length null column. That gives 3 + 2 = 5 rows in all.
    rpc.replyClose(ScriptedRpc::status(200));
    const std::vector<std::string> names = {"i", "l", "f", "d", "t", "r"};
    const std::vector<std::string> types = {"INT32", "INT64", "FLOAT", "DOUBLE", "TEXT", "INT64"};
    std::string plain =
        TsBlockBuilder()
            .times({10, 20, 30})
            .column(TSDataType::INT32, {intCell(-7), nullCell(), intCell(9)})
            .column(TSDataType::INT64, {nullCell(), intCell(int64_t{1} << 40), intCell(-3)})
            .column(TSDataType::FLOAT, {realCell(1.5), realCell(2.5), nullCell()})
            .column(TSDataType::DOUBLE, {realCell(0.25), nullCell(), realCell(8)})
            .column(TSDataType::TEXT, {textCell("a"), nullCell(), textCell("7")})
            .runLengthColumn(TSDataType::INT64, intCell(42))
            .build();
    std::string runLengthTimes = TsBlockBuilder()
                                     .runLengthTimes(40, 2)
                                     .runLengthColumn(TSDataType::INT32, intCell(5))
                                     .column(TSDataType::INT64, {intCell(6), nullCell()})
                                     .column(TSDataType::FLOAT, {nullCell(), realCell(3)})
                                     .column(TSDataType::DOUBLE, {realCell(4), realCell(5)})
                                     .column(TSDataType::TEXT, {textCell("x"), textCell("y")})
                                     .runLengthColumn(TSDataType::INT64, nullCell())
                                     .build();
    auto set = create({plain, runLengthTimes}, names, types);
    SessionDataSet::DataIterator it = set->getIterator();
    // Seven columns: "Time" at index 1, followed by the six declared ones.
    const int32_t columns = static_cast<int32_t>(names.size()) + 1;

    // Before the first next() the getter fails with the message that asks for next(), not with a
    // range error.
    EXPECT_EQ(outcome<int64_t>([&] { return it.getLongByIndex(1); }),
              "failure: no record remains: call next() first; the getters read the row it "
              "moves to");
    int rows = 0;
    while (it.next()) {
        ++rows;
        // For every row and column, including the time column and mismatched pairs such as getInt
        // on TEXT, each getter by index must give the same value, null or failure text as its
        // getter by name.
        for (int32_t c = 1; c <= columns; ++c) {
            const std::string name = set->getColumnNames()[static_cast<size_t>(c - 1)];
            SCOPED_TRACE("row " + std::to_string(rows) + ", column " + name);
            EXPECT_EQ(outcome<int32_t>([&] { return it.getIntByIndex(c); }),
                      outcome<int32_t>([&] { return it.getInt(name); }));
            EXPECT_EQ(outcome<int64_t>([&] { return it.getLongByIndex(c); }),
                      outcome<int64_t>([&] { return it.getLong(name); }));
            EXPECT_EQ(outcome<float>([&] { return it.getFloatByIndex(c); }),
                      outcome<float>([&] { return it.getFloat(name); }));
            EXPECT_EQ(outcome<double>([&] { return it.getDoubleByIndex(c); }),
                      outcome<double>([&] { return it.getDouble(name); }));
        }
        // Each of 0, -1 and 8 lies outside 1..7 and must yield an out_of_range error for both
        // numeric getters.
        for (int32_t c : {0, -1, columns + 1}) {
            EXPECT_EQ(
                outcome<int64_t>([&] { return it.getLongByIndex(c); }).rfind("out_of_range", 0),
                0u);
            EXPECT_EQ(
                outcome<double>([&] { return it.getDoubleByIndex(c); }).rfind("out_of_range", 0),
                0u);
        }
    }
    EXPECT_EQ(rows, 5);
    // Index 0, the usual slip of a caller counting from 0, is told as the caller wrote it,
    // by the inline getters and the general ones alike.
    const std::string zero = "out_of_range: column index 0 was given, but getters by index "
                             "count the columns from 1 to 7";
    // Even after next() has returned false, index 0 is reported as a range error. This shows the
    // index is checked before whether a row is current, while the valid index 2 gets the
    // no-current-row failure.
    EXPECT_EQ(outcome<int64_t>([&] { return it.getLongByIndex(0); }), zero);
    EXPECT_EQ(outcome<std::string>([&] { return it.getStringByIndex(0); }), zero);
    // Past the end no row is current, by index as by name.
    const std::string ended = "failure: no current row: next() has returned false";
    EXPECT_EQ(outcome<int64_t>([&] { return it.getLongByIndex(2); }), ended);
    EXPECT_EQ(outcome<int64_t>([&] { return it.getLong("i"); }), ended);
}

// Every getter, by name and by index (the inline ones on the time column and on plain
// columns included), answers only while next() stands on a row. Before the first next() and
// once it has returned false, by whichever iterator of the set, each raises OrvexException
// itself: a reader that reads once more at the end must not count the last row twice. The
// result ends either with the last batch or with a fetch that brings no result set.
TEST_F(SessionDataSetTest, GettersAnswerOnlyWhileARowIsCurrent) {
    using Iterator = SessionDataSet::DataIterator;
    // One entry per getter, with the index matching the declared column: Time is 1, then b 2, i 3,
    // l 4, f 5, d 6, t 7 and dt 8.
    const std::pair<const char*, std::function<void(Iterator&)>> getters[] = {
        {"getBoolean", [](Iterator& it) { it.getBoolean("b"); }},
        {"getBooleanByIndex", [](Iterator& it) { it.getBooleanByIndex(2); }},
        {"getInt", [](Iterator& it) { it.getInt("i"); }},
        {"getIntByIndex", [](Iterator& it) { it.getIntByIndex(3); }},
        {"getLong", [](Iterator& it) { it.getLong("l"); }},
        {"getLongByIndex", [](Iterator& it) { it.getLongByIndex(4); }},
        {"getLongByIndex(time)", [](Iterator& it) { it.getLongByIndex(1); }},
        {"getTimestamp", [](Iterator& it) { it.getTimestamp("Time"); }},
        {"getTimestampByIndex", [](Iterator& it) { it.getTimestampByIndex(1); }},
        {"getFloat", [](Iterator& it) { it.getFloat("f"); }},
        {"getFloatByIndex", [](Iterator& it) { it.getFloatByIndex(5); }},
        {"getDouble", [](Iterator& it) { it.getDouble("d"); }},
        {"getDoubleByIndex", [](Iterator& it) { it.getDoubleByIndex(6); }},
        {"getString", [](Iterator& it) { it.getString("t"); }},
        {"getStringByIndex", [](Iterator& it) { it.getStringByIndex(7); }},
        {"getDate", [](Iterator& it) { it.getDate("dt"); }},
        {"getDateByIndex", [](Iterator& it) { it.getDateByIndex(8); }},
        {"isNull", [](Iterator& it) { it.isNull("i"); }},
        {"isNullByIndex", [](Iterator& it) { it.isNullByIndex(3); }},
    };
    // "" when the getter answers, else the class and text of what it raised.
    const auto raised = [](const std::function<void()>& call) -> std::string {
        // typeid on the caught reference yields the dynamic type. So only an exception of exactly
        // OrvexException counts as expected; a subclass or an unrelated exception is reported as
        // another class.
        try {
            call();
            return "";
        } catch (const std::exception& e) {
            return std::string(typeid(e) == typeid(OrvexException) ? "OrvexException: "
                                                                   : "another class: ") +
                   e.what();
        }
    };
    const std::string beforeFirst =
        "OrvexException: no record remains: call next() first; the getters read the row it "
        "moves to";
    const std::string afterEnd = "OrvexException: no current row: next() has returned false";
    const std::string block = TsBlockBuilder()
                                  .times({1, 2})
                                  .column(TSDataType::BOOLEAN, {intCell(1), intCell(0)})
                                  .column(TSDataType::INT32, {intCell(1), intCell(2)})
                                  .column(TSDataType::INT64, {intCell(1), intCell(2)})
                                  .column(TSDataType::FLOAT, {realCell(1.5), realCell(2.5)})
                                  .column(TSDataType::DOUBLE, {realCell(1.5), realCell(2.5)})
                                  .column(TSDataType::TEXT, {textCell("a"), textCell("b")})
                                  .column(TSDataType::DATE, {intCell(20240101), intCell(20240102)})
                                  .build();
    // Runs the same checks twice against the fixture's one rpc. The first pass ends with the
    // single batch, since moreData is false. The second has moreData true and ends with a fetch
    // that brings no result set. Close requests accumulate across passes, so the count is 1 after
    // the first and 2 after the second.
    for (const bool endsWithFetch : {false, true}) {
        SCOPED_TRACE(endsWithFetch ? "ends with a fetch" : "ends with the last batch");
        if (endsWithFetch) {
            rpc.replyFetch(ScriptedRpc::fetchResp({}, false, false));
        }
        rpc.replyClose(ScriptedRpc::status(200));
        indexList.clear();  // completed in place by the set before
        auto set = create({block}, {"b", "i", "l", "f", "d", "t", "dt"},
                          {"BOOLEAN", "INT32", "INT64", "FLOAT", "DOUBLE", "TEXT", "DATE"}, false,
                          endsWithFetch);
        Iterator it = set->getIterator();
        for (const auto& getter : getters) {
            // Before any next(), every getter raises the same message, the inline ones on the time
            // and plain columns included.
            EXPECT_EQ(raised([&] { getter.second(it); }), beforeFirst) << getter.first;
        }
        int rows = 0;
        while (it.next()) {
            ++rows;
            for (const auto& getter : getters) {
                EXPECT_EQ(raised([&] { getter.second(it); }), "")
                    << getter.first << ", row " << rows;
            }
        }
        EXPECT_EQ(rows, 2);
        Iterator fresh = set->getIterator();
        // A fresh iterator taken after the end also reports the end. The finished state belongs to
        // the set, not to the iterator that walked it.
        for (Iterator* reader : {&it, &fresh}) {
            for (const auto& getter : getters) {
                EXPECT_EQ(raised([&] { getter.second(*reader); }), afterEnd)
                    << getter.first << (reader == &it ? "" : ", fresh iterator");
            }
        }
        // Asking again changes nothing, and the rows of the set are not handed out again.
        EXPECT_FALSE(fresh.next());
        EXPECT_EQ(raised([&] { it.getFloatByIndex(5); }), afterEnd);
        EXPECT_FALSE(set->hasNext());
        EXPECT_EQ(set->next(), nullptr);
        set.reset();
        EXPECT_EQ(closes(), endsWithFetch ? 2 : 1);  // each set closed once
    }
}

// A read the column cannot answer names the column and the type the result declared for it,
// whichever way it is made: by index (the inline getters hand it on), by name, or while
// building a row whose declared type the block's column does not hold.
TEST_F(SessionDataSetTest, WrongTypeReadsNameTheColumnAndItsType) {
    // The block stores the fourth column as DOUBLE while the result declares it TIMESTAMP.
    // Building that row with set->next() therefore fails while reading the column as a long. The
    // expected text names the getter, the column and the declared type.
    rpc.replyClose(ScriptedRpc::status(200));
    const std::string block = TsBlockBuilder()
                                  .times({1})
                                  .column(TSDataType::INT64, {intCell(4)})
                                  .column(TSDataType::DOUBLE, {realCell(0.5)})
                                  .column(TSDataType::TEXT, {textCell("x")})
                                  .column(TSDataType::DOUBLE, {realCell(2)})
                                  .build();
    auto set = create({block}, {"l", "d", "t", "ts"}, {"INT64", "DOUBLE", "TEXT", "TIMESTAMP"});
    SessionDataSet::DataIterator it = set->getIterator();
    ASSERT_TRUE(it.next());
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { it.getFloatByIndex(2); }, "getFloat on column \"l\" of type INT64"},
        {[&] { it.getIntByIndex(3); }, "getInt on column \"d\" of type DOUBLE"},
        {[&] { it.getLongByIndex(4); }, "getLong on column \"t\" of type TEXT"},
        {[&] { it.getBoolean("d"); }, "getBoolean on column \"d\" of type DOUBLE"},
        {[&] { it.getDoubleByIndex(4); }, "getDouble on column \"t\" of type TEXT"},
        {[&] { it.getDate("d"); }, "getInt on column \"d\" of type DOUBLE"},
        {[&] { set->next(); }, "getLong on column \"ts\" of type TIMESTAMP"},
    };
    for (const auto& c : cases) {
        try {
            c.first();
            ADD_FAILURE() << "no exception for " << c.second;
        } catch (const OrvexException& e) {
            EXPECT_EQ(e.what(), "Unsupported operation: " + c.second);
        }
    }
}
