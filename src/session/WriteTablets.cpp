// Tree-model tablet inserts: requests built from tablets, and their sending by device.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "SessionUtils.h"
#include "connection/SessionConnection.h"
#include "session/WritePath.h"

namespace {

using ConnectionPtr = WritePath::ConnectionPtr;
using TabletMap = std::unordered_map<std::string, Tablet*>;

// Appends one tablet of a multi-tablet write; false when it has nothing to send.
bool appendTablet(TSInsertTabletsReq& request, Tablet& tablet, bool isAligned) {
    if (tablet.isAligned != isAligned) {
        throw BatchExecutionException("The tablets should be all aligned or non-aligned!");
    }
    if (!WritePath::checkSorted(tablet)) WritePath::sortTablet(tablet);
    std::shared_ptr<const Tablet> kept = SessionUtils::filterNullColumns(tablet);
    if (!kept) return false;
    const Tablet& t = *kept;
    std::vector<std::string> measurements;
    std::vector<int32_t> types;
    WritePath::schemaColumns(t, measurements, types);
    std::string values = SessionUtils::getValue(t);
    std::string timestamps = SessionUtils::getTime(t);
    request.prefixPaths.push_back(t.deviceId);
    request.measurementsList.push_back(std::move(measurements));
    request.valuesList.push_back(std::move(values));
    request.timestampsList.push_back(std::move(timestamps));
    request.typesList.push_back(std::move(types));
    request.sizeList.push_back(WritePath::rowCount(t));
    return true;
}

// Sent in place: the connection leaves the request whole, for a resend and for the leaders
// learnt from its reply.
void sendTablets(const ConnectionPtr& connection, TSInsertTabletsReq& request,
                 const orvex::CallDeadline& deadline) {
    connection->insertTablets(std::move(request), deadline);
}

}  // namespace

// ---- Building requests ----

bool WritePath::fillInsertTabletReq(TSInsertTabletReq& request, const Tablet& tablet) {
    std::shared_ptr<const Tablet> kept = SessionUtils::filterNullColumns(tablet);
    if (!kept) return false;
    const Tablet& t = *kept;
    // Every field starts anew but the two encodings, which are written over the bytes the
    // strings already hold (SessionUtils::getValueInto): each cell is stored once, straight
    // into the buffer that is sent.
    std::string values = std::move(request.values);
    std::string timestamps = std::move(request.timestamps);
    request = TSInsertTabletReq();
    SessionUtils::getValueInto(t, values);
    SessionUtils::getTimeInto(t, timestamps);
    request.prefixPath = t.deviceId;
    WritePath::schemaColumns(t, request.measurements, request.types);
    request.values = std::move(values);
    request.timestamps = std::move(timestamps);
    request.size = WritePath::rowCount(t);
    request.__set_isAligned(t.isAligned);
    if (!t.columnTypes.empty()) {
        request.columnCategories.clear();
        request.columnCategories.reserve(t.columnTypes.size());
        for (ColumnCategory category : t.columnTypes) {
            request.columnCategories.push_back(static_cast<int8_t>(category & 0xFF));
        }
        request.__isset.columnCategories = true;
    }
    return true;
}

Tablet& WritePath::tabletOf(const TabletMap::value_type& entry) {
    if (entry.second == nullptr) {
        throw OrvexException("The tablet of key " + entry.first + " is null");
    }
    return *entry.second;
}

WritePath::TabletList WritePath::listOf(TabletMap& tablets) {
    TabletList list;
    list.reserve(tablets.size());
    for (const auto& entry : tablets) list.emplace_back(&entry.first, &tabletOf(entry));
    return list;
}

int32_t WritePath::rowCount(const Tablet& tablet) {
    if (tablet.rowSize > static_cast<size_t>(INT32_MAX)) {
        throw OrvexException("Tablet of " + tablet.deviceId + " has " +
                             std::to_string(tablet.rowSize) + " rows, more than one request holds");
    }
    return static_cast<int32_t>(tablet.rowSize);
}

void WritePath::schemaColumns(const Tablet& tablet, std::vector<std::string>& measurements,
                              std::vector<int32_t>& types) {
    measurements.clear();
    types.clear();
    measurements.reserve(tablet.schemas.size());
    types.reserve(tablet.schemas.size());
    for (const auto& schema : tablet.schemas) {
        measurements.push_back(schema.first);
        types.push_back(static_cast<int32_t>(schema.second));
    }
}

bool WritePath::buildInsertTabletReq(TSInsertTabletReq& request, Tablet& tablet, bool sorted) {
    if (!sorted && !checkSorted(tablet)) sortTablet(tablet);
    return fillInsertTabletReq(request, tablet);
}

void WritePath::insertTabletReusingBuffers(Tablet& tablet, bool sorted) {
    TSInsertTabletReq& request = tabletRequest_;
    // Large buffers are not kept past their call, whatever way it ends.
    struct Trim {
        TSInsertTabletReq& request;
        ~Trim() {
            if (request.values.capacity() + request.timestamps.capacity() > kRetainedTabletBytes) {
                request = TSInsertTabletReq();
            }
        }
    } trim{request};
    if (!buildInsertTabletReq(request, tablet, sorted)) return;
    insertTablet(std::move(request));
}

// ---- Tree model ----

void WritePath::insertTablet(TSInsertTabletReq&& request) {
    const std::string deviceId = request.prefixPath;
    // Sent in place, without a copy: the connection leaves the request whole for a resend.
    sendForDevice<TSInsertTabletReq>(
        deviceId, request,
        [&request](const ConnectionPtr& connection, const TSInsertTabletReq&,
                   const orvex::CallDeadline& deadline) {
            connection->insertTablet(std::move(request), deadline);
        });
}

void WritePath::insertTablets(TabletMap& tablets, bool sorted) {
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    const bool isAligned = tabletOf(*tablets.begin()).isAligned;
    if (redirection_) {
        insertTabletsWithLeaderCache(tablets, sorted, isAligned);
        return;
    }
    TSInsertTabletsReq request = oneTabletsRequest(listOf(tablets), isAligned, nullptr);
    if (!request.prefixPaths.empty()) sendTabletsWithoutRedirection(request, callDeadline());
}

TSInsertTabletsReq WritePath::oneTabletsRequest(const TabletList& tablets, bool isAligned,
                                                std::vector<Tablet*>* members) {
    TSInsertTabletsReq request;
    for (const auto& entry : tablets) {
        if (appendTablet(request, *entry.second, isAligned) && members != nullptr) {
            members->push_back(entry.second);
        }
    }
    request.__set_isAligned(isAligned);
    return request;
}

void WritePath::sendTabletsWithoutRedirection(TSInsertTabletsReq& request,
                                              const orvex::CallDeadline& deadline) {
    sendWithoutRedirection(
        [&request](const ConnectionPtr& connection, const orvex::CallDeadline& within) {
            sendTablets(connection, request, within);
        },
        deadline);
}

WritePath::TabletGroups WritePath::groupTablets(const TabletList& tablets, bool isAligned) {
    TabletGroups groups;
    for (const auto& entry : tablets) {
        TSInsertTabletsReq single;
        Tablet& tablet = *entry.second;
        if (!appendTablet(single, tablet, isAligned)) continue;
        const ConnectionPtr connection = router_.getSessionConnection(*entry.first);
        TSInsertTabletsReq& request = groups.requests[connection];
        request.prefixPaths.push_back(std::move(single.prefixPaths.front()));
        request.measurementsList.push_back(std::move(single.measurementsList.front()));
        request.valuesList.push_back(std::move(single.valuesList.front()));
        request.timestampsList.push_back(std::move(single.timestampsList.front()));
        request.typesList.push_back(std::move(single.typesList.front()));
        request.sizeList.push_back(single.sizeList.front());
        groups.members[connection].push_back(&tablet);
    }
    for (auto& group : groups.requests) group.second.__set_isAligned(isAligned);
    return groups;
}

void WritePath::insertTabletsWithLeaderCache(TabletMap& tablets, bool /*sorted*/, bool isAligned) {
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    GroupMap<TSInsertTabletsReq> groups = groupTablets(listOf(tablets), isAligned).requests;
    if (groups.empty()) return;
    if (groups.size() == 1) {
        insertOnce<TSInsertTabletsReq>(groups, sendTablets);
    } else {
        insertByGroup<TSInsertTabletsReq>(groups, sendTablets);
    }
}

std::vector<WritePath::TabletGroupOutcome> WritePath::insertTabletsReportingGroups(
    const std::vector<Tablet*>& given, const orvex::CallDeadline& call) {
    if (given.empty()) throw BatchExecutionException("No tablet is inserting!");
    TabletList tablets;
    tablets.reserve(given.size());
    for (Tablet* tablet : given) {
        if (tablet == nullptr) throw OrvexException("A tablet of the write is null");
        tablets.emplace_back(&tablet->deviceId, tablet);
    }
    const orvex::CallDeadline deadline = callDeadline().earlier(call);
    const bool isAligned = given.front()->isAligned;
    std::vector<TabletGroupOutcome> outcomes;
    if (!redirection_) {
        // One request on the default connection, as insertTablets sends it.
        TabletGroupOutcome outcome;
        TSInsertTabletsReq request = oneTabletsRequest(tablets, isAligned, &outcome.tablets);
        if (request.prefixPaths.empty()) return outcomes;
        try {
            sendTabletsWithoutRedirection(request, deadline);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        outcomes.push_back(std::move(outcome));
        return outcomes;
    }
    TabletGroups groups = groupTablets(tablets, isAligned);
    const std::vector<std::exception_ptr> failures =
        sendEachGroup<TSInsertTabletsReq>(groups.requests, sendTablets, deadline);
    // sendEachGroup reports in the map's order.
    size_t k = 0;
    outcomes.reserve(groups.requests.size());
    for (const auto& group : groups.requests) {
        outcomes.push_back({std::move(groups.members[group.first]), failures[k++]});
    }
    return outcomes;
}
