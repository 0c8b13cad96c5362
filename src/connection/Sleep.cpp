#include "connection/Sleep.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace orvex {

namespace {

// The hook is copied out under the mutex and run outside it, so a hook may itself wait.
std::mutex& hookMutex() {
    static std::mutex* mutex = new std::mutex();  // never destroyed: usable during exit
    return *mutex;
}

std::function<void(int64_t)>& hook() {
    static auto* instance = new std::function<void(int64_t)>();
    return *instance;
}

}  // namespace

void sleepMs(int64_t ms) {
    std::function<void(int64_t)> current;
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        current = hook();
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
    std::lock_guard<std::mutex> lock(hookMutex());
    hook() = std::move(newHook);
}

}  // namespace orvex
