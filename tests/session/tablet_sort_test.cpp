// Sorting a tablet's rows by time: values and null marks move with their rows, and a
// tablet that cannot be sorted is left exactly as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "Tablet.h"
#include "session/WritePath.h"

namespace {

Tablet threeRows(const std::vector<int64_t>& times) {
    Tablet t("root.sg.d1", {{"i", TSDataType::INT32}, {"s", TSDataType::TEXT}}, 4);
    for (size_t r = 0; r < times.size(); ++r) {
        t.rowSize = r + 1;
        t.addTimestamp(r, times[r]);
        t.addValue(0, r, static_cast<int32_t>(times[r] * 10));
        t.addValue(1, r, "v" + std::to_string(times[r]));
    }
    return t;
}

TEST(TabletSortTest, ValuesAndNullMarksMoveWithTheirRows) {
    Tablet t = threeRows({3, 1, 2});
    t.bitMaps[0].mark(1);  // the row with time 1
    WritePath::sortTablet(t);
    EXPECT_EQ(t.timestamps, (std::vector<int64_t>{1, 2, 3, 0}));
    const int32_t* ints = static_cast<int32_t*>(t.values[0]);
    const std::string* texts = static_cast<std::string*>(t.values[1]);
    EXPECT_EQ((std::vector<int32_t>{ints[0], ints[1], ints[2]}),
              (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ((std::vector<std::string>{texts[0], texts[1], texts[2]}),
              (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_TRUE(t.bitMaps[0].isMarked(0));
    EXPECT_FALSE(t.bitMaps[0].isMarked(1));
    EXPECT_FALSE(t.bitMaps[0].isMarked(2));
}

TEST(TabletSortTest, NegativeTimesSortFirst) {
    Tablet t = threeRows({0, -1, 5});
    WritePath::sortTablet(t);
    EXPECT_EQ(t.timestamps[0], -1);
    EXPECT_EQ(static_cast<int32_t*>(t.values[0])[0], -10);
}

TEST(TabletSortTest, OrderTest) {
    EXPECT_TRUE(WritePath::checkSorted(threeRows({5, 5, 7})));
    EXPECT_FALSE(WritePath::checkSorted(threeRows({5, 3, 7})));
    EXPECT_TRUE(WritePath::checkSorted(threeRows({})));
    EXPECT_TRUE(WritePath::checkSorted(std::vector<int64_t>{1}));
    EXPECT_FALSE(WritePath::checkSorted(std::vector<int64_t>{2, 1}));
    // Cells beyond rowSize do not count.
    Tablet t = threeRows({1, 2});
    t.timestamps[3] = -5;
    EXPECT_TRUE(WritePath::checkSorted(t));
}

// The check scans in blocks: a decrease is found wherever it falls relative to them, and an
// equal pair or the extremes of int64 at a boundary are not mistaken for one.
TEST(TabletSortTest, ADecreaseIsFoundAtEveryPosition) {
    for (size_t n : {2u, 255u, 256u, 257u, 513u, 1000u}) {
        std::vector<int64_t> times(n);
        for (size_t i = 0; i < n; ++i) times[i] = static_cast<int64_t>(i);
        ASSERT_TRUE(WritePath::checkSorted(times)) << n;
        for (size_t at = 1; at < n; ++at) {
            std::vector<int64_t> broken = times;
            broken[at] = broken[at - 1] - 1;
            ASSERT_FALSE(WritePath::checkSorted(broken)) << n << " rows, decrease at " << at;
        }
    }
    std::vector<int64_t> extremes(300, INT64_MIN);
    extremes[256] = INT64_MAX;
    EXPECT_FALSE(WritePath::checkSorted(extremes));
    extremes.resize(257);
    EXPECT_TRUE(WritePath::checkSorted(extremes));
}

TEST(TabletSortTest, RefusedTabletIsLeftAsItWas) {
    Tablet t = threeRows({3, 1, 2});
    t.schemas[1].second = TSDataType::UNKNOWN;  // a column of no storage kind
    try {
        WritePath::sortTablet(t);
        FAIL() << "no exception";
    } catch (const UnSupportedDataTypeException& e) {
        EXPECT_STREQ(e.what(), "UnSupported dataType: Data type 7 is not supported.");
    }
    EXPECT_EQ(t.timestamps, (std::vector<int64_t>{3, 1, 2, 0}));
    EXPECT_EQ(static_cast<int32_t*>(t.values[0])[0], 30);
    t.schemas[1].second = TSDataType::TEXT;  // so the tablet releases its array as text
}

}  // namespace
