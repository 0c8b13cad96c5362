#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "RedirectException.h"
#include "connection/SessionConnection.h"
#include "rpc/WireConverters.h"
#include "session/WritePath.h"

template <class Request>
void WritePath::sendForDevice(const std::string& deviceId, const Request& request,
                              const SendFunction<Request>& send) {
    WritePlan plan;
    plan.deadline = callDeadline();
    plan.send = [&](const ConnectionPtr& connection, const orvex::CallDeadline& deadline) {
        send(connection, request, deadline);
    };
    plan.learn = [&](const RedirectException& redirect) {
        router_.followRedirect(deviceId, endpointToThrift(redirect.endPoint), plan.deadline);
    };
    plan.fallback = WritePlan::Fallback::CachedDevice;
    plan.deviceId = deviceId;
    sendWithRecovery(router_.getSessionConnection(deviceId), plan);
}

template <class Request>
WritePath::WritePlan WritePath::groupPlan(const Request& request, const SendFunction<Request>& send,
                                          const orvex::CallDeadline& deadline,
                                          bool plainFailures) {
    WritePlan plan;
    plan.deadline = deadline;
    plan.send = [&request, &send](const ConnectionPtr& connection,
                                  const orvex::CallDeadline& within) {
        send(connection, request, within);
    };
    plan.learn = [this, &request, deadline](const RedirectException& redirect) {
        learnDeviceLeaders(request.prefixPaths, redirect, deadline);
    };
    plan.fallback = WritePlan::Fallback::OtherNode;
    plan.plainFailures = plainFailures;
    return plan;
}

template <class Request>
void WritePath::insertOnce(const GroupMap<Request>& groups, const SendFunction<Request>& send) {
    if (groups.empty()) return;
    const auto& group = *groups.begin();
    sendWithRecovery(group.first, groupPlan(group.second, send, callDeadline(), true));
}

template <class Request>
void WritePath::insertByGroup(const GroupMap<Request>& groups, const SendFunction<Request>& send) {
    sendGroups(groupTasks(groups, send, callDeadline(), true), GroupFailures::ConnectionFirst);
}

template <class Request>
std::vector<std::function<void()>> WritePath::groupTasks(const GroupMap<Request>& groups,
                                                         const SendFunction<Request>& send,
                                                         const orvex::CallDeadline& deadline,
                                                         bool plainFailures) {
    // One deadline for the whole write, carried by value into every group's task.
    std::vector<std::function<void()>> tasks;
    tasks.reserve(groups.size());
    for (const auto& group : groups) {
        tasks.push_back([this, &group, send, deadline, plainFailures] {
            sendWithRecovery(group.first, groupPlan(group.second, send, deadline, plainFailures));
        });
    }
    return tasks;
}

template <class Request>
std::vector<std::exception_ptr> WritePath::sendEachGroup(const GroupMap<Request>& groups,
                                                         const SendFunction<Request>& send) {
    const orvex::CallDeadline deadline = callDeadline();
    if (groups.size() == 1) {
        const auto& group = *groups.begin();
        try {
            sendWithRecovery(group.first, groupPlan(group.second, send, deadline, false));
            return {std::exception_ptr()};
        } catch (...) {
            return {std::current_exception()};
        }
    }
    return runConcurrently(groupTasks(groups, send, deadline, false));
}

std::vector<std::exception_ptr> WritePath::runConcurrently(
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

template void WritePath::sendForDevice(const std::string&, const TSInsertRecordReq&,
                                       const SendFunction<TSInsertRecordReq>&);
template void WritePath::sendForDevice(const std::string&, const TSInsertStringRecordReq&,
                                       const SendFunction<TSInsertStringRecordReq>&);
template void WritePath::sendForDevice(const std::string&, const TSInsertRecordsOfOneDeviceReq&,
                                       const SendFunction<TSInsertRecordsOfOneDeviceReq>&);
template void WritePath::sendForDevice(const std::string&, const TSInsertTabletReq&,
                                       const SendFunction<TSInsertTabletReq>&);

template void WritePath::insertOnce(const GroupMap<TSInsertRecordsReq>&,
                                    const SendFunction<TSInsertRecordsReq>&);
template void WritePath::insertOnce(const GroupMap<TSInsertStringRecordsReq>&,
                                    const SendFunction<TSInsertStringRecordsReq>&);
template void WritePath::insertOnce(const GroupMap<TSInsertTabletsReq>&,
                                    const SendFunction<TSInsertTabletsReq>&);
template void WritePath::insertByGroup(const GroupMap<TSInsertRecordsReq>&,
                                       const SendFunction<TSInsertRecordsReq>&);
template void WritePath::insertByGroup(const GroupMap<TSInsertStringRecordsReq>&,
                                       const SendFunction<TSInsertStringRecordsReq>&);
template void WritePath::insertByGroup(const GroupMap<TSInsertTabletsReq>&,
                                       const SendFunction<TSInsertTabletsReq>&);
template std::vector<std::exception_ptr> WritePath::sendEachGroup(
    const GroupMap<TSInsertTabletsReq>&, const SendFunction<TSInsertTabletsReq>&);
