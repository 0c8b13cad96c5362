#ifndef ORVEX_TEST_ORVEX_MESSAGE_H
#define ORVEX_TEST_ORVEX_MESSAGE_H

#include <functional>
#include <string>

#include "Exceptions.h"

namespace orvex {
namespace test {

// Runs f and returns the OrvexException text it raised ("" when it raised none); any other
// exception escapes and fails the test.
inline std::string orvexMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const OrvexException& e) {
        return e.what();
    }
    return "";
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_ORVEX_MESSAGE_H
