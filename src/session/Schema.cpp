// Session operations on databases, time series and data: each builds one request and runs it
// on the default connection, which sets the session id, repeats and checks the status. The
// session judges no argument; the server does.

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "client_types.h"
#include "connection/SessionConnection.h"
#include "model/Logging.h"
#include "session/SessionImpl.h"

namespace {

// Start of a deletion that names none: everything up to its end time.
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();

// Copies each enum code into an int32 list, the element type the request setters below are given;
// order and length are kept, e.g. two data types become two codes in the same order.
template <class Code>
std::vector<int32_t> codesOf(const std::vector<Code>& codes) {
    return std::vector<int32_t>(codes.begin(), codes.end());
}

}  // namespace

void Session::setStorageGroup(const std::string& storageGroupId) {
    // Goes to the default connection even with redirection on; no leader cache is consulted.
    impl_->router().getDefaultSessionConnection()->setStorageGroup(storageGroupId);
}

// Sends the same request as setStorageGroup(); the two names are aliases.
void Session::createDatabase(const std::string& database) { setStorageGroup(database); }

void Session::deleteStorageGroup(const std::string& storageGroup) {
    // The single-name forms wrap the name in a one-element list and send the batch request.
    deleteStorageGroups(std::vector<std::string>{storageGroup});
}

void Session::deleteDatabase(const std::string& database) { deleteStorageGroup(database); }

void Session::deleteStorageGroups(const std::vector<std::string>& storageGroups) {
    impl_->router().getDefaultSessionConnection()->deleteStorageGroups(storageGroups);
}

void Session::deleteDatabases(const std::vector<std::string>& databases) {
    deleteStorageGroups(databases);
}

// Any exception from the full overload is logged at debug level and rethrown as OrvexException
// carrying the extracted message, so callers of this overload see that type whatever was raised;
// the full overload does not wrap.
void Session::createTimeseries(const std::string& path, TSDataType::TSDataType dataType,
                               TSEncoding::TSEncoding encoding,
                               CompressionType::CompressionType compressor) {
    try {
        // Null maps and an empty alias leave those optional request fields unset.
        createTimeseries(path, dataType, encoding, compressor, nullptr, nullptr, nullptr, "");
    } catch (const std::exception& e) {
        const std::string message = extractExceptionMessage(e);
        log_debug(message);
        throw OrvexException(message);
    }
}

void Session::createTimeseries(const std::string& path, TSDataType::TSDataType dataType,
                               TSEncoding::TSEncoding encoding,
                               CompressionType::CompressionType compressor,
                               std::map<std::string, std::string>* props,
                               std::map<std::string, std::string>* tags,
                               std::map<std::string, std::string>* attributes,
                               const std::string& measurementAlias) {
    // Only the arguments given are marked set; an empty alias counts as absent, so an empty alias
    // is never sent.
    TSCreateTimeseriesReq request;
    request.__set_path(path);
    request.__set_dataType(dataType);
    request.__set_encoding(encoding);
    request.__set_compressor(compressor);
    if (props != nullptr) request.__set_props(*props);
    if (tags != nullptr) request.__set_tags(*tags);
    if (attributes != nullptr) request.__set_attributes(*attributes);
    if (!measurementAlias.empty()) request.__set_measurementAlias(measurementAlias);
    impl_->router().getDefaultSessionConnection()->createTimeseries(request);
}

void Session::createMultiTimeseries(
    const std::vector<std::string>& paths, const std::vector<TSDataType::TSDataType>& dataTypes,
    const std::vector<TSEncoding::TSEncoding>& encodings,
    const std::vector<CompressionType::CompressionType>& compressors,
    std::vector<std::map<std::string, std::string>>* propsList,
    std::vector<std::map<std::string, std::string>>* tagsList,
    std::vector<std::map<std::string, std::string>>* attributesList,
    std::vector<std::string>* measurementAliasList) {
    // Each optional list is sent only when its pointer is non-null; the enum lists go through
    // codesOf().
    TSCreateMultiTimeseriesReq request;
    request.__set_paths(paths);
    request.__set_dataTypes(codesOf(dataTypes));
    request.__set_encodings(codesOf(encodings));
    request.__set_compressors(codesOf(compressors));
    if (propsList != nullptr) request.__set_propsList(*propsList);
    if (tagsList != nullptr) request.__set_tagsList(*tagsList);
    if (attributesList != nullptr) request.__set_attributesList(*attributesList);
    if (measurementAliasList != nullptr) request.__set_measurementAliasList(*measurementAliasList);
    impl_->router().getDefaultSessionConnection()->createMultiTimeseries(request);
}

void Session::createAlignedTimeseries(
    const std::string& deviceId, const std::vector<std::string>& measurements,
    const std::vector<TSDataType::TSDataType>& dataTypes,
    const std::vector<TSEncoding::TSEncoding>& encodings,
    const std::vector<CompressionType::CompressionType>& compressors) {
    TSCreateAlignedTimeseriesReq request;
    // The device id travels as the request's prefix path.
    request.__set_prefixPath(deviceId);
    request.__set_measurements(measurements);
    request.__set_dataTypes(codesOf(dataTypes));
    request.__set_encodings(codesOf(encodings));
    request.__set_compressors(codesOf(compressors));
    impl_->router().getDefaultSessionConnection()->createAlignedTimeseries(request);
}

void Session::deleteTimeseries(const std::string& path) {
    deleteTimeseries(std::vector<std::string>{path});
}

void Session::deleteTimeseries(const std::vector<std::string>& paths) {
    // All paths go in one request; an empty list is sent as it is.
    impl_->router().getDefaultSessionConnection()->deleteTimeseries(paths);
}

void Session::deleteData(const std::string& path, int64_t endTime) {
    // Without a start time the range begins at kEarliest; e.g. deleteData(p, 100) sends startTime
    // INT64_MIN and endTime 100.
    deleteData(std::vector<std::string>{path}, kEarliest, endTime);
}

void Session::deleteData(const std::vector<std::string>& paths, int64_t endTime) {
    deleteData(paths, kEarliest, endTime);
}

// Start and end are sent unchanged, even with start after end.
void Session::deleteData(const std::vector<std::string>& paths, int64_t startTime,
                         int64_t endTime) {
    TSDeleteDataReq request;
    request.__set_paths(paths);
    request.__set_startTime(startTime);
    request.__set_endTime(endTime);
    impl_->router().getDefaultSessionConnection()->deleteData(request);
}
