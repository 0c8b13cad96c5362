#ifndef ORVEX_CONNECTION_LOGIN_FAILURES_H
#define ORVEX_CONNECTION_LOGIN_FAILURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "common_types.h"

// The texts of failed logins, written once for the session connections and the node
// discovery connection: they say which node failed, for whom, and what the caller can do.
namespace orvex {

// "host:port" of a node, as every failure text names it.
std::string nodeText(const TEndPoint& node);

// "Login at host:port failed: <why>", the one wording of a login that failed on its way
// (not one the server refused with a status).
std::string loginFailedText(const TEndPoint& node, const std::string& why);

// A login that ran out of time before it ended: loginFailedText with "timed out: " and the
// bound's own text as the reason. Raised as LoginTimedOutException (model/LoginTimedOut.h).
std::string loginTimedOutText(const TEndPoint& node, const std::string& boundText);

// A node a walk of the node list tried and why its login failed.
struct NodeLoginFailure {
    TEndPoint node;
    std::string why;
    bool unreachable;  // not reached, or no answer in time (as opposed to a refusal)
};

// The failure of an opening after which no node is left: "No available node to establish
// SessionConnection." alone for an empty list, else followed by each node tried and why.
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
