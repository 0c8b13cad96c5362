#ifndef ORVEX_BENCH_LOAD_AVERAGE_H
#define ORVEX_BENCH_LOAD_AVERAGE_H

// The machine's load averages, printed beside same-run ratios: a figure taken
// while others load the machine is read with that load in mind.

#include <cstdio>

namespace orvex {
namespace bench {

// Over one, five and fifteen minutes; each -1 when /proc/loadavg cannot be read.
struct LoadAverages {
    double one = -1;
    double five = -1;
    double fifteen = -1;
};

inline LoadAverages loadAverages() {
    LoadAverages load;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load.one, &load.five, &load.fifteen) != 3) {
            load = LoadAverages();
        }
        std::fclose(file);
    }
    return load;
}

}  // namespace bench
}  // namespace orvex

#endif  // ORVEX_BENCH_LOAD_AVERAGE_H
