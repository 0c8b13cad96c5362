// The one translation of failures around a Thrift exchange: which leave the connection's
// stream unusable, and what each is raised as.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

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

RaisedAs raisedAs(const std::exception_ptr& failure) {
    try {
        orvex::rethrowAsLibraryException(failure);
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

}  // namespace
