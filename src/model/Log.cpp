#include "Log.h"

#include <cstdio>
#include <utility>

#include "model/Logging.h"
#include "model/Mutex.h"

LogLevelType LOG_LEVEL = LEVEL_WARN;

namespace {

// The installed sink. Lines hold the lock shared while they are written, so lines of
// several threads go out at once; setLogSink holds it exclusively, so that once it returns
// the previous sink is no longer running. Never destroyed: usable while the process exits.
// Last in the lock order: lines are written from under any other lock of the library.
struct SinkState {
    orvex::SharedMutex mutex{orvex::LockRank::LogSink, "the log sink"};
    LogSink sink GUARDED_BY(mutex);  // empty: standard output
};

SinkState& sinkState() {
    static SinkState* state = new SinkState();
    return *state;
}

const char* prefixOf(LogLevelType level) {
    switch (level) {
        case LEVEL_DEBUG:
            return "[DEBUG] ";
        case LEVEL_INFO:
            return "[INFO]  ";
        case LEVEL_WARN:
            return "[WARN]  ";
        case LEVEL_ERROR:
            break;
    }
    return "[ERROR] ";
}

}  // namespace

void setLogSink(LogSink sink) {
    SinkState& state = sinkState();
    LogSink previous;
    {
        orvex::WriterLock lock(state.mutex);
        previous = std::exchange(state.sink, std::move(sink));
    }
    // `previous` is destroyed here, after the lock: whatever its captures do on release
    // cannot wait on the lines being written.
}

namespace orvex {
namespace log {

void emit(LogLevelType level, const LogLocation& where, const char* message) noexcept {
    SinkState& state = sinkState();
    try {
        orvex::ReaderLock lock(state.mutex);
        if (state.sink) {
            state.sink(level, where, message);
            return;
        }
    } catch (...) {
        return;  // a sink's exception never reaches the code that logged
    }
    std::printf("%s%s:%d (%s) - %s\n", prefixOf(level), where.file, where.line, where.function,
                message);
}

}  // namespace log
}  // namespace orvex
