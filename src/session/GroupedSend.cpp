/*
 * Builds the write plans for device and grouped requests and runs each one through
 * sendWithRecovery, which receives a connection and a plan saying how to send, how to learn from a
 * redirect and where to fall back. A single-device request starts on its cached route. A grouped
 * write turns each (connection, request) entry of a GroupMap into a task, and runEach or
 * runConcurrently returns one exception_ptr per task, null on success, in the map's order. Plans
 * and tasks refer to the caller's groups, requests and send function, so these must outlive the
 * call.
 */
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
void WritePath::sendForDevice(const std::string& deviceId, Request& request,
                              const SendFunction<Request>& send) {
    // The lambdas capture by reference, including plan itself for its deadline. They are valid
    // only during this call, and sendWithRecovery runs before it returns.
    WritePlan plan;
    plan.deadline = callDeadline();
    plan.send = [&](const ConnectionPtr& connection, const orvex::CallDeadline& deadline) {
        send(connection, request, deadline);
    };
    // The redirect is passed to the router under the plan's deadline, the same one the send runs
    // under.
    plan.learn = [&](const RedirectException& redirect) {
        router_.followRedirect(deviceId, endpointToThrift(redirect.endPoint), plan.deadline);
    };
    plan.fallback = WritePlan::Fallback::CachedDevice;
    plan.deviceId = deviceId;
    sendWithRecovery(router_.getSessionConnection(deviceId), plan);
}

// The returned plan refers to request and send by reference, so it must be used before either goes
// away. The deadline is copied into learn, so redirects are learnt under the write's single
// deadline.
template <class Request>
WritePath::WritePlan WritePath::groupPlan(Request& request, const SendFunction<Request>& send,
                                          const orvex::CallDeadline& deadline, bool plainFailures) {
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
void WritePath::insertOnce(GroupMap<Request>& groups, const SendFunction<Request>& send) {
    // An empty map sends nothing. Otherwise only the map's first group is sent, and any others are
    // left as they are.
    if (groups.empty()) return;
    auto& group = *groups.begin();
    sendWithRecovery(group.first, groupPlan(group.second, send, callDeadline(), true));
}

template <class Request>
void WritePath::insertByGroup(GroupMap<Request>& groups, const SendFunction<Request>& send) {
    sendGroups(groupTasks(groups, send, callDeadline(), true), GroupFailures::ConnectionFirst);
}

template <class Request>
std::vector<std::function<void()>> WritePath::groupTasks(GroupMap<Request>& groups,
                                                         const SendFunction<Request>& send,
                                                         const orvex::CallDeadline& deadline,
                                                         bool plainFailures) {
    // One deadline for the whole write, carried by value into every group's task.
    std::vector<std::function<void()>> tasks;
    tasks.reserve(groups.size());
    for (auto& group : groups) {
        // Each task keeps a reference to its map entry and its own copy of send, which groupPlan
        // then refers to. The map must stay alive and unchanged until every task has run.
        tasks.push_back([this, &group, send, deadline, plainFailures] {
            sendWithRecovery(group.first, groupPlan(group.second, send, deadline, plainFailures));
        });
    }
    return tasks;
}

template <class Request>
std::vector<std::exception_ptr> WritePath::sendEachGroup(GroupMap<Request>& groups,
                                                         const SendFunction<Request>& send,
                                                         const orvex::CallDeadline& deadline) {
    // Returns one outcome per group in the map's iteration order, null when that group was stored.
    // Failures come back as values rather than being thrown.
    return runEach(groupTasks(groups, send, deadline, false));
}

std::vector<std::exception_ptr> WritePath::runEach(
    const std::vector<std::function<void()>>& tasks) {
    // A single task runs on the calling thread, which saves starting a thread. Zero tasks go to
    // runConcurrently, which starts none and returns an empty vector.
    if (tasks.size() != 1) return runConcurrently(tasks);
    try {
        tasks.front()();
        return {std::exception_ptr()};
    } catch (...) {
        return {std::current_exception()};
    }
}

std::vector<std::exception_ptr> WritePath::runConcurrently(
    const std::vector<std::function<void()>>& tasks) {
    // Each task catches its own failure and hands it back as a value, so no task can end
    // the process and the outcomes are read in start order.
    std::vector<std::future<std::exception_ptr>> running;
    running.reserve(tasks.size());
    try {
        for (const auto& task : tasks) {
            // Each task gets its own thread. The lambda holds a reference into tasks, which stays
            // valid because every future is waited on or read before this function returns.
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
        // std::async throws std::system_error when it cannot start a thread, and that error, not
        // any task's outcome, is what leaves the function.
        throw;
    }
    std::vector<std::exception_ptr> outcomes;
    outcomes.reserve(running.size());
    // The lambda catches everything, so get() only blocks until its task ends and never rethrows a
    // task's failure.
    for (auto& started : running) outcomes.push_back(started.get());
    return outcomes;
}

// The templates are defined in this file, so every request type a caller uses needs an entry here.
// sendEachGroup exists only for tablet groups.
template void WritePath::sendForDevice(const std::string&, TSInsertRecordReq&,
                                       const SendFunction<TSInsertRecordReq>&);
template void WritePath::sendForDevice(const std::string&, TSInsertStringRecordReq&,
                                       const SendFunction<TSInsertStringRecordReq>&);
template void WritePath::sendForDevice(const std::string&, TSInsertRecordsOfOneDeviceReq&,
                                       const SendFunction<TSInsertRecordsOfOneDeviceReq>&);
template void WritePath::sendForDevice(const std::string&, TSInsertTabletReq&,
                                       const SendFunction<TSInsertTabletReq>&);

template void WritePath::insertOnce(GroupMap<TSInsertRecordsReq>&,
                                    const SendFunction<TSInsertRecordsReq>&);
template void WritePath::insertOnce(GroupMap<TSInsertStringRecordsReq>&,
                                    const SendFunction<TSInsertStringRecordsReq>&);
template void WritePath::insertOnce(GroupMap<TSInsertTabletsReq>&,
                                    const SendFunction<TSInsertTabletsReq>&);
template void WritePath::insertByGroup(GroupMap<TSInsertRecordsReq>&,
                                       const SendFunction<TSInsertRecordsReq>&);
template void WritePath::insertByGroup(GroupMap<TSInsertStringRecordsReq>&,
                                       const SendFunction<TSInsertStringRecordsReq>&);
template void WritePath::insertByGroup(GroupMap<TSInsertTabletsReq>&,
                                       const SendFunction<TSInsertTabletsReq>&);
template std::vector<std::exception_ptr> WritePath::sendEachGroup(
    GroupMap<TSInsertTabletsReq>&, const SendFunction<TSInsertTabletsReq>&,
    const orvex::CallDeadline&);
