// expect: clean
// The control of the state cases: the same read under the state lock compiles, so the cases
// beside it fail for the missing lock alone.
#include "connection/SessionConnection.h"

std::string SessionConnection::getZoneId() const {
    orvex::MutexLock state(stateMutex_);
    return zoneId_;
}
