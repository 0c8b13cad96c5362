#ifndef ORVEX_VALUE_CAST_H
#define ORVEX_VALUE_CAST_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "Exceptions.h"
#include "OrvexDate.h"

namespace orvex {

// The only conversions a tablet cell accepts besides its own type: integers and single
// precision into larger numeric kinds. int32_t into float and int64_t into double round to
// the nearest value the column holds (2^24 + 1 becomes 2^24, 2^53 + 1 becomes 2^53); none
// crosses between numbers, booleans, text and dates.
template <typename From, typename To>
constexpr bool kWideningAllowed = (std::is_same_v<From, int32_t> &&
                                   (std::is_same_v<To, int64_t> || std::is_same_v<To, float> ||
                                    std::is_same_v<To, double>)) ||
                                  (std::is_same_v<From, int64_t> && std::is_same_v<To, double>) ||
                                  (std::is_same_v<From, float> && std::is_same_v<To, double>);

// The name of a cell value type as a caller writes it in code (no compiler's mangled name).
template <typename T>
constexpr const char* valueTypeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32_t";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64_t";
    else if constexpr (std::is_same_v<T, float>) return "float";
    else if constexpr (std::is_same_v<T, double>) return "double";
    else if constexpr (std::is_same_v<T, std::string>) return "std::string";
    else if constexpr (std::is_same_v<T, OrvexDate>) return "OrvexDate";
    else return typeid(T).name();
}

}  // namespace orvex

// Stores value into target when the pair is allowed; otherwise throws
// UnSupportedDataTypeException and leaves target untouched.
template <typename From, typename To>
void safe_cast(const From& value, To& target) {
    if constexpr (std::is_same_v<From, To>) {
        target = value;
    } else if constexpr (orvex::kWideningAllowed<From, To>) {
        target = static_cast<To>(value);
    } else {
        (void)value;
        (void)target;
        throw UnSupportedDataTypeException(std::string("Error: Parameter type ") +
                                           orvex::valueTypeName<From>() +
                                           " cannot be converted to DataType " +
                                           orvex::valueTypeName<To>());
    }
}

#endif  // ORVEX_VALUE_CAST_H
