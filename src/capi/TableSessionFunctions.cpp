// Table-model session handles. The builder opens the session it builds, so a handle is open
// from its creation on.

#include <memory>
#include <string>

#include "SessionBuilder.h"
#include "TableSession.h"
#include "capi/Conversions.h"
#include "capi/Frame.h"
#include "capi/Handles.h"
#include "capi/SessionGuard.h"
#include "orvex_c.h"

using namespace orvex::capi;

namespace {

// `configure` fills the builder from the C arguments; the builder lives only for the call.
template <class Configure>
CTableSession_* buildTableSession(Configure&& configure) noexcept {
    return guardedHandle([&]() -> CTableSession_* {
        TableSessionBuilder builder;
        // The C arguments are converted and set before the handle is allocated, so if a conversion
        // throws, nothing has been allocated yet.
        configure(builder);
        auto handle = std::make_unique<CTableSession_>();
        // The unique_ptr owns the handle until build() returns. If build throws, the half-made
        // handle is freed, and release() then hands ownership to the C caller.
        handle->session = builder.build();
        return handle.release();
    });
}

void setCredentials(TableSessionBuilder& builder, const char* username, const char* password,
                    const char* database) {
    // Username and password go through toText with their argument names, while database uses
    // toTextOrEmpty, so it is treated differently from the other two.
    builder.username(toText(username, "username"));
    builder.password(toText(password, "password"));
    builder.database(toTextOrEmpty(database));
}

}  // namespace

CTableSession_* ts_table_session_new(const char* host, int rpcPort, const char* username,
                                     const char* password, const char* database) {
    // The last error is cleared on entry, so a caller who finds an error after this call gets this
    // call's reason and not an earlier one.
    clearLastError();
    return buildTableSession([&](TableSessionBuilder& builder) {
        builder.host(toText(host, "host"));
        builder.rpcPort(rpcPort);
        setCredentials(builder, username, password, database);
    });
}

CTableSession_* ts_table_session_new_multi_node(const char** nodeUrls, int urlCount,
                                                const char* username, const char* password,
                                                const char* database) {
    clearLastError();
    return buildTableSession([&](TableSessionBuilder& builder) {
        // This path converts urlCount entries of nodeUrls and never sets host or rpcPort on the
        // builder.
        builder.nodeUrls(toStringVector(nodeUrls, urlCount, "nodeUrls"));
        setCredentials(builder, username, password, database);
    });
}

CTableSession_* ts_table_session_new_with_ssl(const char* host, int rpcPort, const char* username,
                                              const char* password, const char* database,
                                              const char* trustCertFilePath,
                                              const char* clientCertificateFilePath,
                                              const char* clientPrivateKeyFilePath) {
    clearLastError();
    // The SSL file paths are turned into a config before any builder exists, so a refused path
    // costs no connection attempt.
    SslConfig config;
    // Refused paths end the call before anything is built; the reason is the last error.
    if (makeSslConfig(config, trustCertFilePath, clientCertificateFilePath,
                      clientPrivateKeyFilePath) != kOk) {
        return nullptr;
    }
    return buildTableSession([&](TableSessionBuilder& builder) {
        builder.host(toText(host, "host"));
        builder.rpcPort(rpcPort);
        setCredentials(builder, username, password, database);
        // The config is set last, after the same host, port and credential steps as
        // ts_table_session_new.
        builder.sslConfig = config;
    });
}

// Deleting a null pointer does nothing in C++, so passing NULL here is harmless.
void ts_table_session_destroy(CTableSession_* session) {
    // The session closes when its last owner lets it go; that never raises.
    delete session;
}

int64_t ts_table_session_open(CTableSession_* session) {
    return onTableSession(session, [&](TableSession& s) {
        s.open(false);
        return kOk;
    });
}

// The handle stays allocated after closing, and ts_table_session_destroy must still be called to
// free it.
int64_t ts_table_session_close(CTableSession_* session) {
    return onTableSession(session, [&](TableSession& s) {
        s.close();
        return kOk;
    });
}

// The request time-out is taken as an int, while the operation time-out below is an int64_t,
// matching the two setters' parameter types.
int64_t ts_table_session_set_request_timeout(CTableSession_* session, int timeoutMs) {
    return onTableSession(session, [&](TableSession& s) {
        s.setRequestTimeoutMs(timeoutMs);
        return kOk;
    });
}

int64_t ts_table_session_set_operation_timeout(CTableSession_* session, int64_t timeoutMs) {
    return onTableSession(session, [&](TableSession& s) {
        s.setOperationTimeoutMs(timeoutMs);
        return kOk;
    });
}

int64_t ts_table_session_insert(CTableSession_* session, CTablet_* tablet) {
    return onTableSession(session, [&](TableSession& s) {
        // The session handle is checked by onTableSession before the lambda runs, so a null
        // session is reported ahead of a null tablet.
        if (tablet == nullptr) return fail(kNullHandle, "tablet is null");
        // The tablet is passed as held inside its handle, and the handle stays owned by the
        // caller.
        s.insert(tablet->tablet, false);
        return kOk;
    });
}

int64_t ts_table_session_execute_non_query(CTableSession_* session, const char* sql) {
    return onTableSession(session, [&](TableSession& s) {
        // sql is converted inside the lambda, so a null statement is refused through the same path
        // as the session's own errors.
        s.executeNonQueryStatement(toText(sql, "sql"));
        return kOk;
    });
}

int64_t ts_table_session_execute_query(CTableSession_* session, const char* sql,
                                       CSessionDataSet_** dataSet) {
    return onTableSession(session, [&](TableSession& s) {
        // Both the execution and the sql conversion run inside runQuery, which is given the
        // caller's dataSet slot for the result.
        return runQuery(dataSet, [&] { return s.executeQueryStatement(toText(sql, "sql")); });
    });
}

int64_t ts_table_session_execute_query_with_timeout(CTableSession_* session, const char* sql,
                                                    int64_t timeoutInMs,
                                                    CSessionDataSet_** dataSet) {
    return onTableSession(session, [&](TableSession& s) {
        // This is identical to ts_table_session_execute_query except that timeoutInMs is passed to
        // executeQueryStatement.
        return runQuery(dataSet,
                        [&] { return s.executeQueryStatement(toText(sql, "sql"), timeoutInMs); });
    });
}
