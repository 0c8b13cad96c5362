#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "BitMap.h"
#include "Exceptions.h"
#include "model/ByteSwapPaths.h"
#include "model/KindTraits.h"
#include "session/PermuteCells.h"
#include "session/WritePath.h"

namespace {

// New cell j = old cell order[j], for the first order.size() cells. The order is a
// permutation, so each cell is moved once.
void permuteColumn(orvex::StorageKind kind, void* array, const std::vector<int32_t>& order) {
    orvex::visitKind(
        kind,
        [&](auto traits) {
            orvex::permuteCells(static_cast<orvex::CellOf<decltype(traits)>*>(array), order.data(),
                                order.size(), orvex::CellTransfer::Move);
        },
        [] {});
}

void permuteNullMarks(BitMap& marks, const std::vector<int32_t>& order) {
    BitMap moved(marks);
    for (size_t j = 0; j < order.size(); ++j) {
        if (marks.isMarked(static_cast<uint64_t>(order[j]))) {
            moved.mark(j);
        } else {
            moved.unmark(j);
        }
    }
    marks = std::move(moved);
}

}  // namespace

namespace {

constexpr size_t kSortCheckBlock = 256;

// Whether times[0..n) never decreases. The comparisons of a block carry no branch; a
// decrease ends the scan at the end of its block.
bool neverDecreasesPortable(const int64_t* times, size_t n) {
    for (size_t start = 0; start + 1 < n; start += kSortCheckBlock) {
        const size_t end = std::min(n - 1, start + kSortCheckBlock);
        int decreases = 0;
        for (size_t i = start; i < end; ++i) decreases |= times[i] > times[i + 1] ? 1 : 0;
        if (decreases != 0) return false;
    }
    return true;
}

#if defined(__x86_64__)
// The same scan, four neighbouring pairs per comparison.
// REQUIRES: the CPU has AVX2.
__attribute__((target("avx2"))) bool neverDecreasesAvx2(const int64_t* times, size_t n) {
    const size_t pairs = n > 0 ? n - 1 : 0;  // pair i is (times[i], times[i + 1])
    size_t i = 0;
    while (i + 4 <= pairs) {
        const size_t end = std::min(pairs, i + kSortCheckBlock);
        __m256i decreases = _mm256_setzero_si256();
        for (; i + 4 <= end; i += 4) {
            const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(times + i));
            const __m256i right =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(times + i + 1));
            decreases = _mm256_or_si256(decreases, _mm256_cmpgt_epi64(left, right));
        }
        if (!_mm256_testz_si256(decreases, decreases)) return false;
    }
    for (; i < pairs; ++i) {
        if (times[i] > times[i + 1]) return false;
    }
    return true;
}
#endif

bool neverDecreases(const int64_t* times, size_t n) {
#if defined(__x86_64__)
    static const bool avx2 = orvex::byteswap::cpuHasAvx2();
    if (avx2) return neverDecreasesAvx2(times, n);
#endif
    return neverDecreasesPortable(times, n);
}

}  // namespace

bool WritePath::checkSorted(const std::vector<int64_t>& timestamps) {
    return neverDecreases(timestamps.data(), timestamps.size());
}

bool WritePath::checkSorted(const Tablet& tablet) {
    return neverDecreases(tablet.timestamps.data(),
                          std::min(tablet.rowSize, tablet.timestamps.size()));
}

void WritePath::sortIndexByTimestamp(int32_t* index, const std::vector<int64_t>& timestamps,
                                     int32_t length) {
    if (length > 1) std::sort(index, index + length, TsCompare(timestamps));
}

void WritePath::sortTablet(Tablet& tablet) {
    // Every check comes before the first move, so a refused tablet is left as it was.
    for (const auto& schema : tablet.schemas) {
        if (orvex::storageKindOf(schema.second) == orvex::StorageKind::None) {
            throw UnSupportedDataTypeException(std::string("Data type ") +
                                               std::to_string(static_cast<int>(schema.second)) +
                                               " is not supported.");
        }
    }
    tablet.checkConsistency();
    if (tablet.rowSize > static_cast<size_t>(INT32_MAX)) {
        throw OrvexException("Tablet of " + std::to_string(tablet.rowSize) +
                             " rows cannot be sorted");
    }

    const int32_t rows = static_cast<int32_t>(tablet.rowSize);
    std::vector<int32_t> order(static_cast<size_t>(rows));
    std::iota(order.begin(), order.end(), 0);
    sortIndexByTimestamp(order.data(), tablet.timestamps, rows);

    // Rows past rowSize are left zero, as a new tablet's are.
    std::vector<int64_t> timestamps;
    timestamps.reserve(tablet.timestamps.size());
    for (int32_t j = 0; j < rows; ++j) timestamps.push_back(tablet.timestamps[order[j]]);
    timestamps.resize(tablet.timestamps.size());
    tablet.timestamps.swap(timestamps);

    for (size_t c = 0; c < tablet.schemas.size(); ++c) {
        permuteColumn(orvex::storageKindOf(tablet.schemas[c].second), tablet.values[c], order);
        permuteNullMarks(tablet.bitMaps[c], order);
    }
}
