// The write-recovery policy of the session: what every write shape does with a redirect
// recommendation, a broken connection and any other failure of its send.

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "rpc/ThriftFailure.h"
#include "rpc/WireConverters.h"
#include "session/WritePath.h"

namespace {

using Plan = WritePath::WritePlan;

// Runs after the server stored the write: nothing in it may turn the write into a failure.
void learnSafely(const Plan& plan, const RedirectException& redirect) {
    if (!plan.learn) return;
    try {
        plan.learn(redirect);
    } catch (const std::exception& e) {
        log_warn(std::string("A write was stored, but the nodes it recommends cannot be learnt: ") +
                 e.what());
    }
}

// A sub-status without a recommendation stands as an empty address and port 0.
bool namesNode(const TEndPoint& node) { return !node.ip.empty() || node.port != 0; }

// Raises a failure of a write's send the way the library reports it, after its one log line:
// a lost connection as it is; any other failure as it is too, or, when `plain`, as a plain
// OrvexException with the same message (the statuses a refusal carried are not passed on).
[[noreturn]] void raiseWriteFailure(const std::exception_ptr& failure, bool plain) {
    try {
        std::rethrow_exception(failure);
    } catch (const OrvexConnectionException& e) {
        log_debug(e.what());
        throw;
    } catch (const OrvexException& e) {
        log_debug(e.what());
        if (plain) throw OrvexException(e.what());
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        log_debug(e.what());
    }
    orvex::rethrowAsLibraryException(failure);
}

}  // namespace

void WritePath::sendWithRecovery(const ConnectionPtr& connection, const WritePlan& plan) {
    const orvex::CallDeadline& deadline = plan.deadline;
    bool resent = false;
    try {
        try {
            plan.send(connection, deadline);
            return;
        } catch (const RedirectException& redirect) {
            learnSafely(plan, redirect);
            return;
        } catch (const OrvexConnectionException&) {
            if (deadline.passed()) throw;  // out of time: not sent again elsewhere
            bool dropped = false;
            if (plan.fallback == WritePlan::Fallback::CachedDevice) {
                dropped = routes_.dropCachedDevice(plan.deviceId);
            } else if (plan.fallback == WritePlan::Fallback::OtherNode &&
                       routes_.registeredConnectionCount() > 1) {
                router_.removeBrokenSessionConnection(connection);
                dropped = true;
            }
            if (!dropped) throw;
        }
        // The resend's call lock serialises it with the default connection's other users.
        resent = true;
        ConnectionPtr fallback = router_.getDefaultSessionConnection();
        try {
            plan.send(fallback, deadline);
        } catch (const RedirectException& redirect) {
            learnSafely(plan, redirect);
        }
    } catch (...) {
        raiseWriteFailure(std::current_exception(), plan.plainFailures && !resent);
    }
}

void WritePath::sendWithoutRedirection(const Send& send) {
    sendWithoutRedirection(send, callDeadline());
}

void WritePath::sendWithoutRedirection(const Send& send, const orvex::CallDeadline& deadline) {
    WritePlan plan;
    plan.send = send;
    plan.fallback = WritePlan::Fallback::None;
    plan.deadline = deadline;
    sendWithRecovery(router_.getDefaultSessionConnection(), plan);
}

void WritePath::sendGroups(const std::vector<std::function<void()>>& tasks, GroupFailures join) {
    const std::vector<std::exception_ptr> outcomes = runConcurrently(tasks);
    if (join == GroupFailures::FirstInOrder) {
        for (const std::exception_ptr& failure : outcomes) {
            if (failure) std::rethrow_exception(failure);
        }
        return;
    }
    std::exception_ptr connectionFailure;
    std::string errors;
    for (const std::exception_ptr& failure : outcomes) {
        if (!failure || connectionFailure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const OrvexConnectionException&) {
            connectionFailure = failure;
        } catch (const std::exception& e) {
            if (!errors.empty()) errors += ";";
            errors += e.what();
        } catch (...) {
            if (!errors.empty()) errors += ";";
            errors += extractExceptionMessage(failure);
        }
    }
    if (connectionFailure) std::rethrow_exception(connectionFailure);
    if (!errors.empty()) throw StatementExecutionException(errors);
}

void WritePath::learnDeviceLeaders(const std::vector<std::string>& devices,
                                   const RedirectException& redirect,
                                   const orvex::CallDeadline& deadline) {
    for (const auto& entry : redirect.deviceEndPointMap) {
        router_.followRedirect(entry.first, endpointToThrift(entry.second), deadline);
    }
    // Sub-status i answers device i; a device named twice keeps its first recommendation.
    std::map<std::string, TEndPoint> leaders;
    const size_t count = std::min(devices.size(), redirect.endPointList.size());
    for (size_t i = 0; i < count; ++i) {
        const TEndPoint node = endpointToThrift(redirect.endPointList[i]);
        if (namesNode(node)) leaders.emplace(devices[i], node);
    }
    for (const auto& leader : leaders) {
        router_.followRedirect(leader.first, leader.second, deadline);
    }
}

void WritePath::learnRowLeaders(const Tablet& rows, const RedirectException& redirect,
                                const orvex::CallDeadline& deadline) {
    // Sub-status i answers row i of the rows as sent; one redirect per device.
    TableLeaderCache leaders;
    const size_t count = std::min(rows.rowSize, redirect.endPointList.size());
    for (size_t i = 0; i < count; ++i) {
        const TEndPoint node = endpointToThrift(redirect.endPointList[i]);
        if (namesNode(node)) leaders.emplace(rows.getDeviceID(static_cast<int>(i)), node);
    }
    for (const auto& leader : leaders) {
        router_.followRedirect(leader.first, leader.second, deadline);
    }
}
