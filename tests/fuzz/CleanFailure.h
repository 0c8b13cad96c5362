#ifndef ORVEX_FUZZ_CLEAN_FAILURE_H
#define ORVEX_FUZZ_CLEAN_FAILURE_H

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

namespace orvex {
namespace fuzz {

// Bad input must end in an exception that names the problem. An allocation failure or a
// length error means the input made the code size something from an unchecked number,
// which is a finding; so is anything that is not a std::exception at all.
template <typename Run>
void refuseCleanly(Run&& run) {
    try {
        run();
    } catch (const std::bad_alloc& e) {
        std::fprintf(stderr, "allocation failure on fuzz input: %s\n", e.what());
        std::abort();
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "length error on fuzz input: %s\n", e.what());
        std::abort();
    } catch (const std::exception&) {
        // A refusal with a message: what bad input should get.
    }
}

// Stops the run with a message when a property the target checks does not hold.
#define ORVEX_FUZZ_CHECK(cond)                                                            \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

}  // namespace fuzz
}  // namespace orvex

#endif  // ORVEX_FUZZ_CLEAN_FAILURE_H
