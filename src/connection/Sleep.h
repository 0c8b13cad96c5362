#ifndef ORVEX_CONNECTION_SLEEP_H
#define ORVEX_CONNECTION_SLEEP_H

#include <cstdint>
#include <functional>

namespace orvex {

// Every wait of the connection layer (between retries) goes through here, so that tests can
// count the waits and skip the real time. Not exported from the shared library.

// Blocks the calling thread for `ms` milliseconds, or runs the test hook instead when one
// is set. May raise whatever the hook raises; the real wait raises nothing.
void sleepMs(int64_t ms);

// Replaces every wait with `hook` (an empty function restores real waits). For tests only;
// set it while no connection is in use.
void setSleepHookForTesting(std::function<void(int64_t ms)> hook);

}  // namespace orvex

#endif  // ORVEX_CONNECTION_SLEEP_H
