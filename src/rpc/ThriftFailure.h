#ifndef ORVEX_RPC_THRIFT_FAILURE_H
#define ORVEX_RPC_THRIFT_FAILURE_H

#include <exception>
#include <string>

class OrvexConnectionException;

namespace orvex {

// How a step reports its failures; the library's one translation of them. Under every rule
// std::bad_alloc, and anything that is no standard exception, is raised again as it is:
// running out of memory is the caller's condition, not the server's answer.
enum class FailureRule {
    // A transport failure (TTransportException) as OrvexConnectionException with
    // connectionFailureText(), any OrvexException unchanged, any other standard exception
    // (Thrift's protocol and application exceptions among them) as OrvexException with its
    // text.
    ByKind,
    // Every standard exception as a plain OrvexException with its text, library exceptions
    // included: opening a session reports every failure so. A login that timed out
    // (LoginTimedOutException) is raised as OpeningTimedOutException, of that class.
    AsOrvexException,
    // OrvexConnectionException unchanged, every other standard exception as
    // OrvexConnectionException with its text: steps whose every failure means the node could
    // not be used (connecting to a redirect target, closing a discovery transport).
    AsConnectionException,
};

// Raises a failure caught around a Thrift exchange (or a step made of them) by `rule`.
// `node` names the peer as "host:port"; empty when the caller has none to name.
[[noreturn]] void rethrowAsLibraryException(const std::exception_ptr& failure,
                                            const std::string& node = std::string(),
                                            FailureRule rule = FailureRule::ByKind);

// The failure that ended a call's retry loop, always as OrvexConnectionException: a
// transport failure with connectionFailureText(), anything else with its own text.
OrvexConnectionException loopFailure(const std::exception_ptr& failure, const std::string& node);

// The text of a transport failure after the login: "The connection to host:port timed out: "
// or "... was lost: ", followed by the transport's own text (just that text when `node` is
// empty). A request over a node's default frame limit whose exchange failed is told as
// such instead: its size, the limit, and what to do.
std::string connectionFailureText(const std::exception& failure, const std::string& node);

// True for a failure that the same request sent again would meet again, so that a retry
// loop ends at once: a request over a node's default frame limit whose exchange failed.
bool endsRetries(const std::exception_ptr& failure);

// A transport failure's own text, with "timed out: " before it when the failure is a
// time-out (a login's failure says so after "Login at host:port failed: ").
std::string transportFailureText(const std::exception& failure);

// True when a failure caught around a Thrift exchange may have stopped part-way through a
// message, so that the connection's stream is out of step and its transport must be closed
// before the failure is passed on. Only two kinds leave the stream at a message boundary:
// an exception reply the stub read whole (TApplicationException), and the library's own
// exceptions (OrvexException), raised by the caller's code around the exchange. Everything
// else counts: transport and protocol failures, std::bad_alloc (running out of memory while
// a reply is read leaves the rest of its frame unread), any other exception.
// Pass the raw failure, before rethrowAsLibraryException turns it into a library exception.
bool leavesStreamUnusable(const std::exception_ptr& failure);

}  // namespace orvex

#endif  // ORVEX_RPC_THRIFT_FAILURE_H
