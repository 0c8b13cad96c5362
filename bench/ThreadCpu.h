#ifndef ORVEX_BENCH_THREAD_CPU_H
#define ORVEX_BENCH_THREAD_CPU_H

// CPU time of the calling thread, user and system together: what one side of a paired
// benchmark spends itself, whatever the other threads of the process (peers, relays, a test
// node) spend meanwhile.

#include <time.h>

namespace orvex {
namespace bench {

inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of one timed step, added to running totals.
struct StepTimes {
    double wall = 0;
    double cpu = 0;
};

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_THREAD_CPU_H
