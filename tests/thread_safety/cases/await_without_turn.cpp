// expect: calling function 'await' requires holding mutex 'stream.mutex_' exclusively
// The reply in flight is set only within a turn of the stream.
#include "rpc/ReplyInFlight.h"

void sendAhead(orvex::ReplyInFlight& stream) { stream.await(nullptr); }
