#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "rpc/WireConverters.h"
#include "session/SessionImpl.h"

namespace {

// A successful multi-device write may name a node per device.
void followDeviceRedirects(Session::Impl& session, const RedirectException& redirect) {
    for (const auto& entry : redirect.deviceEndPointMap) {
        session.followRedirect(entry.first, endpointToThrift(entry.second));
    }
}

}  // namespace

template <class Request>
void Session::Impl::sendForDevice(const std::string& deviceId, const Request& request,
                                  const SendFunction<Request>& send) {
    ConnectionPtr connection = getSessionConnection(deviceId);
    try {
        send(connection, request);
        return;
    } catch (const RedirectException& redirect) {
        followRedirect(deviceId, endpointToThrift(redirect.endPoint));
        return;
    } catch (const OrvexConnectionException&) {
        if (!dropCachedDevice(deviceId)) throw;
    }
    // The cached node failed; the write goes once to the default connection. A redirect
    // raised by that send means it succeeded.
    ConnectionPtr fallback = getDefaultSessionConnection();
    try {
        send(fallback, request);
    } catch (const RedirectException& redirect) {
        followRedirect(deviceId, endpointToThrift(redirect.endPoint));
    }
}

template <class Request>
void Session::Impl::sendGroup(const ConnectionPtr& connection, const Request& request,
                              const SendFunction<Request>& send) {
    try {
        send(connection, request);
        return;
    } catch (const RedirectException& redirect) {
        followDeviceRedirects(*this, redirect);
        return;
    } catch (const OrvexConnectionException&) {
        if (registeredConnectionCount() <= 1) throw;
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw OrvexException(e.what());
    }
    // More than one node is known: forget the broken one and send once more on the
    // default connection, whose call lock serialises this with its other users.
    removeBrokenSessionConnection(connection);
    ConnectionPtr fallback = getDefaultSessionConnection();
    try {
        send(fallback, request);
    } catch (const RedirectException& redirect) {
        followDeviceRedirects(*this, redirect);
    }
}

template <class Request>
void Session::Impl::insertOnce(const GroupMap<Request>& groups, const SendFunction<Request>& send) {
    if (groups.empty()) return;
    const auto& group = *groups.begin();
    sendGroup(group.first, group.second, send);
}

std::vector<std::exception_ptr> Session::Impl::runConcurrently(
    const std::vector<std::function<void()>>& tasks) {
    // Each task catches its own failure and hands it back as a value, so no task can end
    // the process and the outcomes are read in start order.
    std::vector<std::future<std::exception_ptr>> running;
    running.reserve(tasks.size());
    try {
        for (const auto& task : tasks) {
            running.push_back(std::async(std::launch::async, [&task]() {
                try {
                    task();
                    return std::exception_ptr();
                } catch (...) {
                    return std::current_exception();
                }
            }));
        }
    } catch (...) {
        // A task that cannot be started: the ones already running still use the caller's
        // data, so they are waited for before the failure leaves.
        for (auto& started : running) started.wait();
        throw;
    }
    std::vector<std::exception_ptr> outcomes;
    outcomes.reserve(running.size());
    for (auto& started : running) outcomes.push_back(started.get());
    return outcomes;
}

template <class Request>
void Session::Impl::insertByGroup(const GroupMap<Request>& groups,
                                  const SendFunction<Request>& send) {
    std::vector<std::function<void()>> tasks;
    tasks.reserve(groups.size());
    for (const auto& group : groups) {
        tasks.push_back([this, &group, send] { sendGroup(group.first, group.second, send); });
    }
    const std::vector<std::exception_ptr> outcomes = runConcurrently(tasks);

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

template void Session::Impl::sendForDevice(const std::string&, const TSInsertRecordReq&,
                                           const SendFunction<TSInsertRecordReq>&);
template void Session::Impl::sendForDevice(const std::string&, const TSInsertStringRecordReq&,
                                           const SendFunction<TSInsertStringRecordReq>&);
template void Session::Impl::sendForDevice(const std::string&, const TSInsertRecordsOfOneDeviceReq&,
                                           const SendFunction<TSInsertRecordsOfOneDeviceReq>&);
template void Session::Impl::sendForDevice(const std::string&, const TSInsertTabletReq&,
                                           const SendFunction<TSInsertTabletReq>&);

template void Session::Impl::insertOnce(const GroupMap<TSInsertRecordsReq>&,
                                        const SendFunction<TSInsertRecordsReq>&);
template void Session::Impl::insertOnce(const GroupMap<TSInsertStringRecordsReq>&,
                                        const SendFunction<TSInsertStringRecordsReq>&);
template void Session::Impl::insertOnce(const GroupMap<TSInsertTabletsReq>&,
                                        const SendFunction<TSInsertTabletsReq>&);
template void Session::Impl::insertByGroup(const GroupMap<TSInsertRecordsReq>&,
                                           const SendFunction<TSInsertRecordsReq>&);
template void Session::Impl::insertByGroup(const GroupMap<TSInsertStringRecordsReq>&,
                                           const SendFunction<TSInsertStringRecordsReq>&);
template void Session::Impl::insertByGroup(const GroupMap<TSInsertTabletsReq>&,
                                           const SendFunction<TSInsertTabletsReq>&);
