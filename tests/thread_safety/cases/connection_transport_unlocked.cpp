// expect: reading variable 'transport_' requires holding mutex 'callMutex_'
// The transport is the call lock's: a getter reading it without the lock fails.
#include "connection/SessionConnection.h"

bool SessionConnection::isBroken() { return !transport_; }
