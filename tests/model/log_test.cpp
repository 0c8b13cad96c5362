#include "model/Logging.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LevelGuard {
    LogLevelType saved = LOG_LEVEL;
    ~LevelGuard() { LOG_LEVEL = saved; }
};

TEST(LogTest, DefaultLevelIsWarn) { EXPECT_EQ(LOG_LEVEL, LEVEL_WARN); }

TEST(LogTest, LevelGatesLinesAndPrefixesAreExact) {
    LevelGuard guard;
    struct Case {
        LogLevelType level;
        bool debug, warn, error;
    } cases[] = {
        {LEVEL_DEBUG, true, true, true},
        {LEVEL_INFO, false, true, true},
        {LEVEL_WARN, false, true, true},
        {LEVEL_ERROR, false, false, true},
    };
    for (const auto& c : cases) {
        LOG_LEVEL = c.level;
        testing::internal::CaptureStdout();
        log_debug("d");
        log_warn(std::string("w"));
        log_error("e");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("[DEBUG] ") != std::string::npos, c.debug) << out;
        EXPECT_EQ(out.find("[WARN]  ") != std::string::npos, c.warn) << out;
        EXPECT_EQ(out.find("[ERROR] ") != std::string::npos, c.error) << out;
    }
}

TEST(LogTest, MessageIsNeverTheFormat) {
    LevelGuard guard;
    LOG_LEVEL = LEVEL_DEBUG;
    testing::internal::CaptureStdout();
    log_error("100%s %n %d done");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("log_test.cpp:"), std::string::npos);
    EXPECT_NE(out.find(" - 100%s %n %d done\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("[ERROR] ", 0), 0u);
}

}  // namespace
