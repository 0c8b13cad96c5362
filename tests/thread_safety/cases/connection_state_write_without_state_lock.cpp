// expect: writing variable 'zoneId_' requires holding mutex 'stateMutex_' exclusively
// A writer holds the call lock (REQUIRES) but not the state lock: readers on other threads
// would race with it.
#include "connection/SessionConnection.h"

void SessionConnection::setTimeZoneLocked(const std::string& zoneId, const std::string&) {
    zoneId_ = zoneId;
}
