#include "Log.h"

#include <cstdio>
#include <string>
#include <utility>

#include <thrift/TOutput.h>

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

// Thrift's own lines (a socket that would not open, a TLS handshake that failed) as the
// library's DEBUG lines: each describes a failure that the library reports itself, as an
// exception or a line of its own, so at the default level they add nothing.
void thriftLine(const char* message) noexcept {
    try {
        log_debug(std::string("Thrift: ") + message);
    } catch (...) {  // out of memory for the text: the line is lost, the caller is not
    }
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
        // Thrift writes its lines to standard error until the caller chooses where lines
        // go; from then on they follow the library's, and with the default sink restored
        // Thrift writes as it did.
        apache::thrift::GlobalOutput.setOutputFunction(
            sink ? thriftLine : apache::thrift::TOutput::errorTimeWrapper);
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
