#ifndef ORVEX_BENCH_PEAK_RSS_H
#define ORVEX_BENCH_PEAK_RSS_H

// The process's resident memory and its high-water mark, from /proc/self/status, and a
// restart of the mark (Linux 4.0 and later), so that one step's peak is read apart from the
// steps before it. Also the number of cores the process may run on.

#include <malloc.h>
#include <sched.h>

#include <cstdio>

#include "support/ProcessStatus.h"

namespace orvex {
namespace bench {

using orvex::test::statusKib;

// Returns freed heap to the system and restarts the high-water mark from what is resident
// now; returns that, in bytes.
inline double restartPeakRss() {
    malloc_trim(0);
    if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", file);
        std::fclose(file);
    }
    return static_cast<double>(statusKib("VmRSS")) * 1024;
}

inline double peakRss() { return static_cast<double>(statusKib("VmHWM")) * 1024; }

inline int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    return CPU_COUNT(&set);
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_PEAK_RSS_H
