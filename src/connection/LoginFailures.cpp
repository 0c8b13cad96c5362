/*
 * Builds the English failure texts of logins and node walks, each naming a node as host:port
 * through nodeText. loginLostText and loginTimedOutText build on loginFailedText, and
 * loginLostText adds the withNothingCameBack hint when the login's framed transport received no
 * bytes. noAvailableNodeText turns a walk's NodeLoginFailure list into one summary.
 */
#include "connection/LoginFailures.h"

#include "rpc/ResettingFramedTransport.h"
#include "rpc/ThriftFailure.h"

namespace orvex {

std::string nodeText(const TEndPoint& node) { return node.ip + ":" + std::to_string(node.port); }

namespace {
constexpr char kLoginAt[] = "Login at ";
constexpr char kFailed[] = " failed: ";
constexpr char kTimedOut[] = "timed out: ";
}  // namespace

std::string loginFailedText(const TEndPoint& node, const std::string& why) {
    return kLoginAt + nodeText(node) + kFailed + why;
}

std::string cannotConnectText(const TEndPoint& node, const std::string& why) {
    return "Cannot connect to " + nodeText(node) + ": " + why;
}

std::string loginLostText(const TEndPoint& node, const std::exception& failure,
                          const apache::thrift::transport::TTransport* transport, bool tls) {
    const std::string text = loginFailedText(node, transportFailureText(failure));
    // Only a ResettingFramedTransport can report the bytes it received; any other transport, or a
    // null one, gets the plain text with no hint.
    const auto* framed = dynamic_cast<const ResettingFramedTransport*>(transport);
    if (framed != nullptr && framed->bytesReceived() == 0) {
        return withNothingCameBack(text, node, tls);
    }
    return text;
}

std::string loginTimedOutText(const TEndPoint& node, const std::string& boundText) {
    return loginFailedText(node, kTimedOut + boundText);
}

std::string noAvailableNodeText(const std::vector<NodeLoginFailure>& tried) {
    std::string text = "No available node to establish SessionConnection.";
    // One tried node gets a single sentence; one untried node falls through to the list form,
    // which marks it "not tried".
    if (tried.size() == 1 && tried.front().tried) {
        return text + " The last node tried, " + nodeText(tried.front().node) +
               ", failed: " + tried.front().why;
    }
    if (!tried.empty()) {
        text += " Nodes tried:";
        // The first entry follows the heading after a space and later ones after "; ", e.g. "
        // Nodes tried: a:1 failed: x; b:2 not tried: y".
        const char* separator = " ";
        for (const NodeLoginFailure& failure : tried) {
            text += separator + nodeText(failure.node) +
                    (failure.tried ? " failed: " : " not tried: ") + failure.why;
            separator = "; ";
        }
    }
    return text;
}

std::string withNothingCameBack(const std::string& failure, const TEndPoint& node, bool tls) {
    // Keeps to one period: "Refused." gains " Nothing came back…", while "Refused" or an empty
    // text gains ". Nothing came back…".
    const bool sentence = !failure.empty() && failure.back() == '.';
    return failure + (sentence ? " " : ". ") + "Nothing came back from " + nodeText(node) +
           ": the port may not be the RPC port of a node of this database" +
           (tls ? ", or the node may not use TLS."
                : ", or the node may expect TLS (SslConfig useSSL).");
}

std::string refusedLoginText(const std::string& serverText, const std::string& user,
                             const TEndPoint& node) {
    return serverText + " (login of user '" + user + "' at " + nodeText(node) + ")";
}

}  // namespace orvex
