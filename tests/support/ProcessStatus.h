#ifndef ORVEX_TEST_PROCESS_STATUS_H
#define ORVEX_TEST_PROCESS_STATUS_H

// A field of the process's /proc/self/status, for tests and benchmarks that read what is
// resident.

#include <cstdio>
#include <cstring>

namespace orvex {
namespace test {

// Kibibytes of `field` ("VmRSS", "VmHWM") of /proc/self/status; -1 when unreadable.
inline long statusKib(const char* field) {
    long kib = -1;
    if (std::FILE* file = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t length = std::strlen(field);
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
                std::sscanf(line + length + 1, "%ld", &kib);
                break;
            }
        }
        std::fclose(file);
    }
    return kib;
}

}  // namespace test
}  // namespace orvex

#endif  // ORVEX_TEST_PROCESS_STATUS_H
