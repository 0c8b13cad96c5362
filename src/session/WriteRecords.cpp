// Record inserts of the write path: records encoded into requests, a multi-device write
// grouped by the connection of each device's leader, all sent over the write-recovery step.

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "SortList.h"
#include "connection/SessionConnection.h"
#include "session/PlainException.h"
#include "session/WritePath.h"

namespace {

using ConnectionPtr = WritePath::ConnectionPtr;
using Types = std::vector<TSDataType::TSDataType>;

// Every per-record list must match deviceIds in length, or a PlainException is thrown before
// anything is built.
void checkRecordsSizes(size_t devices, size_t times, size_t measurements, size_t values) {
    if (devices != times || devices != measurements || devices != values) {
        throw orvex::PlainException(
            "deviceIds, times, measurementsList and valuesList's size should be equal");
    }
}

// One type list per value list. This is checked separately because the string-valued overload has
// no type lists.
void checkTypeLists(size_t types, size_t values) {
    if (types != values) {
        throw OrvexException("typesList and valuesList's size should be equal, got " +
                             std::to_string(types) + " and " + std::to_string(values));
    }
}

// These wrappers give each connection call the (connection, request, deadline) shape that the
// grouping and recovery helpers call back with.
void sendStringRecord(const ConnectionPtr& connection, const TSInsertStringRecordReq& request,
                      const orvex::CallDeadline& deadline) {
    connection->insertStringRecord(request, deadline);
}
void sendRecord(const ConnectionPtr& connection, const TSInsertRecordReq& request,
                const orvex::CallDeadline& deadline) {
    connection->insertRecord(request, deadline);
}
void sendRecordsOfOneDevice(const ConnectionPtr& connection,
                            const TSInsertRecordsOfOneDeviceReq& request,
                            const orvex::CallDeadline& deadline) {
    connection->insertRecordsOfOneDevice(request, deadline);
}
void sendRecords(const ConnectionPtr& connection, const TSInsertRecordsReq& request,
                 const orvex::CallDeadline& deadline) {
    connection->insertRecords(request, deadline);
}
void sendStringRecords(const ConnectionPtr& connection, const TSInsertStringRecordsReq& request,
                       const orvex::CallDeadline& deadline) {
    connection->insertStringRecords(request, deadline);
}

}  // namespace

// Values travel as strings with no type bytes, so no null or count check runs here.
void WritePath::insertRecord(const std::string& deviceId, int64_t time,
                             const std::vector<std::string>& measurements,
                             const std::vector<std::string>& values, bool isAligned) {
    TSInsertStringRecordReq request;
    request.prefixPath = deviceId;
    request.timestamp = time;
    request.measurements = measurements;
    request.values = values;
    request.__set_isAligned(isAligned);
    // The send goes through sendForDevice with the device id, so it is sent on that device's
    // connection.
    sendForDevice<TSInsertStringRecordReq>(deviceId, request, sendStringRecord);
}

void WritePath::insertRecord(const std::string& deviceId, int64_t time,
                             const std::vector<std::string>& measurements, const Types& types,
                             const std::vector<char*>& values, bool isAligned) {
    TSInsertRecordReq request;
    request.prefixPath = deviceId;
    request.timestamp = time;
    request.measurements = measurements;
    // Throws on a type/value count mismatch or a null typed value before the request is sent.
    putValuesIntoBuffer(deviceId, measurements, types, values, request.values);
    request.__set_isAligned(isAligned);
    sendForDevice<TSInsertRecordReq>(deviceId, request, sendRecord);
}

void WritePath::insertRecords(const std::vector<std::string>& deviceIds,
                              const std::vector<int64_t>& times,
                              const std::vector<std::vector<std::string>>& measurementsList,
                              const std::vector<std::vector<std::string>>& valuesList,
                              bool isAligned) {
    checkRecordsSizes(deviceIds.size(), times.size(), measurementsList.size(), valuesList.size());
    // Without redirection, every record goes in one request to the default connection.
    if (!redirection_) {
        TSInsertStringRecordsReq request;
        request.prefixPaths = deviceIds;
        request.timestamps = times;
        request.measurementsList = measurementsList;
        request.valuesList = valuesList;
        request.__set_isAligned(isAligned);
        sendWithoutRedirection(
            [&request](const ConnectionPtr& connection, const orvex::CallDeadline& deadline) {
                sendStringRecords(connection, request, deadline);
            });
        return;
    }
    GroupMap<TSInsertStringRecordsReq> groups;
    for (size_t i = 0; i < deviceIds.size(); ++i) {
        // Records are grouped by the connection of each device's leader. Devices sharing a
        // connection share one request, in input order.
        TSInsertStringRecordsReq& request = groups[router_.getSessionConnection(deviceIds[i])];
        // Set on every record of the group, though all records carry the same value.
        request.__set_isAligned(isAligned);
        request.prefixPaths.push_back(deviceIds[i]);
        request.timestamps.push_back(times[i]);
        request.measurementsList.push_back(measurementsList[i]);
        request.valuesList.push_back(valuesList[i]);
    }
    // A single group is sent through insertOnce, and several groups through insertByGroup.
    if (groups.size() == 1) {
        insertOnce<TSInsertStringRecordsReq>(groups, sendStringRecords);
    } else {
        insertByGroup<TSInsertStringRecordsReq>(groups, sendStringRecords);
    }
}

void WritePath::insertRecords(const std::vector<std::string>& deviceIds,
                              const std::vector<int64_t>& times,
                              const std::vector<std::vector<std::string>>& measurementsList,
                              const std::vector<Types>& typesList,
                              const std::vector<std::vector<char*>>& valuesList, bool isAligned) {
    checkRecordsSizes(deviceIds.size(), times.size(), measurementsList.size(), valuesList.size());
    // Checked after the four sizes above, so a size mismatch among those is reported first.
    checkTypeLists(typesList.size(), valuesList.size());
    if (!redirection_) {
        TSInsertRecordsReq request;
        request.prefixPaths = deviceIds;
        request.timestamps = times;
        request.measurementsList = measurementsList;
        request.valuesList.resize(valuesList.size());
        for (size_t i = 0; i < valuesList.size(); ++i) {
            // An encoding failure on any record throws here, before the one request is sent.
            putValuesIntoBuffer(deviceIds[i], measurementsList[i], typesList[i], valuesList[i],
                                request.valuesList[i]);
        }
        request.__set_isAligned(isAligned);
        sendWithoutRedirection(
            [&request](const ConnectionPtr& connection, const orvex::CallDeadline& deadline) {
                sendRecords(connection, request, deadline);
            });
        return;
    }
    // Every record is encoded before the first group is sent.
    GroupMap<TSInsertRecordsReq> groups;
    for (size_t i = 0; i < deviceIds.size(); ++i) {
        TSInsertRecordsReq& request = groups[router_.getSessionConnection(deviceIds[i])];
        request.__set_isAligned(isAligned);
        request.prefixPaths.push_back(deviceIds[i]);
        request.timestamps.push_back(times[i]);
        request.measurementsList.push_back(measurementsList[i]);
        // An empty buffer is added first, then the record is encoded into that last slot so it
        // stays aligned with its prefix path.
        request.valuesList.emplace_back();
        putValuesIntoBuffer(deviceIds[i], measurementsList[i], typesList[i], valuesList[i],
                            request.valuesList.back());
    }
    if (groups.size() == 1) {
        insertOnce<TSInsertRecordsReq>(groups, sendRecords);
    } else {
        insertByGroup<TSInsertRecordsReq>(groups, sendRecords);
    }
}

// The lists are taken by non-const reference because an unsorted batch is reordered in the
// caller's own vectors.
void WritePath::insertRecordsOfOneDevice(const std::string& deviceId, std::vector<int64_t>& times,
                                         std::vector<std::vector<std::string>>& measurementsList,
                                         std::vector<Types>& typesList,
                                         std::vector<std::vector<char*>>& valuesList, bool sorted,
                                         bool isAligned) {
    // The count of times sets n, and every other list must hold exactly n entries.
    const size_t n = times.size();
    if (measurementsList.size() != n || typesList.size() != n || valuesList.size() != n) {
        throw OrvexException(
            "times, measurementsList, typesList and valuesList's size should be equal");
    }
    // Every record is checked before the caller's lists are reordered.
    for (size_t i = 0; i < n; ++i) {
        // Validating first means a bad record throws while the caller's lists are still in their
        // given order.
        checkRecordValues(deviceId, measurementsList[i], typesList[i], valuesList[i]);
    }

    // A sorted flag of true skips even the order check, so the caller vouches for the order.
    if (!sorted && !checkSorted(times)) {
        // index starts as 0..n-1. sortIndexByTimestamp orders it by times, and every list is then
        // permuted by the same index to keep rows aligned. For example, if index becomes {1,2,0},
        // each list's new entry 0 is its old entry 1.
        std::vector<int32_t> index(n);
        std::iota(index.begin(), index.end(), 0);
        // The row count is narrowed to int32_t for the sort.
        sortIndexByTimestamp(index.data(), times, static_cast<int32_t>(n));
        times = sortList(times, index.data(), n);
        measurementsList = sortList(measurementsList, index.data(), n);
        typesList = sortList(typesList, index.data(), n);
        valuesList = sortList(valuesList, index.data(), n);
    }

    TSInsertRecordsOfOneDeviceReq request;
    request.prefixPath = deviceId;
    request.timestamps = times;
    request.measurementsList = measurementsList;
    // One byte buffer per row, filled in the order the rows now have.
    request.valuesList.resize(n);
    for (size_t i = 0; i < n; ++i) {
        putValuesIntoBuffer(deviceId, measurementsList[i], typesList[i], valuesList[i],
                            request.valuesList[i]);
    }
    request.__set_isAligned(isAligned);
    // The whole batch belongs to one device, so it is sent on that device's connection.
    sendForDevice<TSInsertRecordsOfOneDeviceReq>(deviceId, request, sendRecordsOfOneDevice);
}
