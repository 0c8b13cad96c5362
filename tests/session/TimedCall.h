#ifndef ORVEX_TESTS_SESSION_TIMED_CALL_H
#define ORVEX_TESTS_SESSION_TIMED_CALL_H

// A call timed under a hang guard, for the tests that check a bound and print what they
// measured next to it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "support/Promptly.h"

namespace orvex {
namespace test {

struct Outcome {
    std::string failure;  // "" when the call did not fail
    int64_t elapsedMs = 0;
};

// Runs `call`, timing it; a call still running after `guard` fails the test (a hang guard
// only: the bounds checked stay far below it).
inline Outcome timed(const std::function<void()>& call,
                     std::chrono::seconds guard = std::chrono::seconds(30)) {
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(endsWithin(guard, [call, outcome] {
        const auto start = std::chrono::steady_clock::now();
        try {
            call();
        } catch (const std::exception& e) {
            outcome->failure = e.what();
        }
        outcome->elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
    }));
    return *outcome;
}

inline void report(const std::string& name, const Outcome& outcome, int64_t boundMs) {
    std::cout << "[ measured ] " << name << ": " << outcome.elapsedMs << " ms (bound " << boundMs
              << " ms)" << std::endl;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_SESSION_TIMED_CALL_H
