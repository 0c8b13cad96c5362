// expect: reading variable 'zoneId_' requires holding mutex 'stateMutex_'
// A connection's state field read without its state lock (the call lock alone is not enough).
#include "connection/SessionConnection.h"

std::string SessionConnection::getZoneId() const { return zoneId_; }
