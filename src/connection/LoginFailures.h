#ifndef ORVEX_CONNECTION_LOGIN_FAILURES_H
#define ORVEX_CONNECTION_LOGIN_FAILURES_H

#include <string>
#include <vector>

#include "common_types.h"

// The texts of failed logins, written once for the session connections and the node
// discovery connection: they say which node failed, for whom, and what the caller can do.
namespace orvex {

// "host:port" of a node, as every failure text names it.
std::string nodeText(const TEndPoint& node);

// A node a walk of the node list tried and why its login failed.
struct NodeLoginFailure {
    TEndPoint node;
    std::string why;
    bool unreachable;  // not reached, or no answer in time (as opposed to a refusal)
};

// The failure of an opening after which no node is left: "No available node to establish
// SessionConnection." alone for an empty list, else followed by each node tried and why.
std::string noAvailableNodeText(const std::vector<NodeLoginFailure>& tried);

// Appended to the failure of a login that got not one byte back from `node` (it accepted
// the connection and then said nothing, or closed it): what may be wrong there. `tls`: the
// login spoke TLS.
std::string nothingCameBackText(const TEndPoint& node, bool tls);

// A login the server refused with its status (`serverText`: code and message, which stay in
// the text for callers matching on the code), with the user and the node. The password is
// never part of it.
std::string refusedLoginText(const std::string& serverText, const std::string& user,
                             const TEndPoint& node);

}  // namespace orvex

#endif  // ORVEX_CONNECTION_LOGIN_FAILURES_H
