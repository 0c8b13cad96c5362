// Tree-model tablet inserts: requests built from tablets, and their sending by device.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "SessionUtils.h"
#include "connection/SessionConnection.h"
#include "model/TimeEncoding.h"
#include "session/WritePath.h"

namespace {

using ConnectionPtr = WritePath::ConnectionPtr;
using TabletMap = std::unordered_map<std::string, Tablet*>;

// Sent in place: the connection leaves the request whole, for a resend and for the leaders
// learnt from its reply.
void sendTablets(const ConnectionPtr& connection, TSInsertTabletsReq& request,
                 const orvex::CallDeadline& deadline) {
    // insertEncodedReportingGroups and its GiveBack take every entry back out of this request
    // after the send, so they rely on the request still holding its strings and lists when this
    // returns.
    connection->insertTablets(std::move(request), deadline);
}

// keptInOrder's way of ordering the caller's own tablet: sorted in place.
std::function<const Tablet&()> sortingInPlace(Tablet& tablet) {
    // The lambda holds a reference to the caller's tablet, so it must not outlive it; calling it
    // sorts that tablet in place, even when only a filtered copy of it is then sent.
    return [&tablet]() -> const Tablet& {
        WritePath::sortTablet(tablet);
        return tablet;
    };
}

}  // namespace

// ---- Building requests ----

std::shared_ptr<const Tablet> WritePath::keptInOrder(const Tablet& tablet, bool sorted,
                                                     std::string& times,
                                                     const std::function<const Tablet&()>& inOrder,
                                                     const Tablet** used) {
    // Points at the caller's tablet unless the ordering function hands back another tablet (see
    // below), so the caller learns which tablet the encoded times came from.
    if (used != nullptr) *used = &tablet;
    // A null result means the tablet has nothing to send; every caller here then skips it.
    std::shared_ptr<const Tablet> kept = SessionUtils::filterNullColumns(tablet);
    if (!kept) {
        // Even with nothing to send, an unsorted tablet is still put in time order, so the
        // caller's tablet ends sorted either way; the check is skipped when the caller vouches for
        // the order.
        if (!sorted && !checkSorted(tablet)) inOrder();
        return kept;
    }
    if (sorted) {
        // The caller's sorted flag is trusted: the times are encoded without testing their order.
        SessionUtils::getTimeInto(*kept, times);
        return kept;
    }
    // Encodes the times while testing their order; a true result keeps that encoding as is,
    // otherwise the tablet is ordered and `times` is written again below.
    if (orvex::getTimeIntoTestingOrder(*kept, times)) return kept;
    const Tablet& ordered = inOrder();
    if (used != nullptr) *used = &ordered;
    // Sorting moves rows, not columns: the same columns are left.
    kept = SessionUtils::filterNullColumns(ordered);
    // Overwrites the encoding left by the failed in-order attempt.
    SessionUtils::getTimeInto(*kept, times);
    return kept;
}

void WritePath::fillInsertTabletReq(TSInsertTabletReq& request, const Tablet& t,
                                    std::string&& times) {
    // Every field starts anew but the value encoding, which is written over the bytes the
    // string already holds (SessionUtils::getValueInto): each cell is stored once, straight
    // into the buffer that is sent.
    std::string values = std::move(request.values);
    // Clears every field, including the isset flags, so nothing from the previous tablet survives;
    // only the values buffer, held aside above, keeps its capacity.
    request = TSInsertTabletReq();
    SessionUtils::getValueInto(t, values);
    request.prefixPath = t.deviceId;
    WritePath::schemaColumns(t, request.measurements, request.types);
    request.values = std::move(values);
    request.timestamps = std::move(times);
    // rowCount raises above INT32_MAX rows, the largest count the request's size field holds.
    request.size = WritePath::rowCount(t);
    request.__set_isAligned(t.isAligned);
    if (!t.columnTypes.empty()) {
        request.columnCategories.clear();
        request.columnCategories.reserve(t.columnTypes.size());
        for (ColumnCategory category : t.columnTypes) {
            // Only the low byte of each category is kept, and the cast to int8_t reads bytes above
            // 127 as negative.
            request.columnCategories.push_back(static_cast<int8_t>(category & 0xFF));
        }
        // The list is filled in place rather than through a setter, so its isset flag is raised by
        // hand; without it Thrift leaves the optional list out of the request.
        request.__isset.columnCategories = true;
    }
}

Tablet& WritePath::tabletOf(const TabletMap::value_type& entry) {
    if (entry.second == nullptr) {
        // A null tablet raises before anything is encoded or sent, naming its key.
        throw OrvexException("The tablet of key " + entry.first + " is null");
    }
    return *entry.second;
}

WritePath::TabletList WritePath::listOf(TabletMap& tablets) {
    TabletList list;
    list.reserve(tablets.size());
    // The list holds pointers to the map's keys and tablets, valid only while the map is not
    // changed.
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
    // Cleared first: oneTabletsRequest reuses one EncodedTablet whose vectors have been moved
    // from, and moved-from vectors are in an unspecified state.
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
    // The times are encoded over the request's own buffer, which goes back to the request
    // when nothing is sent (keptInOrder then writes nothing into it).
    std::string times = std::move(request.timestamps);
    std::shared_ptr<const Tablet> kept;
    try {
        // A tablet out of time order is sorted in place, so the caller's own tablet is reordered.
        kept = keptInOrder(tablet, sorted, times, sortingInPlace(tablet));
    } catch (...) {
        request.timestamps = std::move(times);
        throw;
    }
    if (!kept) {
        request.timestamps = std::move(times);
        return false;
    }
    fillInsertTabletReq(request, *kept, std::move(times));
    return true;
}

void WritePath::insertTabletReusingBuffers(Tablet& tablet, bool sorted) {
    // A member reused across calls so that its string buffers keep their capacity between writes.
    TSInsertTabletReq& request = tabletRequest_;
    // Large buffers are not kept past their call, whatever way it ends.
    struct Trim {
        TSInsertTabletReq& request;
        ~Trim() {
            // Runs after the send as well as after a throw or an early return; buffers whose
            // combined capacity exceeds kRetainedTabletBytes are freed by the reset.
            if (request.values.capacity() + request.timestamps.capacity() > kRetainedTabletBytes) {
                request = TSInsertTabletReq();
            }
        }
    } trim{request};
    // Nothing to send: no call is made, and Trim still runs.
    if (!buildInsertTabletReq(request, tablet, sorted)) return;
    insertTablet(std::move(request));
}

// ---- Tree model ----

void WritePath::insertTablet(TSInsertTabletReq&& request) {
    // A copy rather than a reference into the request, since the lambda passes the request on as
    // an rvalue.
    const std::string deviceId = request.prefixPath;
    // Sent in place, without a copy: the connection leaves the request whole for a resend.
    sendForDevice<TSInsertTabletReq>(
        deviceId, request,
        [&request](const ConnectionPtr& connection, const TSInsertTabletReq&,
                   const orvex::CallDeadline& deadline) {
            // The lambda ignores its request parameter and sends the captured request.
            connection->insertTablet(std::move(request), deadline);
        });
}

void WritePath::insertTablets(TabletMap& tablets, bool sorted) {
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    // Alignment is taken from the first tablet in the map's iteration order; encodeTablet raises
    // for any tablet that differs from it.
    const bool isAligned = tabletOf(*tablets.begin()).isAligned;
    if (redirection_) {
        insertTabletsWithLeaderCache(tablets, sorted, isAligned);
        return;
    }
    TSInsertTabletsReq request = oneTabletsRequest(listOf(tablets), isAligned);
    // When every tablet has nothing to send, no call is made at all.
    if (!request.prefixPaths.empty()) sendTabletsWithoutRedirection(request, callDeadline());
}

bool WritePath::encodeTablet(Tablet& tablet, bool isAligned, orvex::EncodedTablet& out) {
    // When this raises partway through a list, the tablets encoded before it have already been
    // sorted in place.
    if (tablet.isAligned != isAligned) {
        throw BatchExecutionException("The tablets should be all aligned or non-aligned!");
    }
    // Sorted when its times decrease, whatever the write's sorted flag says.
    std::shared_ptr<const Tablet> kept =
        keptInOrder(tablet, false, out.timestamps, sortingInPlace(tablet));
    if (!kept) return false;
    const Tablet& t = *kept;
    out.device = t.deviceId;
    schemaColumns(t, out.measurements, out.types);
    SessionUtils::getValueInto(t, out.values);
    out.rows = rowCount(t);
    return true;
}

void WritePath::appendEntry(TSInsertTabletsReq& request, orvex::EncodedTablet&& tablet) {
    // The six lists grow in step, so index k names the same tablet in each; takeEntry reads them
    // back by that index.
    request.prefixPaths.push_back(std::move(tablet.device));
    request.measurementsList.push_back(std::move(tablet.measurements));
    request.typesList.push_back(std::move(tablet.types));
    request.valuesList.push_back(std::move(tablet.values));
    request.timestampsList.push_back(std::move(tablet.timestamps));
    request.sizeList.push_back(tablet.rows);
}

void WritePath::reserveEntries(TSInsertTabletsReq& request, size_t entries) {
    request.prefixPaths.reserve(entries);
    request.measurementsList.reserve(entries);
    request.typesList.reserve(entries);
    request.valuesList.reserve(entries);
    request.timestampsList.reserve(entries);
    request.sizeList.reserve(entries);
}

// The request's lists keep their length; only their moved-from contents are left behind.
void WritePath::takeEntry(TSInsertTabletsReq& request, size_t k, orvex::EncodedTablet& tablet) {
    tablet.device = std::move(request.prefixPaths[k]);
    tablet.measurements = std::move(request.measurementsList[k]);
    tablet.types = std::move(request.typesList[k]);
    tablet.values = std::move(request.valuesList[k]);
    tablet.timestamps = std::move(request.timestampsList[k]);
    tablet.rows = request.sizeList[k];
}

TSInsertTabletsReq WritePath::oneTabletsRequest(const TabletList& tablets, bool isAligned) {
    TSInsertTabletsReq request;
    orvex::EncodedTablet encoded;
    for (const auto& entry : tablets) {
        // A tablet with nothing to send adds no entry, so entry positions need not match the input
        // list.
        if (encodeTablet(*entry.second, isAligned, encoded)) {
            appendEntry(request, std::move(encoded));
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

WritePath::EntryGroups WritePath::groupEntries(std::vector<orvex::EncodedTablet>& tablets,
                                               const std::vector<const std::string*>& keys,
                                               bool isAligned) {
    // Each tablet's node first, so that every list of a request is reserved once at its size:
    // lists grown by doubling would hold up to three times their entries as they grow.
    std::vector<ConnectionPtr> routes;
    routes.reserve(tablets.size());
    for (size_t k = 0; k < tablets.size(); ++k) {
        // With keys given, tablet k is routed by keys[k], so keys must then be as long as tablets;
        // with none, it is routed by its device. Every route is found before any tablet is moved,
        // so a routing failure leaves the tablets untouched.
        routes.push_back(router_.getSessionConnection(keys.empty() ? tablets[k].device : *keys[k]));
    }
    EntryGroups groups;
    std::unordered_map<ConnectionPtr, size_t> sizes;
    // Counts entries per connection, e.g. routes A, B, A give A:2 and B:1, which become the
    // reserved sizes below.
    for (const ConnectionPtr& connection : routes) ++sizes[connection];
    for (const auto& size : sizes) {
        reserveEntries(groups.requests[size.first], size.second);
        groups.members[size.first].reserve(size.second);
    }
    for (size_t k = 0; k < tablets.size(); ++k) {
        appendEntry(groups.requests[routes[k]], std::move(tablets[k]));
        // members[c][i] = k records that entry i of connection c's request is tablet k; GiveBack
        // relies on this to return each tablet.
        groups.members[routes[k]].push_back(k);
    }
    for (auto& group : groups.requests) group.second.__set_isAligned(isAligned);
    return groups;
}

// The sorted flag is unused: encodeTablet always tests each tablet's order.
void WritePath::insertTabletsWithLeaderCache(TabletMap& tablets, bool /*sorted*/, bool isAligned) {
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    std::vector<orvex::EncodedTablet> encoded;
    std::vector<const std::string*> keys;  // each tablet is routed by the caller's key for it
    encoded.reserve(tablets.size());
    keys.reserve(tablets.size());
    for (const auto& entry : listOf(tablets)) {
        encoded.emplace_back();
        if (!encodeTablet(*entry.second, isAligned, encoded.back())) {
            // Dropping the slot keeps encoded and keys aligned index for index, as groupEntries
            // requires.
            encoded.pop_back();
            continue;
        }
        keys.push_back(entry.first);
    }
    // Only the requests are kept; the member lists are not needed here.
    GroupMap<TSInsertTabletsReq> groups = groupEntries(encoded, keys, isAligned).requests;
    if (groups.empty()) return;
    // A single group goes through insertOnce and several through insertByGroup.
    if (groups.size() == 1) {
        insertOnce<TSInsertTabletsReq>(groups, sendTablets);
    } else {
        insertByGroup<TSInsertTabletsReq>(groups, sendTablets);
    }
}

std::vector<WritePath::EncodedGroupOutcome> WritePath::insertEncodedReportingGroups(
    std::vector<orvex::EncodedTablet>& tablets, const orvex::CallDeadline& call) {
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    // The earlier of the session's own call deadline and the caller's.
    const orvex::CallDeadline deadline = callDeadline().earlier(call);
    std::vector<EncodedGroupOutcome> outcomes;
    if (!redirection_) {
        // One request on the default connection, as insertTablets sends it.
        EncodedGroupOutcome outcome;
        TSInsertTabletsReq request;
        reserveEntries(request, tablets.size());
        outcome.tablets.reserve(tablets.size());
        for (size_t k = 0; k < tablets.size(); ++k) {
            appendEntry(request, std::move(tablets[k]));
            outcome.tablets.push_back(k);
        }
        // Always unaligned, as insertEncoded's contract requires of its tablets.
        request.__set_isAligned(false);
        try {
            sendTabletsWithoutRedirection(request, deadline);
        } catch (...) {
            // The failure is recorded rather than raised, so the entries are still taken back
            // below.
            outcome.failure = std::current_exception();
        }
        // Entry k is tablet k here, since every tablet was appended in order with none skipped.
        for (size_t k = 0; k < tablets.size(); ++k) takeEntry(request, k, tablets[k]);
        outcomes.push_back(std::move(outcome));
        return outcomes;
    }
    // No keys, so each tablet is routed by its device.
    EntryGroups groups = groupEntries(tablets, {}, false);
    // Whatever way the sends end, every tablet goes back to its place.
    struct GiveBack {
        EntryGroups& groups;
        std::vector<orvex::EncodedTablet>& tablets;
        ~GiveBack() {
            for (auto& group : groups.requests) {
                // Present for every group: groupEntries fills members and requests for the same
                // connections.
                const std::vector<size_t>& members = groups.members[group.first];
                for (size_t i = 0; i < members.size(); ++i) {
                    takeEntry(group.second, i, tablets[members[i]]);
                }
            }
        }
    } giveBack{groups, tablets};
    const std::vector<std::exception_ptr> failures =
        sendEachGroup<TSInsertTabletsReq>(groups.requests, sendTablets, deadline);
    // sendEachGroup reports in the map's order.
    size_t k = 0;
    outcomes.reserve(groups.requests.size());
    for (const auto& group : groups.requests) {
        // Relies on the map's order not changing between the send and this loop.
        outcomes.push_back({groups.members[group.first], failures[k++]});
    }
    return outcomes;
}
