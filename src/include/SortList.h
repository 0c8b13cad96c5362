#ifndef ORVEX_SORT_LIST_H
#define ORVEX_SORT_LIST_H

// Reordering of parallel lists by a sort index, as the session does with the records of one
// device before it sends them in time order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DataTypes.h"
#include "OrvexDate.h"
#include "OrvexExport.h"

// A copy of `list` whose entry i is list[index[i]] for every i below `length`; the entries
// from `length` on are default values. The result has the size of `list`, which is left
// unchanged.
// REQUIRES: length <= list.size() and every index[i] (i < length) in [0, list.size());
// otherwise throws OrvexException before anything is copied.
// Instances: T = int64_t, std::vector<char*>, std::vector<std::string>,
// std::vector<TSDataType::TSDataType>.
template <class T>
ORVEX_EXPORT std::vector<T> sortList(const std::vector<T>& list, const int32_t* index,
                                     size_t length);

// Permutes values[0..length) in place so that entry i becomes the old values[index[i]].
// The array is not changed when the call throws.
// REQUIRES: every index[i] (i < length) in [0, length); otherwise throws OrvexException.
// Instances: T = bool, int32_t, int64_t, float, double, std::string, OrvexDate.
template <class T>
ORVEX_EXPORT void sortValuesList(T* values, const int32_t* index, size_t length);

extern template std::vector<int64_t> sortList(const std::vector<int64_t>&, const int32_t*, size_t);
extern template std::vector<std::vector<char*>> sortList(const std::vector<std::vector<char*>>&,
                                                         const int32_t*, size_t);
extern template std::vector<std::vector<std::string>> sortList(
    const std::vector<std::vector<std::string>>&, const int32_t*, size_t);
extern template std::vector<std::vector<TSDataType::TSDataType>> sortList(
    const std::vector<std::vector<TSDataType::TSDataType>>&, const int32_t*, size_t);

extern template void sortValuesList(bool*, const int32_t*, size_t);
extern template void sortValuesList(int32_t*, const int32_t*, size_t);
extern template void sortValuesList(int64_t*, const int32_t*, size_t);
extern template void sortValuesList(float*, const int32_t*, size_t);
extern template void sortValuesList(double*, const int32_t*, size_t);
extern template void sortValuesList(std::string*, const int32_t*, size_t);
extern template void sortValuesList(OrvexDate*, const int32_t*, size_t);

#endif  // ORVEX_SORT_LIST_H
