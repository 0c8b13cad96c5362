/*
 * Checks the library's exception classes. It covers the statuses carried by ExecutionException and
 * BatchExecutionException and kept by copies, and when UnSupportedDataTypeException adds its
 * prefix. It also checks that library types are caught as OrvexException, and the three-line text
 * of DateTimeParseException, within one thread and across threads. Finally, it checks what
 * extractExceptionMessage returns for each kind of stored exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"

TEST(ExceptionsTest, ExecutionExceptionsCarryTheirStatus) {
    ExecutionException fromText("boom");
    EXPECT_STREQ("boom", fromText.what());
    // A text-only constructor leaves the status code 0 and the message empty.
    EXPECT_EQ(0, fromText.status.code);
    EXPECT_EQ("", fromText.status.message);

    ExecutionException withStatus("301: moved", Status{301, "moved"});
    ExecutionException copy(withStatus);
    EXPECT_STREQ("301: moved", copy.what());
    EXPECT_EQ(301, copy.status.code);
    EXPECT_EQ("moved", copy.status.message);

    BatchExecutionException batchFromText("batch");
    // A text-only batch exception has an empty status list.
    EXPECT_TRUE(batchFromText.statusList.empty());
    BatchExecutionException batch("batch", {Status{200, ""}, Status{500, "bad"}});
    BatchExecutionException batchCopy(batch);
    ASSERT_EQ(2u, batchCopy.statusList.size());
    EXPECT_EQ(500, batchCopy.statusList[1].code);
    EXPECT_EQ("bad", batchCopy.statusList[1].message);
}

TEST(ExceptionsTest, UnsupportedDataTypePrefixesOnlyStdStrings) {
    // The prefix is added only for a std::string argument. A string literal selects another
    // constructor and its text stays as given, while an empty std::string still gets the prefix.
    EXPECT_STREQ("UnSupported dataType: Data type 6 is not supported.",
                 UnSupportedDataTypeException(std::string("Data type 6 is not supported.")).what());
    EXPECT_STREQ("Data type 6 is not supported.",
                 UnSupportedDataTypeException("Data type 6 is not supported.").what());
    EXPECT_STREQ("UnSupported dataType: ", UnSupportedDataTypeException(std::string()).what());
}

TEST(ExceptionsTest, EveryLibraryExceptionIsAnOrvexException) {
    // check returns what() for anything caught as OrvexException. It returns not caught only when
    // nothing is thrown, and any other exception type would escape it.
    auto check = [](auto&& thrower) {
        try {
            thrower();
        } catch (const OrvexException& e) {
            return std::string(e.what());
        }
        return std::string("not caught");
    };
    EXPECT_EQ("c", check([] { throw OrvexConnectionException("c"); }));
    EXPECT_EQ("s", check([] { throw StatementExecutionException("s"); }));
    EXPECT_EQ("Schema x not found.",
              check([] { throw SchemaNotFoundException("Schema x not found."); }));
}

TEST(ExceptionsTest, DateTimeParseExceptionComposesThreeLines) {
    DateTimeParseException a("Year must be between 1000 and 9999.", "0999-01-01", 0);
    DateTimeParseException b("other", "x", -5);
    // The text is the message, then "Parsed data: " with the data, then "Error index: " with the
    // index, joined by newlines. A negative index is printed as it is.
    EXPECT_STREQ("Year must be between 1000 and 9999.\nParsed data: 0999-01-01\nError index: 0",
                 a.what());
    EXPECT_STREQ("other\nParsed data: x\nError index: -5", b.what());
    // The text belongs to each object and stays put across calls and copies.
    const char* first = a.what();
    // The pointer is the same on each call, so the text is built once and kept in the object
    // rather than rebuilt by what().
    EXPECT_EQ(first, a.what());
    DateTimeParseException copy(a);
    EXPECT_STREQ(a.what(), copy.what());
    EXPECT_EQ("0999-01-01", copy.parsedData);
    EXPECT_EQ(0, copy.errorIndex);
}

TEST(ExceptionsTest, DateTimeParseTextsDoNotInterfereAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    // Four threads each build 200 exceptions with their own data and index. Each thread counts its
    // failures in its own slot, so no counter is written by two threads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                DateTimeParseException e("m", std::to_string(t), i);
                std::string expected =
                    "m\nParsed data: " + std::to_string(t) + "\nError index: " + std::to_string(i);
                if (expected != e.what()) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int f : failures) {
        EXPECT_EQ(0, f);
    }
}

namespace {
struct SilentException : std::exception {
    const char* what() const noexcept override { return ""; }
};
}  // namespace

TEST(ExceptionsTest, ExtractExceptionMessage) {
    // A null exception_ptr gives "Unknown exception" and a non-std value gives "Unknown non-std
    // exception". Standard and library exceptions give their what().
    EXPECT_EQ("Unknown exception", extractExceptionMessage(std::exception_ptr()));
    EXPECT_EQ("Unknown non-std exception", extractExceptionMessage(std::make_exception_ptr(42)));
    EXPECT_EQ("disk on fire",
              extractExceptionMessage(std::make_exception_ptr(std::runtime_error("disk on fire"))));
    EXPECT_EQ("lib", extractExceptionMessage(std::make_exception_ptr(OrvexException("lib"))));

    const std::string prefix = "Unhandled exception type: ";
    // For a bare std::exception and for a subclass whose what() is empty, the result is expected
    // to be the prefix followed by more text. For the subclass, that text contains its type name.
    std::string plain = extractExceptionMessage(std::exception());
    EXPECT_EQ(0u, plain.rfind(prefix, 0)) << plain;
    EXPECT_GT(plain.size(), prefix.size());
    std::string silent = extractExceptionMessage(std::make_exception_ptr(SilentException()));
    EXPECT_EQ(0u, silent.rfind(prefix, 0)) << silent;
    EXPECT_NE(std::string::npos, silent.find("SilentException"));
}
