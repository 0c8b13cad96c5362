/*
 * Checks BitMap through its public calls: byte sizing, bit layout, out-of-range handling,
 * whole-map and range tests, and copying and resizing. The local hex helper turns the byte array
 * into hex text, so each expected layout can be written as a string. Every test builds its own
 * maps, so no state carries from one test to another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BitMap.h"
#include "support/HexDigits.h"

namespace {

std::string hex(const BitMap& bitMap) {
    const std::vector<char>& bytes = bitMap.getByteArray();
    return orvex::hextest::hex(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

TEST(BitMapTest, ByteCountIsSizeOverEightPlusOne) {
    const struct {
        uint64_t size;
        size_t bytes;
    } cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {9, 2}, {16, 3}};
    for (const auto& c : cases) {
        BitMap bitMap(c.size);
        EXPECT_EQ(c.bytes, bitMap.getByteArray().size()) << c.size;
        EXPECT_EQ(c.size, bitMap.getSize());
        EXPECT_TRUE(bitMap.isAllUnmarked());
    }
    // A zero-size map counts as all marked, and it refuses a mark at 0 because that index is out
    // of range.
    BitMap empty(0);
    EXPECT_TRUE(empty.isAllMarked());
    EXPECT_FALSE(empty.mark(0));
}

TEST(BitMapTest, MarksAreLeastSignificantBitFirst) {
    BitMap bitMap(10);
    EXPECT_TRUE(bitMap.mark(0));
    EXPECT_TRUE(bitMap.mark(9));
    // Bits fill each byte least significant first: bit 0 sets 0x01 in byte 0, and bit 9 is bit 1
    // of byte 1, which gives 0102.
    EXPECT_EQ("0102", hex(bitMap));
    EXPECT_TRUE(bitMap.isMarked(9));
    EXPECT_FALSE(bitMap.isMarked(1));
    EXPECT_TRUE(bitMap.unmark(0));
    EXPECT_EQ("0002", hex(bitMap));
    // Out of range: nothing changes, spare bits of the last byte included.
    EXPECT_FALSE(bitMap.mark(10));
    EXPECT_FALSE(bitMap.unmark(10));
    EXPECT_FALSE(bitMap.isMarked(10));
    EXPECT_EQ("0002", hex(bitMap));
}

TEST(BitMapTest, WholeRangeTestsIgnoreSpareBits) {
    BitMap three(3);
    three.mark(0);
    three.mark(1);
    three.mark(2);
    EXPECT_TRUE(three.isAllMarked());
    EXPECT_EQ("07", hex(three));

    BitMap all(3);
    all.markAll();
    // markAll sets all eight bits of the byte, including the five past size 3, so the byte reads
    // FF while isAllMarked and isAllUnmarked still look only at bits 0 to 2.
    EXPECT_EQ("FF", hex(all));
    EXPECT_TRUE(all.isAllMarked());
    EXPECT_FALSE(all.isAllUnmarked());

    BitMap eight(8);
    eight.markAll();
    eight.unmark(7);
    EXPECT_FALSE(eight.isAllMarked());
    EXPECT_TRUE(BitMap(8).isAllUnmarked());

    // 17 bits fill two whole bytes plus one bit of a third, so unmark(16) is seen only through the
    // check of the partial last byte.
    BitMap seventeen(17);
    for (uint64_t i = 0; i < 17; ++i) seventeen.mark(i);
    EXPECT_TRUE(seventeen.isAllMarked());
    seventeen.unmark(16);
    EXPECT_FALSE(seventeen.isAllMarked());
    EXPECT_FALSE(seventeen.isAllUnmarked());
}

// isAllUnmarked tests 64 bytes at a time, then 8, then single bytes: one mark anywhere, in
// any of them, is found; marks only past the size (markAll's spare bits) are not.
TEST(BitMapTest, AllUnmarkedFindsOneMarkAnywhere) {
    // With size/8+1 bytes, 511 bits take 64 bytes and 512 take 65, so these sizes straddle the
    // 64-byte step and leave tails for the 8-byte and single-byte steps.
    for (uint64_t size : {0u, 7u, 64u, 511u, 512u, 513u, 1100u, 1344u}) {
        EXPECT_TRUE(BitMap(size).isAllUnmarked()) << size;
        for (uint64_t i = 0; i < size; ++i) {
            BitMap one(size);
            one.mark(i);
            ASSERT_FALSE(one.isAllUnmarked()) << size << " marked at " << i;
        }
        // Marking all and then clearing every bit below the size leaves marks only in the spare
        // bits, which isAllUnmarked must ignore.
        BitMap spare(size);
        spare.markAll();
        for (uint64_t i = 0; i < size; ++i) spare.unmark(i);
        EXPECT_TRUE(spare.isAllUnmarked()) << size;
    }
}

TEST(BitMapTest, RangeTests) {
    BitMap ten(10);
    // Arguments are start and length: (10, 0) is an empty range ending at the size and passes, a
    // start of 11 or an end past 10 fails, and length UINT64_MAX is expected to fail rather than
    // let start plus length wrap around.
    EXPECT_TRUE(ten.isRangeAllMarked(10, 0));
    EXPECT_FALSE(ten.isRangeAllMarked(11, 0));
    EXPECT_FALSE(ten.isRangeAllMarked(0, 11));
    EXPECT_FALSE(ten.isRangeAllMarked(5, UINT64_MAX));

    BitMap sixteen(16);
    for (uint64_t i = 6; i <= 9; ++i) sixteen.mark(i);
    // Bits 6 to 9 cross the byte boundary at 8, so these ranges cover a partial first byte and a
    // partial last byte.
    EXPECT_TRUE(sixteen.isRangeAllMarked(6, 4));
    EXPECT_TRUE(sixteen.isRangeAllMarked(7, 2));
    EXPECT_FALSE(sixteen.isRangeAllMarked(5, 4));
    EXPECT_FALSE(sixteen.isRangeAllMarked(6, 5));
    sixteen.unmark(8);
    EXPECT_FALSE(sixteen.isRangeAllMarked(6, 4));

    BitMap wide(40);
    for (uint64_t i = 3; i < 32; ++i) wide.mark(i);
    EXPECT_TRUE(wide.isRangeAllMarked(3, 29));  // ends on a byte boundary
    EXPECT_FALSE(wide.isRangeAllMarked(3, 30));
    EXPECT_TRUE(wide.isRangeAllMarked(8, 16));  // whole bytes only
}

TEST(BitMapTest, CopiesAreDeepAndResizeClears) {
    BitMap original(12);
    original.mark(3);
    // Copy construction and assignment both duplicate the bytes: marking the copy leaves the
    // original unmarked at 4.
    BitMap copy(original);
    copy.mark(4);
    EXPECT_FALSE(original.isMarked(4));
    BitMap assigned;
    assigned = original;
    EXPECT_TRUE(assigned.isMarked(3));
    EXPECT_EQ(12u, assigned.getSize());

    original.markAll();
    // After markAll, resize(20) leaves three zero bytes, so resizing clears marks rather than
    // keeping them; reset keeps the size and clears.
    original.resize(20);
    EXPECT_EQ(20u, original.getSize());
    EXPECT_EQ("000000", hex(original));
    copy.reset();
    EXPECT_EQ(12u, copy.getSize());
    EXPECT_TRUE(copy.isAllUnmarked());
}
