#ifndef ORVEX_TESTS_BATCH_TEST_SUPPORT_H
#define ORVEX_TESTS_BATCH_TEST_SUPPORT_H

// Helpers of the writer tests: typed values that stay put while the writer copies them, and
// reading back what a device holds.

#include <cstdint>
#include <string>
#include <vector>

#include "BatchWriter.h"
#include "DataTypes.h"
#include "support/TestCluster.h"

namespace orvex {
namespace test {

// Points of a device in the cluster's store (0 when it has none).
inline size_t storedRows(orvex::cluster::TestCluster& cluster, const std::string& device) {
    try {
        return cluster.store().selectDevice(device, {}).times.size();
    } catch (const orvex::cluster::StoreError&) {
        return 0;
    }
}

// Options of a writer that sends only when a tablet is full, on flush() and on close().
inline BatchWriterOptions noDelay() {
    BatchWriterOptions o;
    o.maxDelayMs = 0;
    return o;
}

// One DOUBLE measurement "v" holding `value`: the arguments of a writer's add().
struct DoubleRow {
    explicit DoubleRow(double value) : v(value) {}
    double v;
    std::vector<std::string> names{"v"};
    std::vector<TSDataType::TSDataType> types{TSDataType::DOUBLE};
    std::vector<char*> values() { return {reinterpret_cast<char*>(&v)}; }
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_BATCH_TEST_SUPPORT_H
