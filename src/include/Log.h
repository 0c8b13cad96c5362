#ifndef ORVEX_LOG_H
#define ORVEX_LOG_H

#include "OrvexExport.h"

// Levels gate the library's own log lines on standard output: a line is printed when
// LOG_LEVEL is at most its level (DEBUG 0, WARN 2, ERROR 3).
enum LogLevelType {
    LEVEL_DEBUG = 0,
    LEVEL_INFO = 1,
    LEVEL_WARN = 2,
    LEVEL_ERROR = 3,
};

extern ORVEX_EXPORT LogLevelType LOG_LEVEL;

#endif  // ORVEX_LOG_H
