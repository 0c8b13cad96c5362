// The test inserts: requests in the shape of an insert sent to the server's test operations,
// which check them and store nothing. No routing, grouping or redirect handling: they go to
// the default connection, carry its session id and are repeated only when a status asks.

#include <exception>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionUtils.h"
#include "client_types.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "rpc/RpcUtils.h"
#include "rpc/ThriftFailure.h"
#include "session/PlainException.h"
#include "session/SessionImpl.h"
#include "session/WritePath.h"

void Session::testInsertRecord(const std::string& deviceId, int64_t time,
                               const std::vector<std::string>& measurements,
                               const std::vector<std::string>& values) {
    TSInsertStringRecordReq request;
    request.__set_prefixPath(deviceId);
    request.__set_timestamp(time);
    request.__set_measurements(measurements);
    request.__set_values(values);
    try {
        impl_->router().getDefaultSessionConnection()->testInsertStringRecord(request);
    } catch (const std::exception& e) {
        log_debug(extractExceptionMessage(e));
        orvex::rethrowAsLibraryException(std::current_exception());
    }
}

void Session::testInsertRecords(const std::vector<std::string>& deviceIds,
                                const std::vector<int64_t>& times,
                                const std::vector<std::vector<std::string>>& measurementsList,
                                const std::vector<std::vector<std::string>>& valuesList) {
    const size_t count = deviceIds.size();
    if (times.size() != count || measurementsList.size() != count || valuesList.size() != count) {
        throw orvex::PlainException(
            "deviceIds, times, measurementsList and valuesList's size should be equal");
    }
    TSInsertStringRecordsReq request;
    request.__set_prefixPaths(deviceIds);
    request.__set_timestamps(times);
    request.__set_measurementsList(measurementsList);
    request.__set_valuesList(valuesList);
    try {
        impl_->router().getDefaultSessionConnection()->testInsertStringRecords(request);
    } catch (const std::exception& e) {
        log_debug(extractExceptionMessage(e));
        orvex::rethrowAsLibraryException(std::current_exception());
    }
}

// Rows go as the caller added them: the server checks the request as it is, so nothing is
// sorted and no all-null column is dropped.
void Session::testInsertTablet(const Tablet& tablet) {
    const int32_t rows = WritePath::rowCount(tablet);  // before any row is read
    TSInsertTabletReq request;
    request.__set_prefixPath(tablet.deviceId);
    WritePath::schemaColumns(tablet, request.measurements, request.types);
    // Assigned, not set: the setters would copy the encoded bytes once more.
    request.timestamps = SessionUtils::getTime(tablet);
    request.values = SessionUtils::getValue(tablet);
    request.__set_size(rows);
    try {
        impl_->router().getDefaultSessionConnection()->testInsertTablet(request);
    } catch (const std::exception& e) {
        log_debug(extractExceptionMessage(e));
        orvex::rethrowAsLibraryException(std::current_exception());
    }
}
