// Tree-model session handles: creation, opening and closing, settings, schema, deletion and
// non-query statements.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"
#include "capi/Conversions.h"
#include "capi/Frame.h"
#include "capi/Handles.h"
#include "capi/SessionGuard.h"
#include "orvex_c.h"

using namespace orvex::capi;

namespace {

// newSession clears the last error and builds the handle, with make() supplying the Session. If
// make throws, unique_ptr frees the half-built handle, and guardedHandle returns NULL with the
// last error set. On success, release hands ownership to the caller, who frees it with
// ts_session_destroy. The session is not opened here.
template <class Make>
CSession_* newSession(Make&& make) noexcept {
    clearLastError();
    return guardedHandle([&]() -> CSession_* {
        auto handle = std::make_unique<CSession_>();
        handle->session = make();
        return handle.release();
    });
}

using Types = std::vector<TSDataType::TSDataType>;
using Encodings = std::vector<TSEncoding::TSEncoding>;
using Compressors = std::vector<CompressionType::CompressionType>;

}  // namespace

CSession_* ts_session_new(const char* host, int rpcPort, const char* username,
                          const char* password) {
    // Each string argument is converted with toText, which is given its parameter name.
    return newSession([&] {
        return std::make_shared<Session>(toText(host, "host"), rpcPort,
                                         toText(username, "username"),
                                         toText(password, "password"));
    });
}

CSession_* ts_session_new_with_zone(const char* host, int rpcPort, const char* username,
                                    const char* password, const char* zoneId, int fetchSize) {
    return newSession([&] {
        return std::make_shared<Session>(toText(host, "host"), rpcPort,
                                         toText(username, "username"), toText(password, "password"),
                                         toText(zoneId, "zoneId"), fetchSize);
    });
}

// urlCount tells toStringVector how many entries to read from nodeUrls.
CSession_* ts_session_new_multi_node(const char** nodeUrls, int urlCount, const char* username,
                                     const char* password) {
    return newSession([&] {
        return std::make_shared<Session>(toStringVector(nodeUrls, urlCount, "nodeUrls"),
                                         toText(username, "username"),
                                         toText(password, "password"));
    });
}

// Deleting NULL does nothing, so a NULL handle is accepted. A CBatchWriter_ holds its own share of
// the Session, so a writer can keep the session alive past this call.
void ts_session_destroy(CSession_* session) {
    // ~Session closes the session and never raises.
    delete session;
}

int64_t ts_session_open(CSession_* session) {
    // onSession clears the last error and returns kNullHandle for a NULL handle. Otherwise it runs
    // the body inside guarded, so any exception becomes a status and a last error.
    return onSession(session, [&](Session& s) {
        s.open();
        return kOk;
    });
}

int64_t ts_session_open_with_compression(CSession_* session, bool enableRPCCompression) {
    return onSession(session, [&](Session& s) {
        s.open(enableRPCCompression);
        return kOk;
    });
}

int64_t ts_session_close(CSession_* session) {
    return onSession(session, [&](Session& s) {
        s.close();
        return kOk;
    });
}

int64_t ts_session_set_ssl_config(CSession_* session, const char* trustCertFilePath,
                                  const char* clientCertificateFilePath,
                                  const char* clientPrivateKeyFilePath) {
    return onSession(session, [&](Session& s) {
        SslConfig config;
        // makeSslConfig reports its own status. Any status other than kOk is returned unchanged,
        // and the config is then never applied to the session.
        const int64_t checked = makeSslConfig(config, trustCertFilePath, clientCertificateFilePath,
                                              clientPrivateKeyFilePath);
        if (checked != kOk) return checked;
        s.setSslConfig(config);
        return kOk;
    });
}

int64_t ts_session_set_timezone(CSession_* session, const char* zoneId) {
    return onSession(session, [&](Session& s) {
        s.setTimeZone(toText(zoneId, "zoneId"));
        return kOk;
    });
}

int64_t ts_session_set_request_timeout(CSession_* session, int timeoutMs) {
    return onSession(session, [&](Session& s) {
        // timeoutMs is passed on without any range check here.
        s.setRequestTimeoutMs(timeoutMs);
        return kOk;
    });
}

int64_t ts_session_set_operation_timeout(CSession_* session, int64_t timeoutMs) {
    return onSession(session, [&](Session& s) {
        // This timeout is int64_t, unlike the int request timeout above. It is also passed on
        // unchecked.
        s.setOperationTimeoutMs(timeoutMs);
        return kOk;
    });
}

int64_t ts_session_get_timezone(CSession_* session, char* buffer, int bufferLength) {
    return onSession(session, [&](Session& s) {
        // The buffer is checked before the zone is fetched, so a bad buffer costs no call to the
        // session.
        if (buffer == nullptr || bufferLength < 1) return fail(kInvalidArgument, "invalid buffer");
        const std::string zone = s.getTimeZone();
        const size_t room = static_cast<size_t>(bufferLength);
        // The text plus its terminating NUL must fit. For example, "UTC" (size 3) with
        // bufferLength 3 fails because 3 >= 3, while bufferLength 4 succeeds. On failure the
        // buffer is left unwritten.
        if (zone.size() >= room) return fail(kInvalidArgument, "buffer too small");
        // Zeroing the whole buffer before copying leaves every byte after the text NUL, the
        // terminator included.
        std::memset(buffer, 0, room);
        std::memcpy(buffer, zone.data(), zone.size());
        return kOk;
    });
}

int64_t ts_session_create_database(CSession_* session, const char* database) {
    return onSession(session, [&](Session& s) {
        s.createDatabase(toText(database, "database"));
        return kOk;
    });
}

int64_t ts_session_delete_database(CSession_* session, const char* database) {
    return onSession(session, [&](Session& s) {
        s.deleteDatabase(toText(database, "database"));
        return kOk;
    });
}

int64_t ts_session_delete_databases(CSession_* session, const char** databases, int count) {
    return onSession(session, [&](Session& s) {
        s.deleteDatabases(toStringVector(databases, count, "databases"));
        return kOk;
    });
}

int64_t ts_session_create_timeseries(CSession_* session, const char* path, int dataType,
                                     int encoding, int compressor) {
    return onSession(session, [&](Session& s) {
        // The int codes are cast straight to the enums without any range check in this function.
        s.createTimeseries(toText(path, "path"), static_cast<TSDataType::TSDataType>(dataType),
                           static_cast<TSEncoding::TSEncoding>(encoding),
                           static_cast<CompressionType::CompressionType>(compressor));
        return kOk;
    });
}

int64_t ts_session_create_timeseries_ex(CSession_* session, const char* path, int dataType,
                                        int encoding, int compressor, int propsCount,
                                        const char** propKeys, const char** propValues,
                                        int tagsCount, const char** tagKeys, const char** tagValues,
                                        int attrsCount, const char** attrKeys,
                                        const char** attrValues, const char* measurementAlias) {
    return onSession(session, [&](Session& s) {
        // All three maps are always sent, empty ones included.
        std::map<std::string, std::string> props = toStringMap(propsCount, propKeys, propValues);
        std::map<std::string, std::string> tags = toStringMap(tagsCount, tagKeys, tagValues);
        std::map<std::string, std::string> attrs = toStringMap(attrsCount, attrKeys, attrValues);
        s.createTimeseries(toText(path, "path"), static_cast<TSDataType::TSDataType>(dataType),
                           static_cast<TSEncoding::TSEncoding>(encoding),
                           static_cast<CompressionType::CompressionType>(compressor), &props, &tags,
                           &attrs, toTextOrEmpty(measurementAlias));
        return kOk;
    });
}

int64_t ts_session_create_multi_timeseries(CSession_* session, int count, const char** paths,
                                           const int* dataTypes, const int* encodings,
                                           const int* compressors) {
    return onSession(session, [&](Session& s) {
        // All four vectors are read with the same count. The order in which C++ evaluates function
        // arguments is unspecified, so when several conversions fail, which one is reported is not
        // fixed. The four trailing nullptr fill the remaining parameters of createMultiTimeseries.
        s.createMultiTimeseries(
            toStringVector(paths, count, "paths"),
            toEnumVector<TSDataType::TSDataType>(dataTypes, count, "dataTypes"),
            toEnumVector<TSEncoding::TSEncoding>(encodings, count, "encodings"),
            toEnumVector<CompressionType::CompressionType>(compressors, count, "compressors"),
            nullptr, nullptr, nullptr, nullptr);
        return kOk;
    });
}

int64_t ts_session_create_aligned_timeseries(CSession_* session, const char* deviceId, int count,
                                             const char** measurements, const int* dataTypes,
                                             const int* encodings, const int* compressors) {
    return onSession(session, [&](Session& s) {
        s.createAlignedTimeseries(
            toText(deviceId, "deviceId"), toStringVector(measurements, count, "measurements"),
            toEnumVector<TSDataType::TSDataType>(dataTypes, count, "dataTypes"),
            toEnumVector<TSEncoding::TSEncoding>(encodings, count, "encodings"),
            toEnumVector<CompressionType::CompressionType>(compressors, count, "compressors"));
        return kOk;
    });
}

int64_t ts_session_check_timeseries_exists(CSession_* session, const char* path, bool* exists) {
    return onSession(session, [&](Session& s) {
        // This check runs before any call to the server.
        if (exists == nullptr) return fail(kInvalidArgument, "exists pointer is null");
        // The answer goes into a local first, so *exists is written only if the check did not
        // throw.
        const bool answer = s.checkTimeseriesExists(toText(path, "path"));
        *exists = answer;
        return kOk;
    });
}

int64_t ts_session_delete_timeseries(CSession_* session, const char* path) {
    return onSession(session, [&](Session& s) {
        // This is the single-path overload. The batch form below passes a vector to the same
        // method name.
        s.deleteTimeseries(toText(path, "path"));
        return kOk;
    });
}

int64_t ts_session_delete_timeseries_batch(CSession_* session, const char** paths, int count) {
    return onSession(session, [&](Session& s) {
        s.deleteTimeseries(toStringVector(paths, count, "paths"));
        return kOk;
    });
}

int64_t ts_session_delete_data(CSession_* session, const char* path, int64_t endTime) {
    return onSession(session, [&](Session& s) {
        // Only an end time is given here. The range form below also passes startTime.
        s.deleteData(toText(path, "path"), endTime);
        return kOk;
    });
}

int64_t ts_session_delete_data_batch(CSession_* session, int count, const char** paths,
                                     int64_t endTime) {
    return onSession(session, [&](Session& s) {
        s.deleteData(toStringVector(paths, count, "paths"), endTime);
        return kOk;
    });
}

int64_t ts_session_delete_data_range(CSession_* session, int count, const char** paths,
                                     int64_t startTime, int64_t endTime) {
    return onSession(session, [&](Session& s) {
        // startTime and endTime are passed without being ordered or checked here.
        s.deleteData(toStringVector(paths, count, "paths"), startTime, endTime);
        return kOk;
    });
}

int64_t ts_session_execute_non_query(CSession_* session, const char* sql) {
    return onSession(session, [&](Session& s) {
        // Any exception from the statement becomes a status through onSession's guard.
        s.executeNonQueryStatement(toText(sql, "sql"));
        return kOk;
    });
}
