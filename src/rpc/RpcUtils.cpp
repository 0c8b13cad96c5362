/*
 * Turns server status replies into exceptions, and builds status and response objects. The verify
 * methods first decide failure through verifySuccess. A failing status becomes ExecutionException,
 * or for code 302 BatchExecutionException through requireAllSucceeded. Only a status that passed
 * is then checked by the redirect variants, which may raise RedirectException. Each code-based
 * getStatus and get...Resp overload builds a TSStatus and hands it to the status-based overload.
 */
#include "rpc/RpcUtils.h"

#include <map>

#include "Exceptions.h"
#include "RedirectException.h"
#include "rpc/WireConverters.h"

namespace {

// Code whose verdict rests on its sub-statuses, not on its own message; verifySuccess and the
// multi-device redirect check both branch on it.
constexpr int32_t kMultipleResults = 302;
// Passes verifySuccess just like 200, and in the multi-device check it also leads to a map-based
// RedirectException.
constexpr int32_t kCountsAsSuccess = 400;

// Text of every exception raised here; for example, code 500 with message "x" gives "500: x".
std::string codeAndMessage(const TSStatus& status) {
    return std::to_string(status.code) + ": " + status.message;
}

// Keeps order and count, so element i of the result matches status i.
std::vector<Status> convertAll(const std::vector<TSStatus>& statuses) {
    std::vector<Status> converted;
    converted.reserve(statuses.size());
    for (const TSStatus& s : statuses) {
        converted.push_back(statusFromThrift(s));
    }
    return converted;
}

// BatchExecutionException at the first element whose code is not 200; returns otherwise.
void requireAllSucceeded(const std::vector<TSStatus>& statuses) {
    for (const TSStatus& s : statuses) {
        if (s.code != orvex::kSuccessStatus) {
            // The exception carries every status, converted, not only the failing one, so its
            // reader can see which elements passed.
            throw BatchExecutionException(s.message, convertAll(statuses));
        }
    }
}

// The redirect part of the check, for a status that has passed.
void raiseRedirectIfRecommended(const TSStatus& status) {
    // A redirect node on the status itself wins: when it is set, the sub-statuses are never looked
    // at.
    if (status.__isset.redirectNode) {
        throw RedirectException(codeAndMessage(status), endpointFromThrift(status.redirectNode));
    }
    if (status.__isset.subStatus && !status.subStatus.empty()) {
        std::vector<TEndPoint> endpoints;
        endpoints.reserve(status.subStatus.size());
        for (const TSStatus& sub : status.subStatus) {
            // A default TEndPoint fills the slot of a sub-status that has no redirect node, so
            // entry i stays aligned with sub-status i. Any non-empty list raises, even when no
            // sub-status names a node.
            endpoints.push_back(sub.__isset.redirectNode ? sub.redirectNode : TEndPoint());
        }
        throw RedirectException(codeAndMessage(status), endpointListFromThrift(endpoints));
    }
}

}  // namespace

// successStatus comes from getStatus, so code 200 is the only field assigned.
RpcUtils::RpcUtils()
    : successStatus(
          std::make_shared<TSStatus>(getStatus(static_cast<TSStatusCode>(orvex::kSuccessStatus)))) {}

void RpcUtils::verifySuccess(const TSStatus& status) {
    // These codes pass without looking at sub-statuses or the message.
    if (status.code == orvex::kSuccessStatus || status.code == kCountsAsSuccess) {
        return;
    }
    if (status.code == kMultipleResults) {
        // An empty sub-status list passes, since the loop finds nothing to reject.
        requireAllSucceeded(status.subStatus);
        return;
    }
    // Any code other than 200, 302 or 400 ends here; for example, 500 with "x" raises "500: x"
    // carrying the converted status.
    throw ExecutionException(codeAndMessage(status), statusFromThrift(status));
}

void RpcUtils::verifySuccess(const std::vector<TSStatus>& statuses) {
    // Unlike the single-status overload, 302 and 400 fail here, because only 200 passes
    // requireAllSucceeded.
    requireAllSucceeded(statuses);
}

void RpcUtils::verifySuccessWithRedirection(const TSStatus& status) {
    // verifySuccess runs first, so a failing status is never reported as a redirect.
    verifySuccess(status);
    raiseRedirectIfRecommended(status);
}

void RpcUtils::verifySuccessWithRedirectionForMultiDevices(const TSStatus& status,
                                                           std::vector<std::string> devices) {
    verifySuccess(status);
    // Reached only after verification passed, so a 302 here has every sub-status at 200.
    if (status.code == kMultipleResults || status.code == kCountsAsSuccess) {
        std::map<std::string, TEndPoint> deviceEndpoints;
        // Pairs by position and stops at the shorter list: with 3 sub-statuses and 2 devices, the
        // third sub-status is ignored.
        for (size_t i = 0; i < status.subStatus.size() && i < devices.size(); ++i) {
            const TSStatus& sub = status.subStatus[i];
            if (sub.__isset.redirectNode) {
                // emplace keeps an existing key, so for a device listed twice the earliest
                // sub-status that names a node wins.
                deviceEndpoints.emplace(devices[i], sub.redirectNode);  // first one wins
            }
        }
        // Throws even when the map is empty, for example code 400 with no sub-statuses.
        throw RedirectException(codeAndMessage(status), endpointMapFromThrift(deviceEndpoints));
    }
    // Only code 200 reaches this point.
    raiseRedirectIfRecommended(status);
}

TSStatus RpcUtils::getStatus(TSStatusCode code) {
    TSStatus status;
    // Only the code is assigned; the message stays at its default.
    status.__set_code(code);
    return status;
}

TSStatus RpcUtils::getStatus(int32_t code, const std::string& message) {
    TSStatus status;
    status.__set_code(code);
    status.__set_message(message);
    return status;
}

std::shared_ptr<TSExecuteStatementResp> RpcUtils::getTSExecuteStatementResp(
    const TSStatus& status) {
    auto resp = std::make_shared<TSExecuteStatementResp>();
    // The status is the only field assigned on the new response.
    resp->__set_status(status);
    return resp;
}

// The code-based overloads build the status with getStatus and delegate, so one method fills each
// response type.
std::shared_ptr<TSExecuteStatementResp> RpcUtils::getTSExecuteStatementResp(TSStatusCode code) {
    return getTSExecuteStatementResp(getStatus(code));
}

std::shared_ptr<TSExecuteStatementResp> RpcUtils::getTSExecuteStatementResp(
    TSStatusCode code, const std::string& message) {
    return getTSExecuteStatementResp(getStatus(code, message));
}

std::shared_ptr<TSFetchResultsResp> RpcUtils::getTSFetchResultsResp(const TSStatus& status) {
    auto resp = std::make_shared<TSFetchResultsResp>();
    resp->__set_status(status);
    return resp;
}

// Same delegation as for TSExecuteStatementResp, through getStatus and the status-based overload.
std::shared_ptr<TSFetchResultsResp> RpcUtils::getTSFetchResultsResp(TSStatusCode code) {
    return getTSFetchResultsResp(getStatus(code));
}

std::shared_ptr<TSFetchResultsResp> RpcUtils::getTSFetchResultsResp(TSStatusCode code,
                                                                    const std::string& message) {
    return getTSFetchResultsResp(getStatus(code, message));
}
