// expect: cannot call function 'startCloser' while mutex 'poolMutex' is held
// A closer thread is started outside the pool's lock, which its first step takes.
#include "session/SessionPoolImpl.h"

bool SessionPool::Impl::addClosers() noexcept {
    orvex::MutexLock lock(poolMutex);
    closers.push_back(startCloser());
    return true;
}
