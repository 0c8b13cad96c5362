/*
 * Checks StringArrayDeviceID: trailing empty segments are dropped, the table name is the first
 * segment, the device name joins the segments with dots, and IDs can be ordered and compared for
 * equality. It also checks the IDeviceID defaults, seen through a subclass that adds nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceID.h"

using storage::IDeviceID;
using storage::StringArrayDeviceID;

namespace {

struct BareDeviceID : IDeviceID {};

}  // namespace

TEST(DeviceIdTest, TrailingEmptySegmentsAreDropped) {
    const struct {
        std::vector<std::string> segments;
        int32_t count;
        const char* table;
        const char* device;
    } cases[] = {
        {{"t1", "a", "b"}, 3, "t1", "t1.a.b"},
        {{"t1", "", ""}, 1, "t1", "t1"},
        {{"t1", "", "x"}, 3, "t1", "t1..x"},
        {{}, 0, "", ""},
        {{"", ""}, 0, "", ""},
        {{"", "x"}, 2, "", ".x"},
    };
    for (const auto& c : cases) {
        StringArrayDeviceID id(c.segments);
        // Only trailing empties go: "t1","","" keeps one segment, while "t1","","x" keeps its
        // inner empty segment and prints as t1..x. All-empty input gives zero segments and empty
        // names.
        EXPECT_EQ(c.count, id.segment_num()) << c.device;
        EXPECT_EQ(c.table, id.get_table_name());
        EXPECT_EQ(c.device, id.get_device_name());
        EXPECT_EQ(static_cast<size_t>(c.count), id.get_segments().size());
    }
}

TEST(DeviceIdTest, OrderingAndEquality) {
    const struct {
        std::vector<std::string> a, b;
        bool less, greater, equal;
    } cases[] = {
        {{"a", "b"}, {"a", "b", ""}, false, false, true},
        {{"a"}, {"a", "b"}, true, false, false},
        {{"b"}, {"a", "z"}, false, true, false},
        {{"A"}, {"a"}, true, false, false},
        {{"ab"}, {"abc"}, true, false, false},
        {{"\x7f"}, {"\x80"}, true, false, false},  // bytes compare unsigned
        {{}, {}, false, false, true},
    };
    for (const auto& c : cases) {
        StringArrayDeviceID a(c.a), b(c.b);
        // Comparison happens after trimming, so {a,b} equals {a,b,""}. A shorter prefix sorts
        // first, the first differing segment decides the order, and bytes compare as unsigned.
        EXPECT_EQ(c.less, a < b);
        EXPECT_EQ(c.greater, b < a);
        EXPECT_EQ(c.equal, a == b);
        EXPECT_EQ(!c.equal, a != b);
    }
}

TEST(DeviceIdTest, BaseBehavesAsAnIdWithoutSegments) {
    BareDeviceID bare;
    EXPECT_EQ(0, bare.segment_num());
    EXPECT_EQ("", bare.get_device_name());
    EXPECT_TRUE(bare.get_segments().empty());
    // On the bare base, both == and != are false for the same object, so one is not the negation
    // of the other there.
    EXPECT_FALSE(bare == bare);
    EXPECT_FALSE(bare != bare);

    StringArrayDeviceID none(std::vector<std::string>{});
    StringArrayDeviceID some({"t"});
    // An ID with no segments equals the bare base, and none < some holds, yet the base compared
    // with some reports false.
    EXPECT_TRUE(none == bare);
    EXPECT_FALSE(some == bare);
    EXPECT_TRUE(some != bare);
    EXPECT_TRUE(bare.operator<(some) == false);
    EXPECT_FALSE(some < bare);
    EXPECT_TRUE(none < some);
}
