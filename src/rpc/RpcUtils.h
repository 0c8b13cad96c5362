#ifndef ORVEX_RPC_RPC_UTILS_H
#define ORVEX_RPC_RPC_UTILS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_types.h"
#include "common_types.h"

// Server status codes are plain numbers (200 success, 302 several results decided by their
// sub-statuses, 400 counts as success for a single status); the library names only success.
enum TSStatusCode : int32_t {};

namespace orvex {
// The status of a request, or of one tablet or record of it, that the server carried out.
constexpr int32_t kSuccessStatus = 200;
}  // namespace orvex

// The status check every caller relies on. The checks are pure: they keep no state, log
// nothing and modify nothing, and raise at most one exception, which owns copies of all it
// carries. Failure is decided first (ExecutionException, BatchExecutionException); only a
// status that passed can then raise RedirectException.
class RpcUtils {
public:
    RpcUtils();

    // 200 and 400 pass; 302 passes when every sub-status is 200, else
    // BatchExecutionException with the first failing sub-status's message and every
    // sub-status; any other code raises ExecutionException "<code>: <message>".
    static void verifySuccess(const TSStatus& status);
    // Only 200 passes here, in every element; else BatchExecutionException with the first
    // failing element's message and every element.
    static void verifySuccess(const std::vector<TSStatus>& statuses);
    // As verifySuccess, then RedirectException for a redirect node (its endPoint), or for a
    // non-empty sub-status list (endPointList, one entry per sub-status).
    static void verifySuccessWithRedirection(const TSStatus& status);
    // As verifySuccess; then for codes 302 and 400 always RedirectException with a map from
    // device id i to the redirect node of sub-status i (first wins); for 200 as
    // verifySuccessWithRedirection.
    static void verifySuccessWithRedirectionForMultiDevices(const TSStatus& status,
                                                            std::vector<std::string> devices);

    static TSStatus getStatus(TSStatusCode code);
    static TSStatus getStatus(int32_t code, const std::string& message);

    static std::shared_ptr<TSExecuteStatementResp> getTSExecuteStatementResp(
        const TSStatus& status);
    static std::shared_ptr<TSExecuteStatementResp> getTSExecuteStatementResp(TSStatusCode code);
    static std::shared_ptr<TSExecuteStatementResp> getTSExecuteStatementResp(
        TSStatusCode code, const std::string& message);

    static std::shared_ptr<TSFetchResultsResp> getTSFetchResultsResp(const TSStatus& status);
    static std::shared_ptr<TSFetchResultsResp> getTSFetchResultsResp(TSStatusCode code);
    static std::shared_ptr<TSFetchResultsResp> getTSFetchResultsResp(TSStatusCode code,
                                                                     const std::string& message);

    // A status of code 200; read by nothing in the library.
    std::shared_ptr<TSStatus> successStatus;
};

#endif  // ORVEX_RPC_RPC_UTILS_H
