// Session queries and statements: the query path with its one followed redirect, the
// raw-data and last-data queries, and non-query statements.

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "Session.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "rpc/WireConverters.h"
#include "session/SessionImpl.h"

namespace {

// The server's own timeout applies.
constexpr int64_t kNoTimeout = -1;

}  // namespace

std::unique_ptr<SessionDataSet> Session::executeQueryStatement(const std::string& sql) {
    return executeQueryStatementMayRedirect(sql, kNoTimeout);
}

std::unique_ptr<SessionDataSet> Session::executeQueryStatement(const std::string& sql,
                                                               int64_t timeoutInMs) {
    return executeQueryStatementMayRedirect(sql, timeoutInMs);
}

// The first run's server-side query is closed by the connection before a redirect is raised,
// so only the second run's data set ever exists. The second run goes to the default
// connection, which the redirect may just have moved; a recommendation that names no usable
// node leaves the default connection as it was. One deadline covers the whole call: the
// query node's login, both runs and the redirect target's login; a call out of time fails
// as every call out of time does, with OrvexConnectionException.
std::unique_ptr<SessionDataSet> Session::executeQueryStatementMayRedirect(const std::string& sql,
                                                                          int64_t timeoutInMs) {
    const orvex::CallDeadline deadline = impl_->callDeadline();
    std::shared_ptr<SessionConnection> connection =
        impl_->router().getQuerySessionConnection(deadline);
    try {
        return connection->executeQueryStatement(sql, timeoutInMs, deadline);
    } catch (const RedirectException& e) {
        log_warn(std::string("Session connection redirect exception: ") + e.what());
        impl_->router().handleQueryRedirection(endpointToThrift(e.endPoint), deadline);
        try {
            return impl_->router().getDefaultSessionConnection()->executeQueryStatement(
                sql, timeoutInMs, deadline);
        } catch (const std::exception& again) {
            const std::string message = extractExceptionMessage(again);
            log_error("Exception while executing redirected query statement: " + message);
            if (deadline.passed() && dynamic_cast<const OrvexConnectionException*>(&again)) throw;
            throw ExecutionException(message.c_str());
        }
    } catch (const std::exception& e) {
        log_error("Exception while executing query statement: " + extractExceptionMessage(e));
        throw;
    }
}

std::unique_ptr<SessionDataSet> Session::executeRawDataQuery(const std::vector<std::string>& paths,
                                                             int64_t startTime, int64_t endTime) {
    return impl_->router().getDefaultSessionConnection()->executeRawDataQuery(paths, startTime,
                                                                              endTime);
}

std::unique_ptr<SessionDataSet> Session::executeLastDataQuery(
    const std::vector<std::string>& paths) {
    return executeLastDataQuery(paths, std::numeric_limits<int64_t>::min());
}

std::unique_ptr<SessionDataSet> Session::executeLastDataQuery(const std::vector<std::string>& paths,
                                                              int64_t lastTime) {
    return impl_->router().getDefaultSessionConnection()->executeLastDataQuery(paths, lastTime);
}

void Session::executeNonQueryStatement(const std::string& sql) {
    try {
        impl_->router().getDefaultSessionConnection()->executeNonQueryStatement(sql);
    } catch (const OrvexConnectionException&) {
        throw;
    } catch (const std::exception& e) {
        throw OrvexException(extractExceptionMessage(e));
    }
}
