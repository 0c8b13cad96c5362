// expect: mutex 'callMutex_' must be acquired before 'sessionMutex'
// The inversion the lock order exists to prevent, written inside one function: a
// connection's call lock taken under the session mutex (a reconnect takes them the other way
// round). Across functions, the ranks of debug builds catch it (model/lock_rank_test).
#include "session/RoutingTable.h"

void RoutingTable::markClosed() {
    SessionConnection* connection = nullptr;
    orvex::MutexLock routes(sessionMutex);
    orvex::MutexLock call(connection->callMutex_);
}
