#ifndef ORVEX_SESSION_PERMUTE_CELLS_H
#define ORVEX_SESSION_PERMUTE_CELLS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace orvex {

// How a permutation takes its cells from their old places.
enum class CellTransfer {
    Copy,  // any index; when a copy fails the array is still whole
    Move,  // REQUIRES: the index is a permutation (no cell is read twice) and T moves
           // without throwing; saves a copy of every string of a text column
};

// values[i] becomes the old values[index[i]] for every i below `length`. Nothing is written
// before every cell has been taken.
// REQUIRES: every index[i] (i < length) in [0, length).
template <class T>
void permuteCells(T* values, const int32_t* index, size_t length, CellTransfer transfer) {
    std::vector<T> sorted;
    sorted.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        T& from = values[static_cast<size_t>(index[i])];
        if (transfer == CellTransfer::Move) {
            sorted.push_back(std::move(from));
        } else {
            sorted.push_back(from);
        }
    }
    std::move(sorted.begin(), sorted.end(), values);
}

}  // namespace orvex

#endif  // ORVEX_SESSION_PERMUTE_CELLS_H
