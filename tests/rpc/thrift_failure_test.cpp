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
        orvex::rethrowAsLibraryException(failure, rule);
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
            std::make_exception_ptr(OrvexConnectionException("node down")),
            FailureRule::AsOrvexException);
    } catch (const OrvexException& e) {
        EXPECT_EQ(typeid(e), typeid(OrvexException));
        EXPECT_STREQ(e.what(), "node down");
    }
    try {
        orvex::rethrowAsLibraryException(std::make_exception_ptr(std::runtime_error("refused")),
                                         FailureRule::AsConnectionException);
    } catch (const OrvexConnectionException& e) {
        EXPECT_STREQ(e.what(), "refused");
    }
}

}  // namespace
