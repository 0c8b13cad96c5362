// expect: mutex 'callMutex_' must be acquired before 'mutex_'
// A stream's turn taken before the connection's call lock.
#include "connection/SessionConnection.h"

void SessionConnection::setTimeZone(const std::string&) {
    orvex::ReplyInFlight stream;
    orvex::ReplyInFlight::Turn turn(stream);
    orvex::MutexLock call(callMutex_);
}
