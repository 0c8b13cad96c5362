/*
 * Reorders lists and value arrays by an index of positions, checking the whole index before any
 * data is copied. sortList returns a new list, while sortValuesList reorders an array in place
 * through permuteCells. Both refuse a null index and any entry that is negative or lies past the
 * data. Since the templates are defined here, only the types explicitly instantiated at the end
 * can be used from other files.
 */
#include "SortList.h"

#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "session/PermuteCells.h"

namespace {

// Every check comes before the first copy, so a refused index leaves the caller's data as it
// was.
void checkIndex(const int32_t* index, size_t length, size_t size) {
    if (length > 0 && index == nullptr) throw OrvexException("sort index is null");
    for (size_t i = 0; i < length; ++i) {
        // Each entry must lie in [0, size). For size 3, entries 0 to 2 pass, while 3 or -1 throw
        // with the entry's position.
        if (index[i] < 0 || static_cast<size_t>(index[i]) >= size) {
            throw OrvexException("sort index " + std::to_string(index[i]) + " at position " +
                                 std::to_string(i) + " lies outside a list of " +
                                 std::to_string(size) + " entries");
        }
    }
}

}  // namespace

template <class T>
std::vector<T> sortList(const std::vector<T>& list, const int32_t* index, size_t length) {
    // A length longer than the list is refused before the index is read.
    if (length > list.size()) {
        throw OrvexException("sort length " + std::to_string(length) + " exceeds a list of " +
                             std::to_string(list.size()) + " entries");
    }
    checkIndex(index, length, list.size());
    // The result keeps the list's size, and entries past `length` stay default-constructed.
    // Example: list {a,b,c} with index {2,0} and length 2 gives {c,a,T()}.
    std::vector<T> sorted(list.size());
    for (size_t i = 0; i < length; ++i) sorted[i] = list[static_cast<size_t>(index[i])];
    return sorted;
}

template <class T>
void sortValuesList(T* values, const int32_t* index, size_t length) {
    // Here the index may only name positions below `length`, the number of values being reordered.
    checkIndex(index, length, length);
    if (length > 0 && values == nullptr) throw OrvexException("sort values are null");
    // Copies, not moves: the index may name a cell twice.
    orvex::permuteCells(values, index, length, orvex::CellTransfer::Copy);
}

template std::vector<int64_t> sortList(const std::vector<int64_t>&, const int32_t*, size_t);
template std::vector<std::vector<char*>> sortList(const std::vector<std::vector<char*>>&,
                                                  const int32_t*, size_t);
template std::vector<std::vector<std::string>> sortList(
    const std::vector<std::vector<std::string>>&, const int32_t*, size_t);
template std::vector<std::vector<TSDataType::TSDataType>> sortList(
    const std::vector<std::vector<TSDataType::TSDataType>>&, const int32_t*, size_t);

template void sortValuesList(bool*, const int32_t*, size_t);
template void sortValuesList(int32_t*, const int32_t*, size_t);
template void sortValuesList(int64_t*, const int32_t*, size_t);
template void sortValuesList(float*, const int32_t*, size_t);
template void sortValuesList(double*, const int32_t*, size_t);
template void sortValuesList(std::string*, const int32_t*, size_t);
template void sortValuesList(OrvexDate*, const int32_t*, size_t);
