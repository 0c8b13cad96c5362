#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <typeinfo>

#include "ValueCast.h"

namespace {

using Types = std::tuple<bool, int32_t, int64_t, float, double, std::string, OrvexDate>;
const char* const kNames[] = {"bool", "int", "int64", "float", "double", "string", "date"};

// Rows: the value's type; columns: the cell's type, both in the order of Types.
const char* const kAllowed[] = {
    "S......",  // bool
    ".SSSS..",  // int
    "..S.S..",  // int64
    "...SS..",  // float
    "....S..",  // double
    ".....S.",  // string
    "......S",  // date
};

template <typename T>
T sample() {
    if constexpr (std::is_same_v<T, std::string>)
        return std::string("v");
    else if constexpr (std::is_same_v<T, OrvexDate>)
        return OrvexDate(2024, 1, 2);
    else
        return T(1);
}

template <typename From, typename To>
bool accepted() {
    To cell{};
    To before = cell;
    try {
        safe_cast(sample<From>(), cell);
        return true;
    } catch (const UnSupportedDataTypeException& e) {
        // A refusal leaves the cell alone and names both types.
        if constexpr (std::is_same_v<To, OrvexDate>) {
            EXPECT_TRUE(cell.is_not_a_date());
        } else {
            EXPECT_TRUE(cell == before);
        }
        // Both types by the names a caller writes, never the compiler's mangled ones.
        EXPECT_EQ(std::string("UnSupported dataType: Error: Parameter type ") +
                      orvex::valueTypeName<From>() + " cannot be converted to DataType " +
                      orvex::valueTypeName<To>(),
                  e.what());
        return false;
    }
}

template <size_t F, size_t... T>
void checkRow(std::index_sequence<T...>) {
    using From = std::tuple_element_t<F, Types>;
    const bool results[] = {accepted<From, std::tuple_element_t<T, Types>>()...};
    for (size_t t = 0; t < sizeof...(T); ++t) {
        EXPECT_EQ(kAllowed[F][t] == 'S', results[t]) << kNames[F] << " -> " << kNames[t];
    }
}

template <size_t... F>
void checkMatrix(std::index_sequence<F...>) {
    (checkRow<F>(std::make_index_sequence<std::tuple_size_v<Types>>()), ...);
}

}  // namespace

TEST(ValueCastTest, OnlyIdentityAndWideningAreAccepted) {
    checkMatrix(std::make_index_sequence<std::tuple_size_v<Types>>());
}

TEST(ValueCastTest, ConversionsFollowIeeeRounding) {
    float f = 0;
    safe_cast(int32_t(16777217), f);  // 2^24 + 1 rounds to 2^24
    EXPECT_EQ(16777216.0f, f);

    double d = 0;
    safe_cast(int64_t(9007199254740993), d);  // 2^53 + 1 rounds to 2^53
    EXPECT_EQ(9007199254740992.0, d);
    safe_cast(0.1f, d);
    EXPECT_EQ(static_cast<double>(0.1f), d);
    safe_cast(int32_t(-7), d);
    EXPECT_EQ(-7.0, d);

    int64_t wide = 0;
    safe_cast(int32_t(-5), wide);
    EXPECT_EQ(-5, wide);

    std::string s = "same";
    safe_cast(s, s);
    EXPECT_EQ("same", s);
    OrvexDate date(2020, 2, 2);
    safe_cast(OrvexDate(), date);  // an unset date is copied whole
    EXPECT_TRUE(date.is_not_a_date());
}
