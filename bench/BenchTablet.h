#ifndef ORVEX_BENCH_BENCH_TABLET_H
#define ORVEX_BENCH_BENCH_TABLET_H

// The write benchmarks' tablet: a time column, two INT64 and two DOUBLE columns, every
// cell set.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Tablet.h"

namespace orvex {
namespace bench {

inline Tablet numericTablet(const std::string& device, size_t rows) {
    Tablet t(device,
             {{"l1", TSDataType::INT64},
              {"l2", TSDataType::INT64},
              {"d1", TSDataType::DOUBLE},
              {"d2", TSDataType::DOUBLE}},
             static_cast<int>(rows));
    t.rowSize = rows;
    for (size_t r = 0; r < rows; ++r) {
        t.addTimestamp(r, static_cast<int64_t>(r));
        t.addValue(0, r, static_cast<int64_t>(r * 3));
        t.addValue(1, r, static_cast<int64_t>(r * 7));
        t.addValue(2, r, r * 0.5);
        t.addValue(3, r, r * 0.25);
    }
    return t;
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_BENCH_TABLET_H
