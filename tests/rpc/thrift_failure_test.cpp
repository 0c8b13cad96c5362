// The one translation of failures around a Thrift exchange: which leave the connection's
// stream unusable, and what each is raised as.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "Exceptions.h"
#include "model/LoginTimedOut.h"
#include "rpc/OversizedRequest.h"
#include "rpc/ThriftFailure.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

namespace {

enum class RaisedAs { Connection, Library, BadAlloc, Unchanged };

struct Case {
    const char* what;
    std::exception_ptr failure;
    bool unusable;
    RaisedAs raisedAs;
};

RaisedAs raisedAs(const std::exception_ptr& failure,
                  orvex::FailureRule rule = orvex::FailureRule::ByKind) {
    try {
        orvex::rethrowAsLibraryException(failure, std::string(), rule);
    } catch (const OrvexConnectionException&) {
        return RaisedAs::Connection;
    } catch (const OrvexException&) {
        return RaisedAs::Library;
    } catch (const std::bad_alloc&) {
        return RaisedAs::BadAlloc;
    } catch (...) {
        return RaisedAs::Unchanged;
    }
}

TEST(ThriftFailureTest, OnlyWholeExceptionRepliesAndLibraryFailuresKeepTheStreamUsable) {
    const Case cases[] = {
        {"exception reply", std::make_exception_ptr(TApplicationException("no")), false,
         RaisedAs::Library},
        {"library exception", std::make_exception_ptr(OrvexException("refused")), false,
         RaisedAs::Library},
        {"transport failure",
         std::make_exception_ptr(TTransportException(TTransportException::END_OF_FILE)), true,
         RaisedAs::Connection},
        {"protocol failure",
         std::make_exception_ptr(TProtocolException(TProtocolException::INVALID_DATA)), true,
         RaisedAs::Library},
        {"out of memory while reading", std::make_exception_ptr(std::bad_alloc()), true,
         RaisedAs::BadAlloc},
        {"other standard exception", std::make_exception_ptr(std::length_error("long")), true,
         RaisedAs::Library},
        {"no standard exception", std::make_exception_ptr(42), true, RaisedAs::Unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.unusable, orvex::leavesStreamUnusable(c.failure));
        EXPECT_EQ(c.raisedAs, raisedAs(c.failure));
    }
}

// A transport failure after the login names the node and says whether the connection was
// lost or timed out, followed by the transport's own text; without a node, just that text
// ("timed out: " first for a time-out).
TEST(ThriftFailureTest, ATransportFailureNamesTheNodeAndWhatHappened) {
    const struct {
        const char* what;
        TTransportException failure;
        std::string node;
        std::string text;
    } cases[] = {
        {"lost", TTransportException(TTransportException::END_OF_FILE, "No more data to read."),
         "10.1.2.3:6667", "The connection to 10.1.2.3:6667 was lost: No more data to read."},
        {"timed out", TTransportException(TTransportException::TIMED_OUT, "no reply within 9 ms"),
         "[::1]:6667", "The connection to [::1]:6667 timed out: no reply within 9 ms"},
        {"no node", TTransportException(TTransportException::NOT_OPEN, "not open"), "",
         "not open"},
        {"no node, timed out", TTransportException(TTransportException::TIMED_OUT, "late"), "",
         "timed out: late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            orvex::rethrowAsLibraryException(std::make_exception_ptr(c.failure), c.node);
            FAIL() << "nothing raised";
        } catch (const OrvexConnectionException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(std::string(orvex::loopFailure(std::make_exception_ptr(c.failure), c.node).what()),
                  c.text);
    }
    // A loop's other failures keep their text, as connection failures.
    EXPECT_EQ(std::string(orvex::loopFailure(std::make_exception_ptr(std::runtime_error("x")),
                                             "h:1")
                              .what()),
              "x");
}

// The two other rules, for the steps that report every failure one way. Out of memory and
// exceptions that are no standard ones pass unchanged under every rule, and the text stays.
TEST(ThriftFailureTest, EveryRuleKeepsOutOfMemoryAndTheText) {
    using orvex::FailureRule;
    struct RuleCase {
        const char* what;
        std::exception_ptr failure;
        RaisedAs asOrvex;
        RaisedAs asConnection;
    };
    const RuleCase cases[] = {
        {"exception reply", std::make_exception_ptr(TApplicationException("no")),
         RaisedAs::Library, RaisedAs::Connection},
        {"library exception", std::make_exception_ptr(ExecutionException("refused")),
         RaisedAs::Library, RaisedAs::Connection},
        {"connection exception", std::make_exception_ptr(OrvexConnectionException("gone")),
         RaisedAs::Library, RaisedAs::Connection},
        {"transport failure",
         std::make_exception_ptr(TTransportException(TTransportException::END_OF_FILE, "eof")),
         RaisedAs::Library, RaisedAs::Connection},
        {"logic error", std::make_exception_ptr(std::logic_error("old protocol")),
         RaisedAs::Library, RaisedAs::Connection},
        {"out of memory", std::make_exception_ptr(std::bad_alloc()), RaisedAs::BadAlloc,
         RaisedAs::BadAlloc},
        {"no standard exception", std::make_exception_ptr(42), RaisedAs::Unchanged,
         RaisedAs::Unchanged},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.asOrvex, raisedAs(c.failure, FailureRule::AsOrvexException));
        EXPECT_EQ(c.asConnection, raisedAs(c.failure, FailureRule::AsConnectionException));
    }
    // Opening reports a plain OrvexException, not a subclass, with the failure's text.
    try {
        orvex::rethrowAsLibraryException(
            std::make_exception_ptr(OrvexConnectionException("node down")), std::string(),
            FailureRule::AsOrvexException);
    } catch (const OrvexException& e) {
        EXPECT_EQ(typeid(e), typeid(OrvexException));
        EXPECT_STREQ(e.what(), "node down");
    }
    try {
        orvex::rethrowAsLibraryException(std::make_exception_ptr(std::runtime_error("refused")),
                                         std::string(), FailureRule::AsConnectionException);
    } catch (const OrvexConnectionException& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
    // A login that timed out keeps its kind through an opening: an OrvexException, not a
    // connection failure, of its own type; through the other rules it stays as it was.
    const auto timedOut =
        std::make_exception_ptr(orvex::LoginTimedOutException("Login at db1:6667 failed: timed out"));
    try {
        orvex::rethrowAsLibraryException(timedOut, std::string(), FailureRule::AsOrvexException);
    } catch (const OrvexConnectionException&) {
        ADD_FAILURE() << "an opening raises no connection failure";
    } catch (const orvex::OpeningTimedOutException& e) {
        EXPECT_STREQ(e.what(), "Login at db1:6667 failed: timed out");
    } catch (const OrvexException& e) {
        ADD_FAILURE() << "not of its own type: " << e.what();
    }
    for (FailureRule rule : {FailureRule::ByKind, FailureRule::AsConnectionException}) {
        EXPECT_THROW(orvex::rethrowAsLibraryException(timedOut, std::string(), rule),
                     orvex::LoginTimedOutException);
    }
}

}  // namespace

TEST(ThriftFailureTest, AnOversizedRequestIsToldAsSuchAndEndsRetries) {
    const auto oversized = std::make_exception_ptr(
        orvex::OversizedRequestFailure(20000000, "write() send(): Broken pipe"));
    EXPECT_TRUE(orvex::endsRetries(oversized));
    EXPECT_TRUE(orvex::leavesStreamUnusable(oversized));  // the node closed the connection
    const std::string text = orvex::loopFailure(oversized, "db1:6667").what();
    for (const char* word : {"request of 20000000 bytes to db1:6667",
                             "refuses frames over its limit (16384000 bytes", "Broken pipe"}) {
        EXPECT_NE(std::string::npos, text.find(word)) << text;
    }
    EXPECT_EQ(std::string::npos, text.find("was lost")) << text;
    // Through the general translation it stays a connection failure, as every transport one.
    try {
        orvex::rethrowAsLibraryException(oversized, "db1:6667");
        FAIL() << "nothing raised";
    } catch (const OrvexConnectionException& e) {
        EXPECT_EQ(text, e.what());
    }
    // Any other failure is worth a retry.
    for (const auto& other :
         {std::make_exception_ptr(TTransportException(TTransportException::END_OF_FILE, "eof")),
          std::make_exception_ptr(std::runtime_error("x")), std::exception_ptr()}) {
        EXPECT_FALSE(orvex::endsRetries(other));
    }
}
