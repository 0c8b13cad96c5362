#ifndef ORVEX_CONNECTION_LOGIN_FAILURES_H
#define ORVEX_CONNECTION_LOGIN_FAILURES_H

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common_types.h"

namespace apache {
namespace thrift {
namespace transport {
class TTransport;
}  // namespace transport
}  // namespace thrift
}  // namespace apache

// The texts of failed logins, written once for the session connections and the node
// discovery connection: they say which node failed, for whom, and what the caller can do.
namespace orvex {

// "host:port" of a node, as every failure text names it.
std::string nodeText(const TEndPoint& node);

// "Login at host:port failed: <why>", the one wording of a login that failed on its way
// (not one the server refused with a status).
std::string loginFailedText(const TEndPoint& node, const std::string& why);

// "Cannot connect to host:port: <why>": the TCP connect (or the socket's set-up) failed, so
// no connection ever existed.
std::string cannotConnectText(const TEndPoint& node, const std::string& why);

// A login lost at the transport after its connect (timed out included): loginFailedText with
// the transport's reason, and withNothingCameBack when `transport` (the framed transport of
// the login) got not one byte back. `tls`: the login spoke TLS.
std::string loginLostText(const TEndPoint& node, const std::exception& failure,
                          const apache::thrift::transport::TTransport* transport, bool tls);

// A login that ran out of time before it ended: loginFailedText with "timed out: " and the
// bound's own text as the reason. Raised as LoginTimedOutException (model/LoginTimedOut.h).
std::string loginTimedOutText(const TEndPoint& node, const std::string& boundText);

// A node of a walk of the node list and what became of it: why its login failed, or why it
// was not tried.
struct NodeLoginFailure {
    TEndPoint node;
    std::string why;
    bool unreachable;  // not reached, or no answer in time (as opposed to a refusal)
    bool tried = true;  // false: the walk's time ran out before its turn
};

// The failure of an opening after which no node is left: "No available node to establish
// SessionConnection." alone for an empty list, else followed by each node of the walk: those
// tried ("host:port failed: <why>") and those its time did not reach ("host:port not tried:
// <why>").
std::string noAvailableNodeText(const std::vector<NodeLoginFailure>& tried);

// The failure text of a login that got not one byte back from `node` (it accepted the
// connection and then said nothing, or closed it): `failure` followed by what may be wrong
// there. `tls`: the login spoke TLS.
std::string withNothingCameBack(const std::string& failure, const TEndPoint& node, bool tls);

// The status code of a login refused for its user name or password.
constexpr int32_t kAuthenticationFailed = 801;

// A login the server refused with its status: `serverText` (code and message, kept first
// for callers matching on the code) followed by the user and the node. The password is
// never part of it.
std::string refusedLoginText(const std::string& serverText, const std::string& user,
                             const TEndPoint& node);

}  // namespace orvex

#endif  // ORVEX_CONNECTION_LOGIN_FAILURES_H
