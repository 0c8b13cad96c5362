// expect: cannot call function 'runRelease' while mutex 'poolMutex' is held
// A dropped session's release (a std::function: the analysis cannot see into it) closes a
// session, so it runs outside the pool's lock: it is run only through runRelease.
#include "session/SessionPoolImpl.h"

bool SessionPool::Impl::runNextRelease() noexcept {
    orvex::MutexLock lock(poolMutex);
    if (toRelease.empty()) return false;
    std::function<void()> release = std::move(toRelease.front());
    toRelease.pop_front();
    runRelease(release);
    return true;
}
