#include "connection/Sleep.h"

#include <chrono>
#include <thread>
#include <utility>

#include "model/Mutex.h"

namespace orvex {

namespace {

// The hook is copied out under the mutex and run outside it, so a hook may itself wait.
// Never destroyed: usable during exit.
struct Hook {
    Mutex mutex{LockRank::SleepHook, "the sleep hook"};
    std::function<void(int64_t)> run GUARDED_BY(mutex);
};

Hook& hook() {
    static Hook* instance = new Hook();
    return *instance;
}

}  // namespace

void sleepMs(int64_t ms) {
    Hook& installed = hook();
    std::function<void(int64_t)> current;
    {
        MutexLock lock(installed.mutex);
        current = installed.run;
    }
    if (current) {
        current(ms);
        return;
    }
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void setSleepHookForTesting(std::function<void(int64_t ms)> newHook) {
    Hook& installed = hook();
    MutexLock lock(installed.mutex);
    installed.run = std::move(newHook);
}

}  // namespace orvex
