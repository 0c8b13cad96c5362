// The C functions about the library as a whole: its version, status names and log lines.

#include <utility>

#include "Log.h"
#include "OrvexVersion.h"
#include "capi/Frame.h"
#include "orvex_c.h"

// The C levels and LogLevelType must hold equal values, because ts_set_log_level casts the int
// straight to LogLevelType and the callback casts it back. If they ever differ, the build stops
// here.
static_assert(int{TS_LOG_DEBUG} == int{LEVEL_DEBUG} && int{TS_LOG_INFO} == int{LEVEL_INFO} &&
                  int{TS_LOG_WARN} == int{LEVEL_WARN} && int{TS_LOG_ERROR} == int{LEVEL_ERROR},
              "the C log levels are LOG_LEVEL's");

const char* ts_status_name(int status) {
    switch (status) {
        case TS_OK:
            return "TS_OK";
        case TS_ERR_CONNECTION:
            return "TS_ERR_CONNECTION";
        case TS_ERR_EXECUTION:
            return "TS_ERR_EXECUTION";
        case TS_ERR_INVALID_ARGUMENT:
            return "TS_ERR_INVALID_ARGUMENT";
        case TS_ERR_NULL_HANDLE:
            return "TS_ERR_NULL_HANDLE";
        case TS_ERR_OTHER:
            return "TS_ERR_OTHER";
        default:
            // Unknown codes still get a fixed, non-null name.
            return "TS_UNKNOWN_STATUS";
    }
}

const char* ts_version(void) { return ORVEX_VERSION_STRING; }

int64_t ts_set_log_level(int level) {
    using namespace orvex::capi;
    clearLastError();
    // The range is checked before the cast, so LOG_LEVEL only ever receives one of the four
    // levels.
    if (level < TS_LOG_DEBUG || level > TS_LOG_ERROR) {
        return fail(kInvalidArgument, "log level must be 0 (debug) to 3 (error)");
    }
    LOG_LEVEL = static_cast<LogLevelType>(level);
    return kOk;
}

int64_t ts_set_log_callback(TsLogCallback callback, void* userData) {
    using namespace orvex::capi;
    clearLastError();
    // Building the std::function can throw, and guarded turns that into a status.
    return guarded([&]() -> int64_t {
        LogSink sink;
        // A null callback leaves sink empty, and that empty LogSink is what setLogSink receives.
        if (callback != nullptr) {
            // callback and userData are captured by value, so the sink keeps working after this
            // call returns. The level goes back to int for the C side.
            sink = [callback, userData](LogLevelType level, const LogLocation& where,
                                        const char* message) {
                callback(static_cast<int>(level), where.file, where.line, where.function,
                         message, userData);
            };
        }
        setLogSink(std::move(sink));
        return kOk;
    });
}
