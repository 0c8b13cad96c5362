#ifndef ORVEX_TESTS_SESSION_CALL_LOG_H
#define ORVEX_TESTS_SESSION_CALL_LOG_H

// What the session tests read back after a call: the log lines it printed and the requests
// the cluster received.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Log.h"
#include "support/StdoutCapture.h"
#include "support/TestCluster.h"

namespace orvex {
namespace test {

// Standard output written while f runs with LOG_LEVEL at `level`; the level is restored and
// the capture ended also when f raises.
inline std::string stdoutOf(LogLevelType level, const std::function<void()>& f) {
    const LogLevelType saved = LOG_LEVEL;
    LOG_LEVEL = level;
    StdoutCapture capture;
    try {
        f();
    } catch (...) {
        LOG_LEVEL = saved;
        throw;
    }
    LOG_LEVEL = saved;
    return capture.text();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Copies of the request structs of `op`, in the order the cluster served them.
template <class Request>
std::vector<Request> requestsOf(const cluster::TestCluster& cluster, const std::string& op) {
    std::vector<Request> requests;
    for (const auto& record : cluster.requests(op)) requests.push_back(*record.as<Request>());
    return requests;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_SESSION_CALL_LOG_H
