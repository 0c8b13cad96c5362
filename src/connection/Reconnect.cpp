#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/LoginFailures.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "model/LoginTimedOut.h"

namespace {

constexpr char kNodeDown[] = "The current node may have been down, connection exception: ";
// Two blanks before the text: the line has always read so, and log readers match on it.
constexpr char kLoginFailed[] = "login in failed, because  ";

}  // namespace

// The walk's lines name the operation it runs for.
const char* SessionConnection::walkFunction(WalkRule rule) {
    return rule == WalkRule::Reconnect ? "reconnect" : "open";
}

// One walk of `nodes` once around from `start`, every login within `walk` (cut further by
// the call's deadline: no login starts once it has passed). What one login may take:
//  - a reconnect shares the walk's time evenly among the nodes still to try, at least one
//    connect time-out each (the last node, or a lone node, gets all that is left), so that
//    one silent node cannot spend the walk's time alone;
//  - an opening gives every node but the last one connect time-out, and the last all that is
//    left, at most one login's bound: so it passes every unresponsive node of its list, and
//    a node that refuses the connection costs nothing.
// A node that cannot be reached moves the walk on. Any other failure ends a reconnect's
// pass; an opening ends at once on a refusal of the library's own (the next node would
// refuse alike) and on a setting of the caller's, and moves on past a node that failed
// otherwise (one speaking an old protocol). An opening out of time adds every node it did
// not reach to `tried`, as not tried.
SessionConnection::WalkEnd SessionConnection::walkLocked(
    const std::vector<TEndPoint>& nodes, size_t start, const orvex::CallDeadline& walk,
    WalkRule rule, std::vector<orvex::NodeLoginFailure>& tried) {
    size_t index = start % nodes.size();
    for (size_t step = 0; step < nodes.size(); ++step) {
        const TEndPoint& node = nodes[index];
        const orvex::CallDeadline bound = walk.earlier(call_);
        if (bound.passed()) {
            closeTransportLocked();
            lastLoginFailure_ = orvex::loginTimedOutText(node, bound.text());
            lastLoginTimedOut_ = true;
            ORVEX_LOG_LINE_AS(LEVEL_DEBUG, walkFunction(rule), lastLoginFailure_);
            const size_t notReached = rule == WalkRule::Open ? nodes.size() - step : 1;
            for (size_t k = 0; k < notReached; ++k) {
                tried.push_back({nodes[(index + k) % nodes.size()],
                                 "the opening timed out before its turn (" + bound.text() + ")",
                                 true, false});
            }
            return WalkEnd::OutOfTime;
        }
        {
            orvex::MutexLock state(stateMutex_);
            endPoint_ = node;
        }
        index = (index + 1) % nodes.size();
        const bool last = step + 1 == nodes.size();
        const int64_t left = walk.remainingMs(0);
        int64_t share = 0;
        if (rule == WalkRule::Reconnect) {
            share = std::max(left / static_cast<int64_t>(nodes.size() - step),
                             std::min(left, connectTimeoutMs_));
        } else {
            share = std::min(
                left, last ? orvex::policy::kLoginTimeouts * connectTimeoutMs_ : connectTimeoutMs_);
        }
        // A login of its own length, not the walk's end: its failure then names the time
        // this node had.
        const orvex::CallDeadline login =
            walk.bounded() ? orvex::CallDeadline::after(share, orvex::CallDeadline::Kind::Login)
                           : walk;
        try {
            initLocked(owner_->loginSettings(), login);
            return WalkEnd::LoggedIn;
        } catch (const OrvexConnectionException& e) {
            // An opening's last node fails in its exception alone: nothing is passed over.
            if (rule == WalkRule::Reconnect || !last) {
                ORVEX_LOG_LINE_AS(LEVEL_WARN, walkFunction(rule),
                                  std::string(kNodeDown) + e.what());
            }
            lastLoginFailure_ = e.what();
            lastLoginTimedOut_ = dynamic_cast<const orvex::LoginTimedOutException*>(&e) != nullptr;
            tried.push_back({node, e.what(), true});
        } catch (const std::exception& e) {
            if (rule == WalkRule::Open &&
                (dynamic_cast<const OrvexException*>(&e) != nullptr ||
                 dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                 dynamic_cast<const std::bad_alloc*>(&e) != nullptr)) {
                throw;
            }
            ORVEX_LOG_LINE_AS(LEVEL_WARN, walkFunction(rule), std::string(kLoginFailed) + e.what());
            lastLoginFailure_ = e.what();
            lastLoginTimedOut_ = false;
            tried.push_back({node, e.what(), false});
            if (rule == WalkRule::Reconnect) {
                return WalkEnd::Refused;
            }
        }
    }
    return WalkEnd::NoneLeft;
}

// Each pass closes the transport, takes a fresh copy of the supplier's list and walks it
// from a pseudo-random start (the connection's own generator, seeded when the connection is
// made, so that clients do not all start at the same node). Every pass shares one login
// deadline taken here (kLoginTimeouts connect time-outs).
bool SessionConnection::reconnect() {
    const orvex::CallDeadline walk = loginDeadline();
    lastLoginFailure_ = "no node is listed";
    lastLoginTimedOut_ = false;
    std::vector<orvex::NodeLoginFailure> tried;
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
        tried.clear();
        switch (walkLocked(nodes, walkStart_(), walk, WalkRule::Reconnect, tried)) {
            case WalkEnd::LoggedIn:
                registerWithOwner();
                return true;
            case WalkEnd::OutOfTime:
                return false;
            case WalkEnd::Refused:
            case WalkEnd::NoneLeft:
                break;
        }
    }
    return false;
}

// The first login of a connection made for an opening: one walk of the supplier's list
// from `first` (its first node, as the session passes it), within openingDeadline() of the
// list's length. After a walk without a login, the failure of a lone node that cannot be
// reached is raised as the login raised it; otherwise the text names every node of the walk
// and what became of it.
void SessionConnection::openOnListedNodeLocked(const TEndPoint& first) {
    std::vector<TEndPoint> nodes =
        nodesSupplier_ ? nodesSupplier_->getEndPointList() : std::vector<TEndPoint>{};
    if (nodes.empty()) {
        nodes.push_back(first);
    }
    endPointList_ = nodes;
    const size_t start =
        static_cast<size_t>(std::find(nodes.begin(), nodes.end(), first) - nodes.begin());
    std::vector<orvex::NodeLoginFailure> tried;
    if (walkLocked(nodes, start == nodes.size() ? 0 : start,
                   orvex::policy::openingDeadline(connectTimeoutMs_, nodes.size()), WalkRule::Open,
                   tried) == WalkEnd::LoggedIn) {
        return;
    }
    if (nodes.size() == 1 && tried.size() == 1 && tried.front().unreachable) {
        if (lastLoginTimedOut_) throw orvex::LoginTimedOutException(lastLoginFailure_);
        throw OrvexConnectionException(lastLoginFailure_);
    }
    throw std::runtime_error(orvex::noAvailableNodeText(tried));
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
