#ifndef ORVEX_BENCH_LOAD_AVERAGE_H
#define ORVEX_BENCH_LOAD_AVERAGE_H

// The machine's one-minute load average, printed beside same-run ratios: a figure taken
// while others load the machine is read with that load in mind.

#include <cstdio>

namespace orvex {
namespace bench {

// -1 when /proc/loadavg cannot be read.
inline double loadAverage1() {
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1;
        std::fclose(file);
    }
    return load;
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_LOAD_AVERAGE_H
