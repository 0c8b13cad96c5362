// Tree-model tablet writes: request fields, sorting, all-null columns, the aligned forms,
// the exceptions each form raises, and routing by the leader cache.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionUtils.h"
#include "connection/SessionConnection.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"
#include "support/OrvexMessage.h"
#include "support/WireDecoding.h"

using namespace orvex::cluster;
using orvex::test::implOf;
using orvex::test::openSession;
using orvex::test::orvexMessage;
using orvex::test::routesOf;
using Tablets = std::unordered_map<std::string, Tablet*>;

namespace {

// Rows of (time, i = time * 10, d = time / 2).
Tablet makeTablet(const std::string& device, const std::vector<int64_t>& times,
                  std::vector<ColumnCategory> categories = {}) {
    // Each row r holds i = times[r] * 10 and d = times[r] / 2, so time 5 gives i 50 and d 2.5. The
    // capacity is one more than the rows used, and rowSize is raised as each row is filled.
    std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas{{"i", TSDataType::INT32},
                                                                        {"d", TSDataType::DOUBLE}};
    // Without explicit categories, both columns are FIELD, which the requests below encode as 1.
    if (categories.empty()) categories = {ColumnCategory::FIELD, ColumnCategory::FIELD};
    Tablet t(device, schemas, categories, times.size() + 1);
    for (size_t r = 0; r < times.size(); ++r) {
        t.rowSize = r + 1;
        t.addTimestamp(r, times[r]);
        t.addValue(0, r, static_cast<int32_t>(times[r] * 10));
        t.addValue(1, r, times[r] / 2.0);
    }
    return t;
}

// Runs f and returns the text of what it threw, setting the flag by whether it was caught as an
// OrvexException. If nothing was thrown, it returns an empty string and leaves the flag as it was.
std::string plainMessage(const std::function<void()>& f, bool* wasLibraryException) {
    try {
        f();
    } catch (const OrvexException& e) {
        *wasLibraryException = true;
        return e.what();
    } catch (const std::exception& e) {
        *wasLibraryException = false;
        return e.what();
    }
    return "";
}

class TabletInsertsTest : public orvex::test::SessionClusterFixture {
protected:
    // Copies every insertTablet request the cluster recorded, in the order they arrived.
    std::vector<TSInsertTabletReq> tabletRequests() {
        std::vector<TSInsertTabletReq> out;
        for (const auto& r : cluster().requests("insertTablet")) {
            out.push_back(*r.as<TSInsertTabletReq>());
        }
        return out;
    }
};

TEST_F(TabletInsertsTest, RequestFieldsAndSortingInPlace) {
    open();
    Tablet t = makeTablet("root.sg.d1", {5, 3, 7});
    // Row 1 has time 3, so after sorting by time this null mark must move to row 0.
    t.bitMaps[1].mark(1);  // d of the row with time 3
    session->insertTablet(t);
    // The default form sorts the caller's tablet in place, carrying the null mark with its row.
    EXPECT_EQ(t.timestamps[0], 3);  // the caller's tablet is sorted
    EXPECT_TRUE(t.bitMaps[1].isMarked(0));
    EXPECT_FALSE(t.bitMaps[1].isMarked(1));

    auto sent = tabletRequests();
    ASSERT_EQ(sent.size(), 1u);
    const TSInsertTabletReq& r = sent[0];
    EXPECT_EQ(r.prefixPath, "root.sg.d1");
    EXPECT_EQ(r.measurements, (std::vector<std::string>{"i", "d"}));
    EXPECT_EQ(r.types, (std::vector<int32_t>{TSDataType::INT32, TSDataType::DOUBLE}));
    EXPECT_EQ(r.size, 3);
    EXPECT_TRUE(r.__isset.isAligned);
    EXPECT_FALSE(r.isAligned);
    EXPECT_FALSE(r.__isset.writeToTable);
    EXPECT_TRUE(r.__isset.columnCategories);
    // One FIELD category (1) is sent per measurement.
    EXPECT_EQ(r.columnCategories, (std::vector<int8_t>{1, 1}));
    EXPECT_EQ(r.values, SessionUtils::getValue(t));
    EXPECT_EQ(decodeTabletTimes(r.timestamps, 3), (std::vector<int64_t>{3, 5, 7}));
    auto cells = decodeTabletValues(r.values, r.types, 3);
    EXPECT_EQ(cells[0][0].i, 30);
    // cells is indexed by column and then row. Column d row 0 is the moved null; row 1, time 5, is
    // not null.
    EXPECT_TRUE(cells[1][0].isNull);
    EXPECT_FALSE(cells[1][1].isNull);
}

// The session encodes each tablet over the buffers of the request before it: whatever that
// request held (more rows, other columns, categories, alignment), the next one is sent as a
// fresh request would be.
TEST_F(TabletInsertsTest, EachTabletIsSentAsBuiltAfreshWhateverCameBefore) {
    open();
    std::vector<int64_t> many;
    // Three thousand rows make the buffers of the first request larger than those the later ones
    // need.
    for (int64_t t = 0; t < 3000; ++t) many.push_back(t);
    // This tablet differs from the next two in its device, its categories (a TAG first), its
    // alignment and its row count.
    Tablet large = makeTablet("root.sg.d1", many, {ColumnCategory::TAG, ColumnCategory::FIELD});
    large.setAligned(true);
    Tablet small("root.sg.d2", {{"s", TSDataType::INT64}}, 2);
    small.rowSize = 2;
    small.addTimestamp(0, 10);
    small.addValue(0, 0, int64_t{-1});
    small.addTimestamp(1, 11);
    small.bitMaps[0].mark(1);
    // Same rows as large, but with default categories and unaligned, so nothing from large may
    // carry over through small.
    Tablet again = makeTablet("root.sg.d1", many);
    for (Tablet* t : {&large, &small, &again}) session->insertTablet(*t, true);

    auto sent = tabletRequests();
    ASSERT_EQ(sent.size(), 3u);
    size_t i = 0;
    for (Tablet* t : {&large, &small, &again}) {
        TSInsertTabletReq fresh;
        // A request built on its own from the same tablet serves as the expected form for each
        // sent one.
        ASSERT_TRUE(WritePath::buildInsertTabletReq(fresh, *t, true));
        const TSInsertTabletReq& r = sent[i++];
        EXPECT_EQ(r.prefixPath, fresh.prefixPath);
        EXPECT_EQ(r.measurements, fresh.measurements);
        EXPECT_EQ(r.types, fresh.types);
        EXPECT_EQ(r.size, fresh.size);
        EXPECT_EQ(r.values, fresh.values) << r.prefixPath;
        EXPECT_EQ(r.timestamps, fresh.timestamps) << r.prefixPath;
        EXPECT_EQ(r.isAligned, fresh.isAligned);
        EXPECT_EQ(r.__isset.columnCategories, fresh.__isset.columnCategories);
        EXPECT_EQ(r.columnCategories, fresh.columnCategories);
    }
    EXPECT_TRUE(sent[0].isAligned);
    EXPECT_FALSE(sent[2].isAligned);
    EXPECT_EQ(sent[1].size, 2);
}

TEST_F(TabletInsertsTest, SortedFlagIsHonouredForOneTabletOnly) {
    open();
    Tablet t = makeTablet("root.sg.d1", {5, 3});
    session->insertTablet(t, true);
    // Told the rows are sorted, the session neither reorders the tablet nor the times it sends: 5
    // stays before 3.
    EXPECT_EQ(t.timestamps[0], 5);
    EXPECT_EQ(decodeTabletTimes(tabletRequests()[0].timestamps, 2), (std::vector<int64_t>{5, 3}));

    Tablet u = makeTablet("root.sg.d2", {5, 3});
    Tablets map{{"root.sg.d2", &u}};
    session->insertTablets(map, true);  // a multi-tablet write always sorts
    EXPECT_EQ(u.timestamps[0], 3);
}

TEST_F(TabletInsertsTest, AllNullColumns) {
    open();
    Tablet allNull = makeTablet("root.sg.d1", {1, 2});
    // Every cell of both columns is null, so the session sends no request at all.
    allNull.bitMaps[0].markAll();
    allNull.bitMaps[1].markAll();
    session->insertTablet(allNull);
    EXPECT_TRUE(tabletRequests().empty());

    // Only the FIELD column is all null. It is dropped, while the TAG column i goes out alone with
    // category 0.
    Tablet withTag = makeTablet("root.sg.d1", {1, 2}, {ColumnCategory::TAG, ColumnCategory::FIELD});
    withTag.bitMaps[1].markAll();
    session->insertTablet(withTag);
    auto sent = tabletRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].measurements, (std::vector<std::string>{"i"}));
    EXPECT_EQ(sent[0].columnCategories, (std::vector<int8_t>{0}));

    // A tablet with no rows is still sent, with size 0 and both measurements: nothing is marked,
    // so no column is dropped.
    Tablet empty = makeTablet("root.sg.d1", {});
    session->insertTablet(empty);
    sent = tabletRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size, 0);
    EXPECT_EQ(sent[1].measurements.size(), 2u);

    // A multi-tablet write whose only tablet is all null sends no insertTablets request either.
    Tablets map{{"root.sg.d1", &allNull}};
    session->insertTablets(map);
    EXPECT_TRUE(cluster().requests("insertTablets").empty());
}

TEST_F(TabletInsertsTest, AlignedForms) {
    open();
    Tablet t = makeTablet("root.sg.d1", {1});
    // insertAlignedTablet sets the caller's tablet to aligned, not only the request.
    session->insertAlignedTablet(t);
    EXPECT_TRUE(t.isAligned);
    EXPECT_TRUE(tabletRequests()[0].isAligned);

    Tablet a = makeTablet("root.sg.a", {1});
    Tablet b = makeTablet("root.sg.b", {1});
    Tablets map{{"root.sg.a", &a}, {"root.sg.b", &b}};
    session->insertAlignedTablets(map);
    auto sent = cluster().requests("insertTablets");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].as<TSInsertTabletsReq>()->isAligned);
    EXPECT_EQ(sent[0].as<TSInsertTabletsReq>()->prefixPaths.size(), 2u);

    // The aligned flag stays set when the call fails.
    session->close();
    // The session is closed, so the write throws. The tablet is still left aligned, so the flag is
    // set before anything is sent.
    Tablet c = makeTablet("root.sg.c", {1});
    EXPECT_THROW(session->insertAlignedTablet(c), std::exception);
    EXPECT_TRUE(c.isAligned);
}

TEST_F(TabletInsertsTest, MultiTabletRequestsWithoutRedirection) {
    open(false);
    Tablet a = makeTablet("root.sg.a", {2, 1});
    Tablet b = makeTablet("root.sg.b", {1});
    // The map keys differ from the tablets' device paths; the request carries the device paths.
    Tablets map{{"key-a", &a}, {"key-b", &b}};
    session->insertTablets(map);
    auto sent = cluster().requests("insertTablets");
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = *sent[0].as<TSInsertTabletsReq>();
    EXPECT_EQ(r.prefixPaths.size(), 2u);
    for (size_t i = 0; i < r.prefixPaths.size(); ++i) {
        // The map is unordered, so the entries in the request are matched to their tablets by
        // path, not by position.
        const Tablet& t = r.prefixPaths[i] == "root.sg.a" ? a : b;
        // Tablet a's rows {2, 1} were sorted in place by this write, so a's encoded times and
        // values match the sorted tablet.
        EXPECT_EQ(r.sizeList[i], static_cast<int32_t>(t.rowSize));
        EXPECT_EQ(r.valuesList[i], SessionUtils::getValue(t));
        EXPECT_EQ(r.timestampsList[i], SessionUtils::getTime(t));
        EXPECT_EQ(r.measurementsList[i], (std::vector<std::string>{"i", "d"}));
    }
    EXPECT_FALSE(r.isAligned);
    EXPECT_TRUE(r.__isset.isAligned);
}

// An insert encodes the times before it knows their order, testing it in the same pass, and
// sorts and encodes again when they decrease. Whatever way a tablet was filled, the request
// and the tablet left behind must be those of testing the order first (checkSorted, then
// sortTablet when it fails) and building from the ordered tablet.
TEST(TabletOrderTest, EveryFillPathGivesTheRequestOfTestingTheOrderFirst) {
    using Fill = std::function<void(Tablet&)>;
    // Rows past 2048 reach a second block of the time encoding.
    constexpr size_t kRows = 5000;
    // Fills rows through addTimestamp and addValue only. byMembers writes the public arrays
    // directly and sets rowSize itself.
    auto bySetters = [](Tablet& t, size_t rows, const std::function<int64_t(size_t)>& time) {
        for (size_t r = 0; r < rows; ++r) {
            t.addTimestamp(r, time(r));
            t.addValue(0, r, static_cast<int32_t>(r));
            t.addValue(1, r, r * 0.5);
        }
    };
    auto byMembers = [](Tablet& t, size_t rows, const std::function<int64_t(size_t)>& time) {
        t.rowSize = rows;
        for (size_t r = 0; r < rows; ++r) {
            t.timestamps[r] = time(r);
            static_cast<int32_t*>(t.values[0])[r] = static_cast<int32_t>(r);
            static_cast<double*>(t.values[1])[r] = r * 0.5;
        }
    };
    // Times start at -7000 and rise by 3 per row, crossing zero between rows 2333 and 2334.
    auto rising = [](size_t r) { return static_cast<int64_t>(r) * 3 - 7000; };
    // Gives row at a time one below that of row at - 1, a single decrease. For example, at = 1
    // puts -7001 after -7000.
    auto fallingAt = [rising](size_t at) {
        return [rising, at](size_t r) { return r == at ? rising(r - 1) - 1 : rising(r); };
    };
    const struct {
        const char* name;
        Fill fill;
    } cases[] = {
        {"setters in order", [&](Tablet& t) { bySetters(t, kRows, rising); }},
        {"setters, rows given last to first",
         [&](Tablet& t) {
             // Times are set from the last row back to the first, yet they still rise with the row
             // number.
             for (size_t r = kRows; r-- > 0;) t.addTimestamp(r, rising(r));
             for (size_t r = 0; r < kRows; ++r) {
                 t.addValue(0, r, static_cast<int32_t>(r));
                 t.addValue(1, r, 1.0);
             }
         }},
        {"setters, times falling", [&](Tablet& t) { bySetters(t, kRows, fallingAt(kRows - 1)); }},
        {"setters, a fall across the encoding's blocks",
         [&](Tablet& t) { bySetters(t, kRows, fallingAt(2048)); }},
        {"setters, a fall in the first pair",
         [&](Tablet& t) { bySetters(t, kRows, fallingAt(1)); }},
        {"setters, equal and negative times",
         [&](Tablet& t) { bySetters(t, 9, [](size_t r) { return int64_t(r / 2) - 2; }); }},
        {"setters, -1 after 0",
         [&](Tablet& t) { bySetters(t, 2, [](size_t r) { return r == 0 ? 0 : -1; }); }},
        {"members in order", [&](Tablet& t) { byMembers(t, kRows, rising); }},
        {"members, times falling", [&](Tablet& t) { byMembers(t, kRows, fallingAt(4999)); }},
        {"setters, then a time rewritten through the member",
         [&](Tablet& t) {
             bySetters(t, kRows, rising);
             // Row 2500 is rewritten through the member to a time below row 0's, after the setters
             // saw an ordered fill.
             t.timestamps[2500] = rising(0) - 1;
         }},
        {"members over an earlier setter fill",
         [&](Tablet& t) {
             bySetters(t, kRows, rising);
             // Every time becomes 0 and then row 0 becomes 1, so the only decrease is between rows
             // 0 and 1.
             t.timestamps.assign(t.timestamps.size(), 0);
             t.timestamps[0] = 1;
         }},
        {"setters falling, reset, setters in order",
         [&](Tablet& t) {
             // The earlier fill has a decrease and a null mark; after reset, only 100 rows in
             // order are filled again.
             bySetters(t, kRows, fallingAt(7));
             t.bitMaps[0].mark(3);
             t.reset();
             bySetters(t, 100, rising);
         }},
        {"setters, nulls marked through the bitmaps",
         [&](Tablet& t) {
             bySetters(t, kRows, rising);
             t.bitMaps[0].mark(0);
             t.bitMaps[1].mark(4321);
         }},
        {"setters falling, a null marked through the bitmap",
         [&](Tablet& t) {
             bySetters(t, kRows, fallingAt(2));
             t.bitMaps[1].mark(2);
         }},
        {"setters, a null mark past the rows in use",
         [&](Tablet& t) {
             bySetters(t, 10, rising);
             // The mark lies past the rows in use but within the capacity of kRows + 8.
             t.bitMaps[0].mark(kRows + 2);
         }},
        {"setters, a bitmap assigned whole",
         [&](Tablet& t) {
             bySetters(t, kRows, rising);
             // The whole bitmap is replaced by assignment instead of marked in place.
             BitMap marked(t.maxRowNumber);
             marked.mark(17);
             t.bitMaps[1] = marked;
         }},
        {"setters falling, a column all null (dropped)",
         [&](Tablet& t) {
             bySetters(t, kRows, fallingAt(100));
             t.bitMaps[1].markAll();
         }},
        {"setters falling, every column all null (nothing sent)",
         [&](Tablet& t) {
             // Times 3, 2, 1 fall, and every column is all null, so no request is built.
             bySetters(t, 3, [](size_t r) { return int64_t(3 - r); });
             t.bitMaps[0].markAll();
             t.bitMaps[1].markAll();
         }},
        {"no rows", [](Tablet&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tablet t("root.sg.d1", {{"i", TSDataType::INT32}, {"d", TSDataType::DOUBLE}},
                 static_cast<int>(kRows + 8));
        c.fill(t);
        // The copy is the reference: its order is tested first and sorted if needed, then it is
        // built with sorted set.
        Tablet expectedTablet(t);
        TSInsertTabletReq expected;
        if (!WritePath::checkSorted(expectedTablet)) WritePath::sortTablet(expectedTablet);
        const bool expectedBuilt = WritePath::buildInsertTabletReq(expected, expectedTablet, true);

        TSInsertTabletReq got;
        // A marker in the request shows whether a build that sends nothing leaves the request
        // untouched.
        got.timestamps = "left from before";
        // With sorted false, the build must test the order itself and sort the tablet when the
        // times fall.
        ASSERT_EQ(WritePath::buildInsertTabletReq(got, t, false), expectedBuilt);
        if (expectedBuilt) {
            EXPECT_TRUE(got == expected);
            EXPECT_EQ(got.values, expected.values);
            EXPECT_EQ(got.timestamps, expected.timestamps);
        } else {
            EXPECT_EQ(got.timestamps, "left from before");  // the request is left as it was
        }
        // The tablet under test must end exactly like the reference, in its times and in each
        // column's null bytes.
        EXPECT_EQ(t.timestamps, expectedTablet.timestamps);
        for (size_t col = 0; col < t.schemas.size(); ++col) {
            EXPECT_EQ(t.bitMaps[col].getByteArray(), expectedTablet.bitMaps[col].getByteArray());
        }
        // A second insert of the same tablet, now in order, sends the same request.
        TSInsertTabletReq again;
        // The tablet is now in order, so a second build must give the same request.
        ASSERT_EQ(WritePath::buildInsertTabletReq(again, t, false), expectedBuilt);
        if (expectedBuilt) {
            EXPECT_TRUE(again == expected);
        }
    }
}

// The multi-tablet write encodes each tablet's times the same way: a tablet whose times fall
// at the end of its first block of the encoding is sorted; one in order is sent as it is.
TEST_F(TabletInsertsTest, MultiTabletWriteSortsOnlyTabletsWhoseTimesFall) {
    open(false);
    std::vector<int64_t> rising;
    for (int64_t t = 0; t < 3000; ++t) rising.push_back(t);
    std::vector<int64_t> falling = rising;
    // The swap puts time 2048 at row 2047 and time 2047 at row 2048, a single decrease at that
    // boundary.
    std::swap(falling[2047], falling[2048]);
    Tablet a = makeTablet("root.sg.a", rising);
    Tablet b = makeTablet("root.sg.b", falling);
    Tablets map{{"a", &a}, {"b", &b}};
    session->insertTablets(map);
    // Tablet b was sorted in place, so row 2047 holds 2047 again.
    EXPECT_EQ(b.timestamps[2047], 2047);  // sorted in place
    auto sent = cluster().requests("insertTablets");
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = *sent[0].as<TSInsertTabletsReq>();
    ASSERT_EQ(r.prefixPaths.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Both tablets are sent with the same rising times, one as it was and one after sorting.
        EXPECT_EQ(decodeTabletTimes(r.timestampsList[i], 3000), rising) << r.prefixPaths[i];
        const Tablet& t = r.prefixPaths[i] == "root.sg.a" ? a : b;
        EXPECT_EQ(r.valuesList[i], SessionUtils::getValue(t));
    }
}

// The one-argument forms raise a plain std::exception; the others keep their classes.
TEST_F(TabletInsertsTest, ExceptionClassesAndTexts) {
    open();
    const std::string notOpen = "Session is not open, please invoke Session.open() first";
    Tablets none;
    Tablet a = makeTablet("root.sg.a", {1});
    Tablet b = makeTablet("root.sg.b", {1});
    // One tablet is unaligned and the other aligned, which the plain multi-tablet write refuses.
    b.isAligned = true;
    Tablets mixed{{"a", &a}, {"b", &b}};
    bool library = false;

    // An empty map raises an exception the flag shows is not an OrvexException; the two-argument
    // form raises BatchExecutionException.
    EXPECT_EQ(plainMessage([&] { session->insertTablets(none); }, &library),
              "No tablet is inserting!");
    EXPECT_FALSE(library);
    EXPECT_THROW(session->insertTablets(none, false), BatchExecutionException);
    // The two-argument form raises an OrvexException for mixed alignment.
    EXPECT_EQ(plainMessage([&] { session->insertTablets(mixed, false); }, &library),
              "The tablets should be all aligned or non-aligned!");
    EXPECT_TRUE(library);
    session->insertAlignedTablets(mixed);  // every tablet is marked first

    Tablet bad = makeTablet("root.sg.d1", {2, 1});
    // The write refuses this type code. The one-argument form raises a plain exception with the
    // same text the two-argument form's UnSupportedDataTypeException carries.
    bad.schemas[0].second = static_cast<TSDataType::TSDataType>(6);
    EXPECT_EQ(plainMessage([&] { session->insertTablet(bad); }, &library),
              "UnSupported dataType: Data type 6 is not supported.");
    EXPECT_FALSE(library);
    EXPECT_THROW(session->insertTablet(bad, false), UnSupportedDataTypeException);
    // The column's type is put back to the one its storage was built with.
    bad.schemas[0].second = TSDataType::INT32;

    // Node 0 answers the next insertTablet with status 500, which the two-argument form raises as
    // ExecutionException.
    cluster().script(0, "insertTablet", Scripted::withStatus(500, "disk full"));
    EXPECT_THROW(session->insertTablet(a, false), ExecutionException);

    session->close();
    // After close, the one-argument form raises the not-open text as a plain exception, and the
    // two-argument form raises OrvexConnectionException.
    EXPECT_EQ(plainMessage([&] { session->insertTablet(a); }, &library), notOpen);
    EXPECT_FALSE(library);
    EXPECT_THROW(session->insertTablet(a, false), OrvexConnectionException);
}

TEST_F(TabletInsertsTest, RedirectIsLearnedAndCachedNodeDownFallsBack) {
    open();
    // Node 1 leads d1. The first write goes to node 0 and learns the redirect, so the second goes
    // straight to node 1.
    cluster().setLeader("root.sg.d1", 1);
    Tablet t = makeTablet("root.sg.d1", {1, 2});
    session->insertTablet(t);
    session->insertTablet(t);
    auto sent = cluster().requests("insertTablet");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].node, 0u);
    EXPECT_EQ(sent[1].node, 1u);

    cluster().clearScripts();
    cluster().stopNode(1);
    {
        // With retries off in this scope, the write to the stopped node 1 falls back to node 0 at
        // once.
        orvex::test::NoRetries noRetries;
        session->insertTablet(t);
    }
    sent = cluster().requests("insertTablet");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].node, 0u);
    // The fallback also drops d1's cached route, so later writes go to node 0 until a new redirect
    // is learned.
    EXPECT_EQ(routesOf(*session).deviceIdToEndpoint.count("root.sg.d1"), 0u);
    cluster().startNode(1);
}

// With redirection on, a map's keys pick the connections and each group gets one request.
TEST_F(TabletInsertsTest, MultiTabletGroupsFollowTheKeys) {
    open();
    // Key key-b is routed to node 1 and key-a has no route, so the two tablets form two groups and
    // two requests.
    implOf(*session).router().handleRedirection("key-b", cluster().endpoint(1));
    Tablet a = makeTablet("root.sg.a", {1});
    Tablet b = makeTablet("root.sg.b", {1});
    Tablets map{{"key-a", &a}, {"key-b", &b}};
    session->insertAlignedTablets(map);
    auto sent = cluster().requests("insertTablets");
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) {
        const auto& req = *r.as<TSInsertTabletsReq>();
        ASSERT_EQ(req.prefixPaths.size(), 1u);
        // Each request carries only the tablet whose key routes to the node that received it.
        EXPECT_EQ(req.prefixPaths[0], r.node == 1 ? "root.sg.b" : "root.sg.a");
        EXPECT_TRUE(req.isAligned);
    }
}

}  // namespace
