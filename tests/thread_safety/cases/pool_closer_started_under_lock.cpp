// expect: cannot call function 'startCloser' while mutex 'poolMutex' is held
// A closer thread is started outside the pool's lock, which its first step takes.
#include "session/SessionPoolImpl.h"

bool SessionPool::Impl::addClosers() noexcept {
    orvex::MutexLock lock(poolMutex);
    closers.emplace_back();
    closers.back().thread = startCloser(std::prev(closers.end()));
    return true;
}
