/* Session handles: creation, opening, settings, schema and statements. */

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "capi_harness.h"
#include "orvex_c.h"

#define NOT_OPEN "Session is not open, please invoke Session.open() first"

static CSession_* open_session(void) {
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    CHECK(s != NULL);
    CHECK_OK(ts_session_open(s));
    return s;
}

void capi_session_lifecycle(void) {
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    CHECK(s != NULL);
    CHECK_STR(ts_get_last_error(), "");
    /* Not opened by its creator. */
    CHECK_FAILS(ts_session_execute_non_query(s, "CREATE DATABASE root.a"), -1, NOT_OPEN);
    CHECK(capi->request_count("openSession") == 0);
    CHECK_OK(ts_session_open(s));
    CHECK_OK(ts_session_open(s));
    CHECK_OK(ts_session_open_with_compression(s, true));
    CHECK(capi->request_count("openSession") == 1);
    CHECK_OK(ts_session_close(s));
    CHECK_OK(ts_session_open_with_compression(s, false));
    ts_session_destroy(s); /* closes the open session */

    /* Every status function refuses a NULL session first. */
    CHECK_FAILS(ts_session_open(NULL), TS_ERR_NULL_HANDLE, "session is null");
    CHECK_FAILS(ts_session_close(NULL), TS_ERR_NULL_HANDLE, "session is null");
    CHECK_FAILS(ts_session_execute_non_query(NULL, "x"), TS_ERR_NULL_HANDLE, "session is null");
    CHECK_FAILS(ts_session_get_timezone(NULL, NULL, 0), TS_ERR_NULL_HANDLE, "session is null");

    /* An unreachable node: opening reports it as a library failure. */
    s = ts_session_new(capi->host, capi->refused_port, "vane", "vane");
    CHECK(ts_session_open(s) == TS_ERR_OTHER);
    CHECK(strlen(ts_get_last_error()) > 0);
    ts_session_destroy(s);

    /* Node lists: a negative count is a length error and makes nothing. */
    {
        char url[64];
        const char* urls[1];
        snprintf(url, sizeof(url), "%s:%d", capi->host, capi->port);
        urls[0] = url;
        CHECK(ts_session_new_multi_node(urls, -1, "vane", "vane") == NULL);
        CHECK(strstr(ts_get_last_error(), "must not be negative") != NULL);
        s = ts_session_new_multi_node(urls, 1, "vane", "vane");
        CHECK(s != NULL);
        CHECK_STR(ts_get_last_error(), "");
        CHECK_OK(ts_session_open(s));
        ts_session_destroy(s);
    }
}

void capi_session_settings(void) {
    char buffer[16];
    bool exists = true;
    CSession_* s = ts_session_new_with_zone(capi->host, capi->port, "vane", "vane", "+08:00", 100);
    CHECK(s != NULL);

    /* TLS paths are checked before the session is touched. */
    CHECK_FAILS(ts_session_set_ssl_config(s, NULL, "c.pem", "k.pem"), -3,
                "trustCertFilePath is null");
    CHECK_FAILS(ts_session_set_ssl_config(s, "ca.pem", "c.pem", NULL), -3,
                "clientCertificateFilePath and clientPrivateKeyFilePath must both be null or "
                "both be set");
    CHECK_FAILS(ts_session_set_ssl_config(s, "ca.pem", NULL, "k.pem"), -3,
                "clientCertificateFilePath and clientPrivateKeyFilePath must both be null or "
                "both be set");
    /* An empty trust path passes the C checks and is refused by the session's validation. */
    CHECK(ts_session_set_ssl_config(s, "", NULL, NULL) == TS_ERR_INVALID_ARGUMENT);
    CHECK(strlen(ts_get_last_error()) > 0);

    CHECK_OK(ts_session_open(s));
    /* Only while closed. */
    CHECK(ts_session_set_ssl_config(s, "ca.pem", NULL, NULL) == TS_ERR_OTHER);

    /* The zone id "+08:00" takes 6 bytes and its terminator. */
    capi->clear_requests();
    CHECK_FAILS(ts_session_get_timezone(s, NULL, 16), TS_ERR_INVALID_ARGUMENT, "invalid buffer");
    CHECK_FAILS(ts_session_get_timezone(s, buffer, 0), TS_ERR_INVALID_ARGUMENT, "invalid buffer");
    CHECK(capi->request_count("getTimeZone") == 0);
    memset(buffer, 'x', sizeof(buffer));
    CHECK_FAILS(ts_session_get_timezone(s, buffer, 6), TS_ERR_INVALID_ARGUMENT, "buffer too small");
    CHECK(buffer[0] == 'x');
    CHECK_OK(ts_session_get_timezone(s, buffer, 7));
    CHECK_STR(buffer, "+08:00");
    CHECK(buffer[6] == '\0' && buffer[7] == 'x');
    CHECK_OK(ts_session_set_timezone(s, "+01:00"));
    CHECK_OK(ts_session_get_timezone(s, buffer, (int)sizeof(buffer)));
    CHECK_STR(buffer, "+01:00");

    /* The existence check needs somewhere to write its answer. */
    capi->clear_requests();
    CHECK_FAILS(ts_session_check_timeseries_exists(s, "root.sg.d.s", NULL), -3,
                "exists pointer is null");
    CHECK(capi->request_count("") == 0);
    CHECK_OK(ts_session_check_timeseries_exists(s, "root.sg.d.s", &exists));
    CHECK(!exists);
    ts_session_destroy(s);
}

void capi_session_schema(void) {
    CSession_* s = open_session();
    const char* paths[] = {"root.sg.d.a", "root.sg.d.b"};
    const char* measurements[] = {"x", "y"};
    const int types[] = {TS_TYPE_INT32, TS_TYPE_INT64};
    const int encodings[] = {0, 0};
    const int compressors[] = {0, 0};
    const char* keys[] = {"k", "k"};
    const char* values[] = {"first", "last"};
    bool exists = false;

    CHECK_OK(ts_session_create_database(s, "root.sg"));
    /* The server refuses a second one: an execution failure. */
    CHECK(ts_session_create_database(s, "root.sg") == TS_ERR_EXECUTION);
    CHECK(strlen(ts_get_last_error()) > 0);

    CHECK_OK(ts_session_create_timeseries(s, "root.sg.d.s", 1, 0, 0));
    CHECK_OK(ts_session_check_timeseries_exists(s, "root.sg.d.s", &exists));
    CHECK(exists);
    CHECK_OK(ts_session_create_timeseries_ex(s, "root.sg.d.e", 5, 0, 0, 0, NULL, NULL, 0, NULL,
                                             NULL, 0, NULL, NULL, NULL));
    /* Three empty maps, always sent; no alias. */
    CHECK(strstr(capi->last_create_timeseries(),
                 "props={}, tags={}, attributes={}, measurementAlias=<null>") != NULL);
    CHECK_OK(ts_session_create_timeseries_ex(s, "root.sg.d.f", 5, 0, 0, 2, keys, values, -1, NULL,
                                             NULL, 2, keys, values, "alias"));
    CHECK_OK(ts_session_create_multi_timeseries(s, 2, paths, types, encodings, compressors));
    CHECK_OK(ts_session_create_aligned_timeseries(s, "root.sg.al", 2, measurements, types,
                                                  encodings, compressors));
    CHECK_OK(ts_session_check_timeseries_exists(s, "root.sg.al.y", &exists));
    CHECK(exists);

    /* A negative count is a length error and sends nothing. */
    capi->clear_requests();
    CHECK(ts_session_create_multi_timeseries(s, -1, paths, types, encodings, compressors) ==
          TS_ERR_OTHER);
    CHECK(ts_session_delete_timeseries_batch(s, paths, -2) == TS_ERR_OTHER);
    CHECK(ts_session_delete_data_batch(s, -1, paths, 10) == TS_ERR_OTHER);
    CHECK(strstr(ts_get_last_error(), "must not be negative") != NULL);
    CHECK(capi->request_count("") == 0);

    CHECK_OK(ts_session_delete_data(s, "root.sg.d.s", 100));
    CHECK_OK(ts_session_delete_data_batch(s, 2, paths, 100));
    CHECK_OK(ts_session_delete_data_range(s, 2, paths, 0, 100));
    CHECK_OK(ts_session_delete_timeseries(s, "root.sg.d.s"));
    CHECK_OK(ts_session_delete_timeseries_batch(s, paths, 2));
    CHECK_OK(ts_session_check_timeseries_exists(s, "root.sg.d.a", &exists));
    CHECK(!exists);

    /* An empty list is sent as one. */
    capi->clear_requests();
    CHECK_OK(ts_session_delete_databases(s, NULL, 0));
    CHECK(capi->request_count("deleteStorageGroups") == 1);
    CHECK_OK(ts_session_delete_database(s, "root.sg"));

    CHECK_OK(ts_session_execute_non_query(s, "CREATE DATABASE root.other"));
    CHECK(ts_session_execute_non_query(s, "FLY TO THE MOON") != TS_OK);
    CHECK(strstr(ts_get_last_error(), "Unsupported statement") != NULL);
    /* The next call starts with an empty last error. */
    CHECK_OK(ts_session_execute_non_query(s, "DROP DATABASE root.other"));
    ts_session_destroy(s);
}

/* A statement whose reply comes later than the request time-out fails as a connection
 * failure saying "timed out"; the next call logs in again and works. The same for a table
 * session. 0 waits as long as the server takes; a negative time-out is refused. */
void capi_request_timeout(void) {
    CSession_* s = open_session();
    CTableSession_* t = ts_table_session_new(capi->host, capi->port, "vane", "vane", NULL);
    CHECK(t != NULL);

    CHECK_FAILS(ts_session_set_request_timeout(NULL, 100), TS_ERR_NULL_HANDLE, "session is null");
    CHECK_FAILS(ts_table_session_set_request_timeout(NULL, 100), TS_ERR_NULL_HANDLE,
                "session is null");
    CHECK(ts_session_set_request_timeout(s, -1) == TS_ERR_INVALID_ARGUMENT);
    CHECK(ts_table_session_set_request_timeout(t, -1) == TS_ERR_INVALID_ARGUMENT);

    CHECK_OK(ts_session_set_request_timeout(s, 200));
    capi->script_delay("executeUpdateStatementV2", 1500);
    CHECK(ts_session_execute_non_query(s, "CREATE DATABASE root.late") == TS_ERR_CONNECTION);
    CHECK(strstr(ts_get_last_error(), "timed out") != NULL);
    CHECK_OK(ts_session_execute_non_query(s, "CREATE DATABASE root.next"));
    CHECK_OK(ts_session_set_request_timeout(s, 0));
    capi->script_delay("executeUpdateStatementV2", 300);
    CHECK_OK(ts_session_execute_non_query(s, "CREATE DATABASE root.waited"));

    CHECK_OK(ts_table_session_set_request_timeout(t, 200));
    capi->script_delay("executeUpdateStatementV2", 1500);
    CHECK(ts_table_session_execute_non_query(t, "CREATE DATABASE db_late") == TS_ERR_CONNECTION);
    CHECK(strstr(ts_get_last_error(), "timed out") != NULL);
    CHECK_OK(ts_table_session_execute_non_query(t, "CREATE DATABASE db_next"));

    ts_table_session_destroy(t);
    ts_session_destroy(s);
}

/* The operation time-out bounds a whole call: a statement whose reply comes later fails as a
 * connection failure saying "timed out"; the next call logs in again and works. The same for
 * a table session. A negative time-out is refused; 0 waits as long as the server takes. */
void capi_operation_timeout(void) {
    CSession_* s = open_session();
    CTableSession_* t = ts_table_session_new(capi->host, capi->port, "vane", "vane", NULL);
    CHECK(t != NULL);

    CHECK_FAILS(ts_session_set_operation_timeout(NULL, 100), TS_ERR_NULL_HANDLE,
                "session is null");
    CHECK_FAILS(ts_table_session_set_operation_timeout(NULL, 100), TS_ERR_NULL_HANDLE,
                "session is null");
    CHECK(ts_session_set_operation_timeout(s, -1) == TS_ERR_INVALID_ARGUMENT);
    CHECK(ts_table_session_set_operation_timeout(t, -1) == TS_ERR_INVALID_ARGUMENT);

    CHECK_OK(ts_session_set_operation_timeout(s, 300));
    capi->script_delay("executeUpdateStatementV2", 1500);
    CHECK(ts_session_execute_non_query(s, "CREATE DATABASE root.late") == TS_ERR_CONNECTION);
    CHECK(strstr(ts_get_last_error(), "timed out") != NULL);
    CHECK_OK(ts_session_execute_non_query(s, "CREATE DATABASE root.next"));
    CHECK_OK(ts_session_set_operation_timeout(s, 0));
    capi->script_delay("executeUpdateStatementV2", 500);
    CHECK_OK(ts_session_execute_non_query(s, "CREATE DATABASE root.waited"));

    CHECK_OK(ts_table_session_set_operation_timeout(t, 300));
    capi->script_delay("executeUpdateStatementV2", 1500);
    CHECK(ts_table_session_execute_non_query(t, "CREATE DATABASE db_late") == TS_ERR_CONNECTION);
    CHECK(strstr(ts_get_last_error(), "timed out") != NULL);
    CHECK_OK(ts_table_session_execute_non_query(t, "CREATE DATABASE db_next"));

    ts_table_session_destroy(t);
    ts_session_destroy(s);
}
