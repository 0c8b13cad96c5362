#ifndef ORVEX_MODEL_LOGGING_H
#define ORVEX_MODEL_LOGGING_H

#include <string>

#include "Log.h"

// The library's own log lines: log_debug, log_warn and log_error, gated by LOG_LEVEL and
// handed to emit, the one place that sends a line to the log sink or to standard output.
namespace orvex {
namespace log {

inline const char* messageText(const std::string& message) { return message.c_str(); }
inline const char* messageText(const char* message) { return message ? message : "(null)"; }

// The part of a source path from its last "src/" component on: the file's path in the
// repository (src/session/Session.cpp) whether the build named it absolutely or relative to
// its build directory (as ccache's base_dir does). A path without such a component is
// returned whole.
constexpr const char* repositoryPath(const char* path) {
    const char* found = path;
    for (const char* p = path; *p != '\0'; ++p) {
        const bool componentStart = p == path || p[-1] == '/';
        if (componentStart && p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/') found = p;
    }
    return found;
}

// Sends one line to the installed sink, or prints it on standard output as
// "<prefix><file>:<line> (<function>) - <message>\n" when none is installed. Never throws.
// Callers have checked LOG_LEVEL already.
void emit(LogLevelType level, const LogLocation& where, const char* message) noexcept;

}  // namespace log
}  // namespace orvex

// The message is never a format: it is passed on as text, so that a '%' inside a server
// message or an exception text cannot be read as a conversion. The file is named by its
// repository path, found at compile time; the build also maps the source directory out of
// __FILE__ (cmake/Library.cmake), so the build machine's directories stay out of the
// library's binary too.
#define ORVEX_LOG_LINE(level, message) ORVEX_LOG_LINE_AS(level, __func__, message)
// As ORVEX_LOG_LINE, naming `function` (static text) as the line's function: for a
// helper whose lines belong to the operation it runs for.
#define ORVEX_LOG_LINE_AS(level, function, message)                                        \
    do {                                                                                   \
        if (LOG_LEVEL <= (level)) {                                                        \
            constexpr const char* orvexLogFile = ::orvex::log::repositoryPath(__FILE__);   \
            ::orvex::log::emit((level), ::LogLocation{orvexLogFile, __LINE__, (function)}, \
                               ::orvex::log::messageText(message));                        \
        }                                                                                  \
    } while (0)

#define log_debug(message) ORVEX_LOG_LINE(LEVEL_DEBUG, message)
#define log_warn(message) ORVEX_LOG_LINE(LEVEL_WARN, message)
#define log_error(message) ORVEX_LOG_LINE(LEVEL_ERROR, message)

#endif  // ORVEX_MODEL_LOGGING_H
