// expect: cannot call function 'callBack' while mutex 'closeMu_' is held
// A batch writer's error callback run under the closing lock: a callback that waits for
// another thread's close() of the writer would wait for a thread waiting for this lock.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::close() {
    orvex::MutexLock closing(closeMu_);
    callBack({});
}
