#include <algorithm>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"

namespace {

std::string endPointText(const TEndPoint& endPoint) {
    return endPoint.ip + ":" + std::to_string(endPoint.port);
}

constexpr char kNodeDown[] = "The current node may have been down, connection exception: ";
// Two blanks before the text: the line has always read so, and log readers match on it.
constexpr char kLoginFailed[] = "login in failed, because  ";

}  // namespace

// Each pass closes the transport, takes a fresh copy of the supplier's list and walks it
// once around from a pseudo-random start (the connection's own generator, seeded when the
// connection is made, so that clients do not all start at the same node). A
// node that cannot be reached moves the walk on; any other login failure (refused login,
// old server protocol, bad TLS settings) ends the pass.
//
// The whole walk, every pass and every login in it, shares one login deadline taken here
// (kLoginTimeouts connect time-outs), cut further by the call's deadline: no login starts
// once it has passed. So that one silent node cannot spend the walk's time alone, a login
// gets an even share of what is left among the nodes this pass has still to try, and at
// least one connect time-out of it (the last node of a pass, or a lone node, gets it all).
bool SessionConnection::reconnect() {
    const orvex::CallDeadline walk = loginDeadline();
    lastLoginFailure_ = "no node is listed";
    for (int pass = 0; pass < orvex::policy::kReconnectPasses; ++pass) {
        closeTransportLocked();
        if (owner_ == nullptr) {
            return false;  // closed: there is no session to log in for
        }
        const std::vector<TEndPoint> nodes =
            nodesSupplier_ ? nodesSupplier_->getEndPointList() : std::vector<TEndPoint>{};
        endPointList_ = nodes;
        if (nodes.empty()) {
            continue;
        }
        size_t index = static_cast<size_t>(walkStart_()) % nodes.size();
        for (size_t tried = 0; tried < nodes.size(); ++tried) {
            const orvex::CallDeadline bound = walk.earlier(call_);
            if (bound.passed()) {
                closeTransportLocked();
                lastLoginFailure_ = "Login at " + endPointText(nodes[index]) +
                                    " failed: timed out: " + bound.text();
                log_debug(lastLoginFailure_);
                return false;
            }
            {
                orvex::MutexLock state(stateMutex_);
                endPoint_ = nodes[index];
            }
            index = (index + 1) % nodes.size();
            const int64_t left = walk.remainingMs(0);
            const int64_t share =
                std::max(left / static_cast<int64_t>(nodes.size() - tried),
                         std::min(left, connectTimeoutMs_));
            const orvex::CallDeadline login =
                walk.bounded()
                    ? walk.earlier(
                          orvex::CallDeadline::after(share, orvex::CallDeadline::Kind::Login))
                    : walk;
            try {
                initLocked(owner_->loginSettings(), login);
            } catch (const OrvexConnectionException& e) {
                log_warn(std::string(kNodeDown) + e.what());
                lastLoginFailure_ = e.what();
                continue;
            } catch (const std::exception& e) {
                log_warn(std::string(kLoginFailed) + e.what());
                lastLoginFailure_ = e.what();
                break;
            }
            registerWithOwner();
            return true;
        }
    }
    return false;
}

void SessionConnection::registerWithOwner() {
    try {
        owner_->onReconnected(shared_from_this());
    } catch (const std::exception& e) {
        // The login stands; the session merely keeps its old routes.
        log_warn(e.what());
    }
}

bool SessionConnection::endPointListed() {
    const std::vector<TEndPoint> nodes =
        nodesSupplier_ ? nodesSupplier_->getEndPointList() : std::vector<TEndPoint>{};
    const TEndPoint current = getEndPoint();
    for (const TEndPoint& node : nodes) {
        if (node == current) {
            return true;
        }
    }
    return false;
}
