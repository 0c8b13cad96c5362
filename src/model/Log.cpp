#include "Log.h"

LogLevelType LOG_LEVEL = LEVEL_WARN;
