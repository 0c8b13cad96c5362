#ifndef ORVEX_BENCH_BENCH_TABLET_H
#define ORVEX_BENCH_BENCH_TABLET_H

// The write benchmarks' tablet: a time column, two INT64 and two DOUBLE columns, every
// cell set; and the size of a tablet's request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "Tablet.h"
#include "session/WritePath.h"

namespace orvex {
namespace bench {

// Fills rows 0 to rows - 1 of a numericTablet through addTimestamp and addValue.
inline void fillNumeric(Tablet& t, size_t rows) {
    for (size_t r = 0; r < rows; ++r) {
        t.addTimestamp(r, static_cast<int64_t>(r));
        t.addValue(0, r, static_cast<int64_t>(r * 3));
        t.addValue(1, r, static_cast<int64_t>(r * 7));
        t.addValue(2, r, r * 0.5);
        t.addValue(3, r, r * 0.25);
    }
}

inline Tablet numericTablet(const std::string& device, size_t rows) {
    Tablet t(device,
             {{"l1", TSDataType::INT64},
              {"l2", TSDataType::INT64},
              {"d1", TSDataType::DOUBLE},
              {"d2", TSDataType::DOUBLE}},
             static_cast<int>(rows));
    t.rowSize = rows;
    fillNumeric(t, rows);
    return t;
}

// Bytes of the tablet's insertTablet request as the binary protocol writes it.
inline size_t requestBytes(Tablet& tablet) {
    TSInsertTabletReq request;
    WritePath::buildInsertTabletReq(request, tablet, true);
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    request.write(&protocol);
    return buffer->available_read();
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_BENCH_TABLET_H
