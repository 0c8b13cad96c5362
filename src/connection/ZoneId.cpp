#include "connection/ZoneId.h"

#include <time.h>

#include <ctime>

namespace orvex {

std::string systemDefaultZoneId() {
    tzset();  // follow the TZ of the moment, as localtime() would
    const std::time_t epoch = 0;
    std::tm local{};
    if (localtime_r(&epoch, &local) == nullptr) {
        return std::string();
    }
    char buffer[32];
    const size_t length = std::strftime(buffer, sizeof buffer, "%z", &local);
    return std::string(buffer, length);
}

}  // namespace orvex
