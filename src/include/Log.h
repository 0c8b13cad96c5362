#ifndef ORVEX_LOG_H
#define ORVEX_LOG_H

#include <functional>

#include "OrvexExport.h"

// The library's own log lines. LOG_LEVEL decides which lines are made: a line is made when
// LOG_LEVEL is at most its level (DEBUG 0, WARN 2, ERROR 3; default WARN). The log sink
// decides where they go: by default each is printed on standard output as
//   "[WARN]  src/session/Session.cpp:128 (initDefaultSessionConnection) - <message>"
// (prefix "[DEBUG] ", "[INFO]  ", "[WARN]  " or "[ERROR] ").
//
// LOG_LEVEL is a plain global: set it before sessions are used from several threads.
enum LogLevelType {
    LEVEL_DEBUG = 0,
    LEVEL_INFO = 1,
    LEVEL_WARN = 2,
    LEVEL_ERROR = 3,
};

extern ORVEX_EXPORT LogLevelType LOG_LEVEL;

// Where a line was made: the source file by its path in the library's repository
// ("src/session/Session.cpp"), the line and the function name. The characters are
// constants of the library.
struct LogLocation {
    const char* file;
    int line;
    const char* function;
};

// Receives every line LOG_LEVEL lets through, instead of standard output: its level, where
// it was made, and the message alone (no prefix, no location, no newline; valid during the
// call only).
//
// Thread-safety: the sink is called from whichever thread logs, possibly from several at
// once, so it must be safe to call concurrently. It is never called while a session's own
// lock is held, but it may run inside any call of the library (a connection may be busy):
// it must not call into the library, setLogSink included, and must not throw (an exception
// it throws is dropped).
using LogSink = std::function<void(LogLevelType level, const LogLocation& where,
                                   const char* message)>;

// Installs `sink` for every later line; an empty sink restores the default (standard
// output). While a sink is installed, the lines Thrift (the RPC library underneath) would
// print on standard error go to it too, as DEBUG lines whose message starts "Thrift: ", so
// LOG_LEVEL gates them; without one, Thrift prints them on standard error itself. When it returns, no call of the previous sink is running or will start, so the
// caller may release what that sink used.
ORVEX_EXPORT void setLogSink(LogSink sink);

#endif  // ORVEX_LOG_H
