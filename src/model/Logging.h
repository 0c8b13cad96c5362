#ifndef ORVEX_MODEL_LOGGING_H
#define ORVEX_MODEL_LOGGING_H

#include <cstdio>
#include <string>

#include "Log.h"

// The library's own log lines: log_debug, log_warn and log_error, gated by LOG_LEVEL.
namespace orvex {
namespace log {

inline const char* messageText(const std::string& message) { return message.c_str(); }
inline const char* messageText(const char* message) { return message ? message : "(null)"; }

}  // namespace log
}  // namespace orvex

// The message is always an argument of the format, never the format itself, so that a '%'
// inside a server message or an exception text cannot be read as a conversion.
#define ORVEX_LOG_LINE(threshold, prefix, message)                                \
    do {                                                                          \
        if (LOG_LEVEL <= (threshold)) {                                           \
            std::printf(prefix "%s:%d (%s) - %s\n", __FILE__, __LINE__, __func__, \
                        ::orvex::log::messageText(message));                      \
        }                                                                         \
    } while (0)

#define log_debug(message) ORVEX_LOG_LINE(LEVEL_DEBUG, "[DEBUG] ", message)
#define log_warn(message) ORVEX_LOG_LINE(LEVEL_WARN, "[WARN]  ", message)
#define log_error(message) ORVEX_LOG_LINE(LEVEL_ERROR, "[ERROR] ", message)

#endif  // ORVEX_MODEL_LOGGING_H
