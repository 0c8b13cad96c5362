#include "model/Logging.h"
#include "support/StdoutCapture.h"

#include <gtest/gtest.h>

#include <string>

#include "Tablet.h"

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
        orvex::test::StdoutCapture capture;
        log_debug("d");
        log_warn(std::string("w"));
        log_error("e");
        std::string out = capture.text();
        EXPECT_EQ(out.find("[DEBUG] ") != std::string::npos, c.debug) << out;
        EXPECT_EQ(out.find("[WARN]  ") != std::string::npos, c.warn) << out;
        EXPECT_EQ(out.find("[ERROR] ") != std::string::npos, c.error) << out;
    }
}

TEST(LogTest, MessageIsNeverTheFormat) {
    LevelGuard guard;
    LOG_LEVEL = LEVEL_DEBUG;
    orvex::test::StdoutCapture capture;
    log_error("100%s %n %d done");
    std::string out = capture.text();
    EXPECT_NE(out.find("log_test.cpp:"), std::string::npos);
    EXPECT_NE(out.find(" - 100%s %n %d done\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("[ERROR] ", 0), 0u);
}

TEST(LogTest, RepositoryPathStartsAtTheLastSrcComponent) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/home/build/orvex/src/session/Session.cpp", "src/session/Session.cpp"},
        {"../src/model/Tablet.cpp", "src/model/Tablet.cpp"},
        {"src/rpc/RpcUtils.cpp", "src/rpc/RpcUtils.cpp"},
        {"/srv/src/checkout/src/query/TsBlock.cpp", "src/query/TsBlock.cpp"},
        {"/home/mysrc/orvex/tests/x_test.cpp", "/home/mysrc/orvex/tests/x_test.cpp"},
        {"src", "src"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(orvex::log::repositoryPath(c.path), c.expected) << c.path;
    }
}

// A line of the library's own code names its source relative to the repository, so the
// build machine's directories appear in no log line.
TEST(LogTest, LibraryLinesNameTheirSourceByItsRepositoryPath) {
    LevelGuard guard;
    LOG_LEVEL = LEVEL_DEBUG;
    orvex::test::StdoutCapture capture;
    {
        // A column whose array the destructor cannot release makes it log at DEBUG.
        int notHeap = 0;
        Tablet tablet("d", {{"x", TSDataType::TEXT}}, {ColumnCategory::FIELD}, 1, false,
                      Tablet::WithoutValueColumnsTag{});
        tablet.values[0] = &notHeap;
        tablet.schemas[0].second = TSDataType::UNKNOWN;
    }
    const std::string out = capture.text();
    EXPECT_EQ(out.rfind("[DEBUG] src/model/Tablet.cpp:", 0), 0u) << out;
}

}  // namespace
