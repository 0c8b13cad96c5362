// Table-model tablet inserts: a tablet whose rows belong to devices led by different nodes
// is regrouped, row by row, into one tablet per connection.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "SessionUtils.h"
#include "connection/SessionConnection.h"
#include "model/KindTraits.h"
#include "session/WritePath.h"

namespace {

using ConnectionPtr = WritePath::ConnectionPtr;

// Copies cell (row, column) of `from` into cell (to, intoColumn) of `into`, null mark
// included.
void copyCell(const Tablet& from, size_t row, size_t column, Tablet& into, size_t intoColumn,
              size_t to) {
    // The type comes from the source tablet's schema column. The target column, found by name,
    // must hold the same kind.
    const TSDataType::TSDataType type = from.schemas[column].second;
    const void* cell = from.getValue(column, row, type);
    orvex::visitKind(
        orvex::storageKindOf(type),
        [&](auto traits) {
            // The cell pointer is read as the C++ cell type of that kind and stored in target row
            // `to`.
            into.addValue(intoColumn, to,
                          *static_cast<const orvex::CellOf<decltype(traits)>*>(cell));
        },
        [type] {
            // A type with no storage kind cannot be copied, and the whole regrouping stops.
            throw UnSupportedDataTypeException(std::string("Data type ") +
                                               std::to_string(static_cast<int>(type)) +
                                               " is not supported.");
        });
    // The mark is set or cleared explicitly, so the target row's null state always follows the
    // source row.
    if (from.bitMaps[column].isMarked(row)) {
        into.bitMaps[intoColumn].mark(to);
    } else {
        into.bitMaps[intoColumn].unmark(to);
    }
}

}  // namespace

// ---- Table model ----

void WritePath::sendRelationalGroup(const ConnectionPtr& connection, const Tablet& tablet,
                                    bool sorted, const orvex::CallDeadline& deadline) {
    // The caller's rows are never reordered: an unsorted tablet is sorted in a copy.
    std::unique_ptr<Tablet> sortedCopy;
    // keptInOrder may repoint source at the sorted copy. Later redirect learning then reads the
    // rows as they were sent.
    const Tablet* source = &tablet;
    std::string times;
    // keptInOrder also fills `times`, which is later moved into the request. An empty result ends
    // the call without sending anything.
    std::shared_ptr<const Tablet> kept = keptInOrder(
        tablet, sorted, times,
        [&]() -> const Tablet& {
            // The copy lives in sortedCopy, a local that outlives the send and redirect learning
            // below.
            sortedCopy.reset(new Tablet(tablet));
            sortTablet(*sortedCopy);
            return *sortedCopy;
        },
        &source);
    if (!kept) return;
    TSInsertTabletReq request;
    fillInsertTabletReq(request, *kept, std::move(times));
    // Marks the request as a table-model write.
    request.__set_writeToTable(true);

    WritePlan plan;
    plan.deadline = deadline;
    // Sent in place through the connection's write loop; the request stays whole.
    plan.send = [&request](const ConnectionPtr& target, const orvex::CallDeadline& within) {
        target->insertTablet(std::move(request), within);
    };
    // Learning maps sub-status i to row i of source, which is why source must be the rows as sent.
    // The deadline is captured by value.
    plan.learn = [this, source, deadline](const RedirectException& redirect) {
        learnRowLeaders(*source, redirect, deadline);
    };
    // On a broken connection, recovery drops that connection and resends on the default one, but
    // only when more than one connection is registered.
    plan.fallback = WritePlan::Fallback::OtherNode;
    sendWithRecovery(connection, plan);
}

void WritePath::insertRelationalTabletOnce(const GroupMap<Tablet>& groups, bool sorted,
                                           const orvex::CallDeadline& deadline) {
    // With no groups, nothing is sent.
    if (groups.empty()) return;
    sendRelationalGroup(groups.begin()->first, groups.begin()->second, sorted, deadline);
}

void WritePath::insertRelationalTabletByGroup(const GroupMap<Tablet>& groups, bool sorted,
                                              const orvex::CallDeadline& deadline) {
    // Every group is sent; the first failure in task order is rethrown after all have run.
    sendGroups(relationalTasks(groups, sorted, deadline), GroupFailures::FirstInOrder);
}

std::vector<std::function<void()>> WritePath::relationalTasks(const GroupMap<Tablet>& groups,
                                                              bool sorted,
                                                              const orvex::CallDeadline& deadline) {
    std::vector<std::function<void()>> tasks;
    tasks.reserve(groups.size());
    for (const auto& group : groups) {
        // The write's one deadline, by value: the tasks run on threads of their own.
        tasks.push_back([this, &group, sorted, deadline] {
            sendRelationalGroup(group.first, group.second, sorted, deadline);
        });
    }
    return tasks;
}

// A tablet is split only when table leaders are cached and its rows span several devices.
// Otherwise it goes whole to the default connection or to its single device's leader.
WritePath::RowGroups WritePath::groupRows(const Tablet& tablet) {
    RowGroups groups;
    if (!routes_.hasTableLeaders()) {
        groups.whole = router_.getDefaultSessionConnection();
        return groups;
    }
    if (SessionUtils::isTabletContainsSingleDevice(tablet)) {
        groups.whole = router_.getSessionConnection(tablet.getDeviceID(0));
        return groups;
    }

    // Consistency is checked only before the row-by-row copy. The two whole-tablet paths skip it.
    tablet.checkConsistency();
    for (size_t row = 0; row < tablet.rowSize; ++row) {
        ConnectionPtr connection =
            router_.getSessionConnection(tablet.getDeviceID(static_cast<int>(row)));
        auto group = groups.split.find(connection);
        if (group == groups.split.end()) {
            // A group's tablet copies the source schema and is sized for the source's full row
            // count, since one group may receive every row.
            group = groups.split
                        .emplace(connection, Tablet(tablet.deviceId, tablet.schemas,
                                                    tablet.columnTypes, tablet.rowSize, false))
                        .first;
        }
        Tablet& into = group->second;
        // `to` is the group's next free row. Rows keep their source order within each group.
        const size_t to = into.rowSize++;
        into.addTimestamp(to, tablet.timestamps[row]);
        for (size_t column = 0; column < tablet.schemas.size(); ++column) {
            const std::string& name = tablet.schemas[column].first;
            // The column is found by name in the group's schema index, so a name absent there
            // throws SchemaNotFoundException.
            auto target = into.schemaNameIndex.find(name);
            if (target == into.schemaNameIndex.end()) {
                throw SchemaNotFoundException("Schema " + name + " not found.");
            }
            copyCell(tablet, row, column, into, target->second, to);
        }
    }
    return groups;
}

void WritePath::insertRelationalTablet(const Tablet& tablet, bool sorted) {
    // One deadline is taken once and shared by every group of this write.
    const orvex::CallDeadline deadline = callDeadline();
    const RowGroups groups = groupRows(tablet);
    if (groups.whole) {
        sendRelationalGroup(groups.whole, tablet, sorted, deadline);
    } else if (groups.split.size() == 1) {
        insertRelationalTabletOnce(groups.split, sorted, deadline);
    } else {
        insertRelationalTabletByGroup(groups.split, sorted, deadline);
    }
}

std::vector<WritePath::RowGroupOutcome> WritePath::insertRelationalTabletReportingGroups(
    const Tablet& tablet, const orvex::CallDeadline& call) {
    // The earlier of the session's deadline and the caller's bounds the whole write.
    const orvex::CallDeadline deadline = callDeadline().earlier(call);
    RowGroups groups = groupRows(tablet);
    std::vector<RowGroupOutcome> outcomes;
    if (groups.whole) {
        const std::vector<std::exception_ptr> failures =
            runEach({[&] { sendRelationalGroup(groups.whole, tablet, false, deadline); }});
        // A null tablet in the outcome stands for the caller's own tablet, which went whole.
        outcomes.push_back({nullptr, failures.front()});
        return outcomes;
    }
    const std::vector<std::exception_ptr> failures =
        runEach(relationalTasks(groups.split, false, deadline));
    // runEach reports in task order, which is the map's.
    size_t k = 0;
    outcomes.reserve(groups.split.size());
    for (auto& group : groups.split) {
        // Each group's tablet is moved out only after runEach has returned, so no task still reads
        // it.
        outcomes.push_back({std::make_unique<Tablet>(std::move(group.second)), failures[k++]});
    }
    return outcomes;
}
