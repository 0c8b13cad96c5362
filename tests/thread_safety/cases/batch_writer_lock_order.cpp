// expect: mutex 'closeMu_' must be acquired before 'stateMu_'
// A batch writer's locks taken out of order within one function: the failure log's leaf
// first, then the closing lock, which close() holds while it waits for the leaf.
#include "batch/BatchWriterImpl.h"

void BatchWriter::Impl::setErrorCallback(ErrorCallback callback) {
    orvex::MutexLock state(stateMu_);
    orvex::MutexLock closing(closeMu_);
    callback_ = std::make_shared<ErrorCallback>(std::move(callback));
}
