#ifndef ORVEX_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define ORVEX_TESTS_SUPPORT_STDOUT_CAPTURE_H

// What the process writes to standard output (the library's log lines) while a capture is
// alive. The one user of GoogleTest's internal capture in the tests, which allows one capture
// at a time per process: a capture left running by a failed assertion would abort the next
// one, so the destructor ends a capture whose text was not taken.

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace test {

class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (running_) testing::internal::GetCapturedStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and returns what was written since it began.
    // REQUIRES: called at most once.
    std::string text() {
        running_ = false;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool running_ = true;
};

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_STDOUT_CAPTURE_H
