#include "connection/ZoneId.h"

#include <time.h>

#include <ctime>

#include "model/Mutex.h"

namespace orvex {

std::string systemDefaultZoneId() {
    const std::time_t epoch = 0;
    std::tm local{};
    {
        // The C library guards its time-zone state with a lock of its own that race
        // detectors cannot see; sessions built on several threads at once (a pool) take this
        // one so that the reads and rewrites of that state are ordered where they can see it.
        static Mutex* zoneMutex = new Mutex(LockRank::ZoneCache, "the time-zone lock");
        MutexLock lock(*zoneMutex);
        tzset();  // follow the TZ of the moment, as localtime() would
        if (localtime_r(&epoch, &local) == nullptr) {
            return std::string();
        }
    }
    char buffer[32];
    const size_t length = std::strftime(buffer, sizeof buffer, "%z", &local);
    return std::string(buffer, length);
}

}  // namespace orvex
