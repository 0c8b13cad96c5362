#ifndef ORVEX_TESTS_BATCH_TEST_SUPPORT_H
#define ORVEX_TESTS_BATCH_TEST_SUPPORT_H

// Helpers of the writer tests: typed values that stay put while the writer copies them, a
// bounded wait for an event on the test cluster, and reading back what a device holds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataTypes.h"
#include "support/TestCluster.h"

namespace orvex {
namespace test {

// Polls `done` until it holds or `limit` passes; says whether it held.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Points of a device in the cluster's store (0 when it has none).
inline size_t storedRows(orvex::cluster::TestCluster& cluster, const std::string& device) {
    try {
        return cluster.store().selectDevice(device, {}).times.size();
    } catch (const orvex::cluster::StoreError&) {
        return 0;
    }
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
