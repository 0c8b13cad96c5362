/*
 * Tests two index-driven reorderings. sortList builds a new vector whose first length entries are
 * copied from the input at the positions the index gives, and whose later entries are
 * value-initialised; the input is left as it was. sortValuesList reorders a raw array in place
 * through such an index. Both raise OrvexException for an index entry outside the list or a length
 * beyond it, and the in-place form leaves the array untouched when it refuses.
 */
#include "SortList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "OrvexDate.h"

namespace {

using Types = std::vector<TSDataType::TSDataType>;

TEST(SortListTest, CopiesEntriesInIndexOrderAndLeavesTheListAsItWas) {
    const std::vector<std::vector<std::string>> names{{"a"}, {"b", "c"}, {"d"}};
    const int32_t index[] = {2, 0, 1};
    // Entry k of the result is names[index[k]]: {2, 0, 1} gives "d", then "a", then {"b", "c"}.
    EXPECT_EQ(sortList(names, index, 3),
              (std::vector<std::vector<std::string>>{{"d"}, {"a"}, {"b", "c"}}));
    EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));

    const std::vector<Types> types{{TSDataType::INT32}, {TSDataType::TEXT}};
    const int32_t swap[] = {1, 0};
    EXPECT_EQ(sortList(types, swap, 2),
              (std::vector<Types>{{TSDataType::TEXT}, {TSDataType::INT32}}));

    char x = 'x', y = 'y';
    const std::vector<std::vector<char*>> values{{&x}, {&y}};
    // Pointers are reordered as addresses, so the result holds &y then &x, and x and y themselves
    // stay untouched.
    EXPECT_EQ(sortList(values, swap, 2), (std::vector<std::vector<char*>>{{&y}, {&x}}));
}

TEST(SortListTest, EntriesFromTheLengthOnAreDefaults) {
    const std::vector<int64_t> times{30, 10, 20};
    const int32_t index[] = {1, 1};  // an index need not be a permutation
    // With length 2, index {1, 1} reads times[1] twice, giving 10 and 10, and the third entry is
    // left at 0. A null index with length 0 reads nothing, so every entry is 0.
    EXPECT_EQ(sortList(times, index, 2), (std::vector<int64_t>{10, 10, 0}));
    EXPECT_EQ(sortList(times, nullptr, 0), (std::vector<int64_t>{0, 0, 0}));
}

TEST(SortListTest, AnIndexOutsideTheListIsRefused) {
    const std::vector<int64_t> times{30, 10, 20};
    const int32_t negative[] = {0, -1, 2};
    const int32_t pastTheEnd[] = {0, 3, 2};
    const int32_t fine[] = {0, 1, 2, 0};
    EXPECT_THROW(sortList(times, negative, 3), OrvexException);
    EXPECT_THROW(sortList(times, pastTheEnd, 3), OrvexException);
    // Every position in fine is valid, yet four entries cannot fit a list of three, so the call is
    // refused; a null index with a nonzero length is refused as well.
    EXPECT_THROW(sortList(times, fine, 4), OrvexException) << "length beyond the list";
    EXPECT_THROW(sortList(times, nullptr, 1), OrvexException);
}

// The vector is taken by copy, so each call reorders its own values. New position k takes old
// position index[k], so {1, 2, 3} becomes {3, 1, 2}.
template <class T>
void expectPermutedInPlace(std::vector<T> values, const std::vector<T>& expected) {
    const int32_t index[] = {2, 0, 1};
    sortValuesList(values.data(), index, 3);
    EXPECT_EQ(values, expected);
}

TEST(SortValuesListTest, PermutesEveryInstanceInPlace) {
    expectPermutedInPlace<int32_t>({1, 2, 3}, {3, 1, 2});
    expectPermutedInPlace<int64_t>({1, 2, 3}, {3, 1, 2});
    expectPermutedInPlace<float>({1.5f, 2.5f, 3.5f}, {3.5f, 1.5f, 2.5f});
    expectPermutedInPlace<double>({1.5, 2.5, 3.5}, {3.5, 1.5, 2.5});
    expectPermutedInPlace<std::string>({"a", "b", "c"}, {"c", "a", "b"});
    // The third date is default-constructed and reports is_not_a_date; the rotation must carry it
    // to the front.
    OrvexDate dates[] = {OrvexDate(2024, 1, 1), OrvexDate(2024, 1, 2), OrvexDate()};
    const int32_t rotate[] = {2, 0, 1};
    sortValuesList(dates, rotate, 3);
    EXPECT_TRUE(dates[0].is_not_a_date());
    EXPECT_EQ(dates[1].day(), 1);
    EXPECT_EQ(dates[2].day(), 2);
    bool flags[] = {true, false, false};
    // New flag k is old flag index[k]: old[1] and old[2] are false, and old[0] is true, so only
    // the last flag ends up true.
    const int32_t index[] = {1, 2, 0};
    sortValuesList(flags, index, 3);
    EXPECT_FALSE(flags[0]);
    EXPECT_FALSE(flags[1]);
    EXPECT_TRUE(flags[2]);
}

TEST(SortValuesListTest, AnIndexOutsideTheArrayIsRefusedAndTheArrayKept) {
    std::string values[] = {"a", "b", "c"};
    // 3 is one past the last position and -1 is below the first. The checks after each refused
    // call show no partial reordering took place.
    for (const auto& index : {std::vector<int32_t>{0, 3, 1}, std::vector<int32_t>{-1, 0, 1}}) {
        EXPECT_THROW(sortValuesList(values, index.data(), 3), OrvexException);
        EXPECT_EQ(values[0], "a");
        EXPECT_EQ(values[1], "b");
        EXPECT_EQ(values[2], "c");
    }
}

}  // namespace
