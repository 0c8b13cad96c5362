#include "model/Logging.h"
#include "support/StdoutCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Tablet.h"

namespace {

struct LevelGuard {
    LogLevelType saved = LOG_LEVEL;
    ~LevelGuard() { LOG_LEVEL = saved; }
};

// One line as a sink received it.
struct Received {
    LogLevelType level;
    std::string file;
    int line;
    std::string function;
    std::string message;
};

// Installs a sink that keeps what it receives; the default returns when it goes.
struct CollectingSink {
    std::vector<Received> lines;
    CollectingSink() {
        setLogSink([this](LogLevelType level, const LogLocation& where, const char* message) {
            lines.push_back({level, where.file, where.line, where.function, message});
        });
    }
    ~CollectingSink() { setLogSink(nullptr); }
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

// A sink gets the lines LOG_LEVEL lets through, each with its level, where it was made and
// the bare message; nothing reaches standard output meanwhile.
TEST(LogSinkTest, ReceivesTheLinesStandardOutputWouldHave) {
    LevelGuard guard;
    const struct Case {
        LogLevelType level;
        std::vector<LogLevelType> received;
    } cases[] = {
        {LEVEL_DEBUG, {LEVEL_DEBUG, LEVEL_WARN, LEVEL_ERROR}},
        {LEVEL_WARN, {LEVEL_WARN, LEVEL_ERROR}},
        {LEVEL_ERROR, {LEVEL_ERROR}},
    };
    for (const Case& c : cases) {
        LOG_LEVEL = c.level;
        CollectingSink sink;
        orvex::test::StdoutCapture capture;
        const int line = __LINE__ + 1;
        log_debug("d 100%s");
        log_warn(std::string("w"));
        log_error("e");
        EXPECT_EQ(capture.text(), "");
        std::vector<LogLevelType> levels;
        for (const Received& r : sink.lines) levels.push_back(r.level);
        EXPECT_EQ(levels, c.received);
        const Received& first = sink.lines.front();
        EXPECT_NE(first.file.find("log_test.cpp"), std::string::npos) << first.file;
        EXPECT_EQ(first.line, line + (c.level == LEVEL_DEBUG ? 0 : c.level == LEVEL_WARN ? 1 : 2));
        EXPECT_EQ(first.function, "TestBody");
        EXPECT_EQ(sink.lines.back().message, "e");
        if (c.level == LEVEL_DEBUG) {
            EXPECT_EQ(first.message, "d 100%s");
        }
    }
}

// The library's own lines reach the sink too, named by their repository path.
TEST(LogSinkTest, LibraryLinesReachTheSink) {
    LevelGuard guard;
    LOG_LEVEL = LEVEL_DEBUG;
    CollectingSink sink;
    {
        int notHeap = 0;
        Tablet tablet("d", {{"x", TSDataType::TEXT}}, {ColumnCategory::FIELD}, 1, false,
                      Tablet::WithoutValueColumnsTag{});
        tablet.values[0] = &notHeap;
        tablet.schemas[0].second = TSDataType::UNKNOWN;
    }
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines[0].level, LEVEL_DEBUG);
    EXPECT_EQ(sink.lines[0].file, "src/model/Tablet.cpp");
    EXPECT_EQ(sink.lines[0].message.rfind("Tablet::~Tablet(), ", 0), 0u) << sink.lines[0].message;
}

// An empty sink brings back standard output, in the line format of before; a sink that
// throws loses its line and nothing else.
TEST(LogSinkTest, EmptySinkRestoresStandardOutputAndThrowingSinksAreContained) {
    LevelGuard guard;
    LOG_LEVEL = LEVEL_WARN;
    setLogSink([](LogLevelType, const LogLocation&, const char*) {
        throw std::runtime_error("sink failed");
    });
    EXPECT_NO_THROW(log_error("lost"));
    setLogSink(nullptr);
    orvex::test::StdoutCapture capture;
    const int line = __LINE__ + 1;
    log_warn("back");
    const std::string out = capture.text();
    EXPECT_EQ(out.rfind("[WARN]  ", 0), 0u) << out;
    const std::string tail = ":" + std::to_string(line) + " (TestBody) - back\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

}  // namespace
