/*
 * Turns tablets into insert requests and sends them through the session's connections. Each tablet
 * is sorted by time when needed, stripped of all-null field columns by filterNullColumns, and
 * encoded once by SessionUtils into a request's value and timestamp bytes. A single tree-model
 * tablet is sent by its device path. Several tablets go either in one request or, with redirection
 * on, in one request per cached leader connection. A table-model tablet is split row by row into
 * one tablet per leader connection, each sent with recovery that learns row leaders from
 * redirects.
 */
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "SessionUtils.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "rpc/WireConverters.h"
#include "session/PlainException.h"
#include "session/SessionImpl.h"

namespace {

using ConnectionPtr = Session::Impl::ConnectionPtr;
using TabletMap = std::unordered_map<std::string, Tablet*>;

// Fills the request from a tablet whose rows are in the order to send: the kept columns,
// encoded once, the bytes moved into the request. False when no column is left.
bool fillInsertTabletReq(TSInsertTabletReq& request, const Tablet& tablet) {
    // Columns are filtered before encoding, so the measurements, types and values all describe the
    // same kept columns.
    std::shared_ptr<const Tablet> kept = SessionUtils::filterNullColumns(tablet);
    if (!kept) return false;
    const Tablet& t = *kept;
    std::string values = SessionUtils::getValue(t);
    std::string timestamps = SessionUtils::getTime(t);
    request.prefixPath = t.deviceId;
    // Measurements and types are read from the filtered tablet `t`, not from the input.
    Session::Impl::schemaColumns(t, request.measurements, request.types);
    request.values = std::move(values);
    request.timestamps = std::move(timestamps);
    // rowCount throws when the tablet has more than INT32_MAX rows.
    request.size = Session::Impl::rowCount(t);
    request.__set_isAligned(t.isAligned);
    // Categories are sent only when the tablet has any. Each one is sent as the low 8 bits of its
    // value.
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

// Appends one tablet of a multi-tablet write; false when it has nothing to send.
bool appendTablet(TSInsertTabletsReq& request, Tablet& tablet, bool isAligned) {
    // Every tablet must match the alignment insertTablets took from the map's begin(). Because the
    // map is unordered, which tablet sets that alignment is not fixed.
    if (tablet.isAligned != isAligned) {
        throw BatchExecutionException("The tablets should be all aligned or non-aligned!");
    }
    // The caller's tablet is sorted in place when its rows are out of order.
    if (!Session::Impl::checkSorted(tablet)) Session::Impl::sortTablet(tablet);
    std::shared_ptr<const Tablet> kept = SessionUtils::filterNullColumns(tablet);
    // A tablet left with no column appends nothing, so the request's lists stay parallel.
    if (!kept) return false;
    const Tablet& t = *kept;
    std::vector<std::string> measurements;
    std::vector<int32_t> types;
    Session::Impl::schemaColumns(t, measurements, types);
    std::string values = SessionUtils::getValue(t);
    std::string timestamps = SessionUtils::getTime(t);
    request.prefixPaths.push_back(t.deviceId);
    request.measurementsList.push_back(std::move(measurements));
    request.valuesList.push_back(std::move(values));
    request.timestampsList.push_back(std::move(timestamps));
    request.typesList.push_back(std::move(types));
    // Each appended tablet adds one entry to each of the six lists, at the same position in all of
    // them.
    request.sizeList.push_back(Session::Impl::rowCount(t));
    return true;
}

Tablet& tabletOf(const TabletMap::value_type& entry) {
    // A null map value is refused, with its key in the message, before it is used.
    if (entry.second == nullptr) {
        throw OrvexException("The tablet of key " + entry.first + " is null");
    }
    return *entry.second;
}

void sendTablets(const ConnectionPtr& connection, const TSInsertTabletsReq& request) {
    connection->insertTablets(request);
}

// Copies cell (row, column) of `from` into cell (to, intoColumn) of `into`, null mark
// included.
void copyCell(const Tablet& from, size_t row, size_t column, Tablet& into, size_t intoColumn,
              size_t to) {
    const TSDataType::TSDataType type = from.schemas[column].second;
    // getValue gives a pointer to the typed cell, and the cast below must match the storage kind
    // of the column's type.
    const void* cell = from.getValue(column, row, type);
    switch (orvex::storageKindOf(type)) {
        case orvex::StorageKind::Boolean:
            into.addValue(intoColumn, to, *static_cast<const bool*>(cell));
            break;
        case orvex::StorageKind::Int32:
            into.addValue(intoColumn, to, *static_cast<const int32_t*>(cell));
            break;
        case orvex::StorageKind::Int64:
            into.addValue(intoColumn, to, *static_cast<const int64_t*>(cell));
            break;
        case orvex::StorageKind::Float:
            into.addValue(intoColumn, to, *static_cast<const float*>(cell));
            break;
        case orvex::StorageKind::Double:
            into.addValue(intoColumn, to, *static_cast<const double*>(cell));
            break;
        case orvex::StorageKind::ByteString:
            into.addValue(intoColumn, to, *static_cast<const std::string*>(cell));
            break;
        case orvex::StorageKind::Date:
            into.addValue(intoColumn, to, *static_cast<const OrvexDate*>(cell));
            break;
        case orvex::StorageKind::None:
            throw UnSupportedDataTypeException(std::string("Data type ") +
                                               std::to_string(static_cast<int>(type)) +
                                               " is not supported.");
    }
    // The null mark is mirrored both ways, so the target's mark always equals the source's,
    // whatever it held before.
    if (from.bitMaps[column].isMarked(row)) {
        into.bitMaps[intoColumn].mark(to);
    } else {
        into.bitMaps[intoColumn].unmark(to);
    }
}

}  // namespace

// ---- Building requests ----

int32_t Session::Impl::rowCount(const Tablet& tablet) {
    // Example: 3,000,000,000 rows exceed INT32_MAX (2,147,483,647) and throw, instead of wrapping
    // to a negative size.
    if (tablet.rowSize > static_cast<size_t>(INT32_MAX)) {
        throw OrvexException("Tablet of " + tablet.deviceId + " has " +
                             std::to_string(tablet.rowSize) + " rows, more than one request holds");
    }
    return static_cast<int32_t>(tablet.rowSize);
}

void Session::Impl::schemaColumns(const Tablet& tablet, std::vector<std::string>& measurements,
                                  std::vector<int32_t>& types) {
    // The vectors are cleared first, so vectors reused across calls hold only this tablet's
    // columns.
    measurements.clear();
    types.clear();
    measurements.reserve(tablet.schemas.size());
    types.reserve(tablet.schemas.size());
    for (const auto& schema : tablet.schemas) {
        measurements.push_back(schema.first);
        types.push_back(static_cast<int32_t>(schema.second));
    }
}

bool Session::Impl::buildInsertTabletReq(TSInsertTabletReq& request, Tablet& tablet, bool sorted) {
    // With sorted true the order is trusted without a check. Otherwise the caller's tablet may be
    // reordered in place.
    if (!sorted && !checkSorted(tablet)) sortTablet(tablet);
    return fillInsertTabletReq(request, tablet);
}

// ---- Tree model ----

void Session::Impl::insertTablet(TSInsertTabletReq&& request) {
    // The key is copied before sending because the callback moves the request away.
    const std::string deviceId = request.prefixPath;
    // Sent in place, without a copy: the connection leaves the request whole for a resend.
    sendForDevice<TSInsertTabletReq>(
        deviceId, request, [&request](const ConnectionPtr& connection, const TSInsertTabletReq&) {
            connection->insertTablet(std::move(request));
        });
}

void Session::Impl::insertTablets(TabletMap& tablets, bool sorted) {
    // An empty map is refused. Alignment comes from whichever tablet begin() gives, and
    // appendTablet requires every other tablet to match it.
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    const bool isAligned = tabletOf(*tablets.begin()).isAligned;
    if (settings.enableRedirection) {
        insertTabletsWithLeaderCache(tablets, sorted, isAligned);
        return;
    }
    TSInsertTabletsReq request;
    for (const auto& entry : tablets) appendTablet(request, tabletOf(entry), isAligned);
    // When every tablet is filtered out, nothing is sent.
    if (request.prefixPaths.empty()) return;
    request.__set_isAligned(isAligned);
    sendWithoutRedirection([&request](const ConnectionPtr& connection) {
        connection->insertTablets(std::move(request));
    });
}

void Session::Impl::insertTabletsWithLeaderCache(TabletMap& tablets, bool /*sorted*/,
                                                 bool isAligned) {
    if (tablets.empty()) throw BatchExecutionException("No tablet is inserting!");
    GroupMap<TSInsertTabletsReq> groups;
    for (const auto& entry : tablets) {
        TSInsertTabletsReq single;
        // Each tablet is encoded alone into `single`, and its entries are then moved into the
        // request for its device's connection. That connection is looked up by the map key, not by
        // the tablet's device path.
        if (!appendTablet(single, tabletOf(entry), isAligned)) continue;
        TSInsertTabletsReq& request = groups[getSessionConnection(entry.first)];
        request.prefixPaths.push_back(std::move(single.prefixPaths.front()));
        request.measurementsList.push_back(std::move(single.measurementsList.front()));
        request.valuesList.push_back(std::move(single.valuesList.front()));
        request.timestampsList.push_back(std::move(single.timestampsList.front()));
        request.typesList.push_back(std::move(single.typesList.front()));
        request.sizeList.push_back(single.sizeList.front());
    }
    // Alignment is set on the request of every group.
    for (auto& group : groups) group.second.__set_isAligned(isAligned);
    if (groups.empty()) return;
    // A single group is sent directly, while several go through insertByGroup.
    if (groups.size() == 1) {
        insertOnce<TSInsertTabletsReq>(groups, sendTablets);
    } else {
        insertByGroup<TSInsertTabletsReq>(groups, sendTablets);
    }
}

// ---- Table model ----

void Session::Impl::sendRelationalGroup(const ConnectionPtr& connection, const Tablet& tablet,
                                        bool sorted) {
    // The caller's rows are never reordered: an unsorted tablet is sorted in a copy.
    std::unique_ptr<Tablet> sortedCopy;
    const Tablet* source = &tablet;
    // When rows are out of order, only the copy is sorted. Both the request and the redirect
    // learning below then read from the copy.
    if (!sorted && !checkSorted(tablet)) {
        sortedCopy.reset(new Tablet(tablet));
        sortTablet(*sortedCopy);
        source = sortedCopy.get();
    }
    TSInsertTabletReq request;
    // Nothing is sent when no column survives filtering.
    if (!fillInsertTabletReq(request, *source)) return;
    request.__set_writeToTable(true);

    WritePlan plan;
    // Sent in place through the connection's write loop; the request stays whole.
    plan.send = [&request](const ConnectionPtr& target) {
        target->insertTablet(std::move(request));
    };
    // source points at the caller's tablet or at sortedCopy, both alive until this method returns.
    // learn therefore reads rows in the same order the request was built from.
    plan.learn = [this, source](const RedirectException& redirect) {
        learnRowLeaders(*source, redirect);
    };
    plan.fallback = WritePlan::Fallback::OtherNode;
    sendWithRecovery(connection, plan);
}

void Session::Impl::insertRelationalTabletOnce(const GroupMap<Tablet>& groups, bool sorted) {
    if (groups.empty()) return;
    // Only the first group is sent. The caller reaches this with exactly one group.
    sendRelationalGroup(groups.begin()->first, groups.begin()->second, sorted);
}

void Session::Impl::insertRelationalTabletByGroup(const GroupMap<Tablet>& groups, bool sorted) {
    std::vector<std::function<void()>> tasks;
    tasks.reserve(groups.size());
    for (const auto& group : groups) {
        tasks.push_back(
            [this, &group, sorted] { sendRelationalGroup(group.first, group.second, sorted); });
    }
    sendGroups(tasks, GroupFailures::FirstInOrder);
}

void Session::Impl::insertRelationalTablet(const Tablet& tablet, bool sorted) {
    // With no table leaders in the cache, the whole tablet goes unsplit to the default connection.
    if (!routes.hasTableLeaders()) {
        sendRelationalGroup(getDefaultSessionConnection(), tablet, sorted);
        return;
    }
    // With one device, the whole tablet goes to that device's cached leader, or to the default
    // connection when none is cached.
    if (SessionUtils::isTabletContainsSingleDevice(tablet)) {
        sendRelationalGroup(getSessionConnection(tablet.getDeviceID(0)), tablet, sorted);
        return;
    }

    // Checked before the split reads cells and bitmaps row by row.
    tablet.checkConsistency();
    GroupMap<Tablet> groups;
    // Rows keep their source order within each group, so a sorted input gives sorted groups.
    // Example: rows of devices A, B, A, with A cached on c1 and B on c2, give c1 source rows 0 and
    // 2 as its rows 0 and 1, and give c2 row 1 as its row 0.
    for (size_t row = 0; row < tablet.rowSize; ++row) {
        ConnectionPtr connection = getSessionConnection(tablet.getDeviceID(static_cast<int>(row)));
        auto group = groups.find(connection);
        if (group == groups.end()) {
            // A new group tablet has the source's schema and categories, with room for every
            // source row.
            group = groups
                        .emplace(connection, Tablet(tablet.deviceId, tablet.schemas,
                                                    tablet.columnTypes, tablet.rowSize, false))
                        .first;
        }
        Tablet& into = group->second;
        const size_t to = into.rowSize++;
        into.addTimestamp(to, tablet.timestamps[row]);
        for (size_t column = 0; column < tablet.schemas.size(); ++column) {
            const std::string& name = tablet.schemas[column].first;
            // Columns are matched by name through the group tablet's index, not by position.
            auto target = into.schemaNameIndex.find(name);
            if (target == into.schemaNameIndex.end()) {
                throw SchemaNotFoundException("Schema " + name + " not found.");
            }
            copyCell(tablet, row, column, into, target->second, to);
        }
    }
    // With one connection, the group is sent directly, without the task machinery.
    if (groups.size() == 1) {
        insertRelationalTabletOnce(groups, sorted);
    } else {
        insertRelationalTabletByGroup(groups, sorted);
    }
}

// ---- Session ----

void Session::insertTablet(Tablet& tablet, bool sorted) {
    TSInsertTabletReq request;
    // Nothing is sent when every column is filtered out. With sorted false, the caller's tablet
    // may be reordered first.
    if (!Impl::buildInsertTabletReq(request, tablet, sorted)) return;
    impl_->insertTablet(std::move(request));
}

void Session::insertTablet(Tablet& tablet) {
    try {
        // The plain forms log the message at debug level and rethrow it as PlainException, losing
        // the original type. The forms that take `sorted` pass exceptions through unchanged.
        insertTablet(tablet, false);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertAlignedTablet(Tablet& tablet) { insertAlignedTablet(tablet, false); }

void Session::insertAlignedTablet(Tablet& tablet, bool sorted) {
    try {
        // The aligned flag is set on the caller's tablet and stays set even if the insert fails.
        tablet.setAligned(true);
        insertTablet(tablet, sorted);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertTablets(TabletMap& tablets, bool sorted) {
    impl_->insertTablets(tablets, sorted);
}

void Session::insertTablets(TabletMap& tablets) {
    try {
        impl_->insertTablets(tablets, false);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertAlignedTablets(TabletMap& tablets, bool sorted) {
    try {
        // All tablets are marked aligned first, so appendTablet's alignment check passes for each.
        // A null entry throws here, before anything is sent.
        for (const auto& entry : tablets) tabletOf(entry).setAligned(true);
        impl_->insertTablets(tablets, sorted);
    } catch (const std::exception& e) {
        log_debug(e.what());
        throw orvex::PlainException(e.what());
    }
}

void Session::insertRelationalTablet(Tablet& tablet) {
    // There is no wrapper here, so exceptions keep their original types.
    impl_->insertRelationalTablet(tablet, false);
}

void Session::insertRelationalTablet(Tablet& tablet, bool sorted) {
    impl_->insertRelationalTablet(tablet, sorted);
}
