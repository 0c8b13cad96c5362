/* Table-model session handles. */

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "capi_harness.h"
#include "orvex_c.h"

/* Checks the table-model session handles of the C API against the test node the harness `capi`
   points at. readings builds a tablet with room for 4 rows and fills rows 0 and 1 (times 1 and 2)
   in a tag column region and a field column temp. capi_table_session first shows that a refused
   creation returns NULL, leaves the reason in the last error and, for the TLS checks, sends
   nothing. It then opens a session on db1, checks that argument refusals send no request, inserts
   the tablet, reads it back, and checks that a statement fails after close. */
static CTablet_* readings(void) {
    const char* names[] = {"region", "temp"};
    const int types[] = {TS_TYPE_STRING, TS_TYPE_DOUBLE};
    const int categories[] = {TS_COLUMN_TAG, TS_COLUMN_FIELD};
    CTablet_* t = ts_tablet_new_with_category("readings", 2, names, types, categories, 4);
    CHECK(t != NULL);
    CHECK_OK(ts_tablet_add_timestamp(t, 0, 1));
    CHECK_OK(ts_tablet_add_value_string(t, 0, 0, "north"));
    CHECK_OK(ts_tablet_add_value_double(t, 1, 0, 20.5));
    CHECK_OK(ts_tablet_add_timestamp(t, 1, 2));
    CHECK_OK(ts_tablet_add_value_string(t, 0, 1, "south"));
    CHECK_OK(ts_tablet_add_value_double(t, 1, 1, 22.0));
    return t;
}

/* The order of steps matters: db1 is created by the first session so that the multi-node session
   naming db1 can be made later, and the tablet is built before any session so it outlives them
   all. */
void capi_table_session(void) {
    CTableSession_* s;
    CTablet_* tablet = readings();
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    int rows = 0;

    /* TLS paths are checked before anything connects. */
    CHECK(ts_table_session_new_with_ssl(capi->host, capi->port, "vane", "vane", NULL, NULL, NULL,
                                        NULL) == NULL);
    CHECK_STR(ts_get_last_error(), "trustCertFilePath is null");
    CHECK(ts_table_session_new_with_ssl(capi->host, capi->port, "vane", "vane", NULL, "ca.pem",
                                        "c.pem", NULL) == NULL);
    CHECK_STR(ts_get_last_error(),
              "clientCertificateFilePath and clientPrivateKeyFilePath must both be null or both "
              "be set");
    /* No request recorded after both TLS refusals shows the path checks ran before any connection
       was tried. */
    CHECK(capi->request_count("") == 0);
    /* A node that cannot be reached: NULL with the reason. */
    CHECK(ts_table_session_new(capi->host, capi->refused_port, "vane", "vane", NULL) == NULL);
    CHECK(strlen(ts_get_last_error()) > 0);
    /* Refused as a node refuses them: a database it does not have, a wrong password. */
    CHECK(ts_table_session_new(capi->host, capi->port, "vane", "vane", "db1") == NULL);
    /* The node's own code and text are kept in the last error: 904 here, 801 for the wrong
       password below. */
    CHECK(strstr(ts_get_last_error(), "904: Database db1 does not exist") != NULL);
    CHECK(ts_table_session_new(capi->host, capi->port, "vane", "wrong", NULL) == NULL);
    CHECK(strstr(ts_get_last_error(), "801") != NULL);

    /* Without a database (NULL or ""), then with one. */
    s = ts_table_session_new(capi->host, capi->port, "vane", "vane", NULL);
    CHECK(s != NULL);
    CHECK_STR(ts_get_last_error(), "");
    CHECK_OK(ts_table_session_execute_non_query(s, "CREATE DATABASE db1"));
    /* A statement the node does not support comes back as TS_ERR_OTHER, with the node's code 700
       ahead of its message. */
    CHECK_FAILS(ts_table_session_execute_non_query(s, "FLY TO THE MOON"), TS_ERR_OTHER,
                "700: Unsupported statement: FLY TO THE MOON");
    ts_table_session_destroy(s);
    /* An empty database name is accepted just as NULL is. */
    s = ts_table_session_new(capi->host, capi->port, "vane", "vane", "");
    CHECK(s != NULL);
    ts_table_session_destroy(s);

    {
        char url[64];
        const char* urls[1];
        snprintf(url, sizeof(url), "%s:%d", capi->host, capi->port);
        urls[0] = url;
        s = ts_table_session_new_multi_node(urls, 1, "vane", "vane", "db1");
        CHECK(s != NULL);
    }
    /* Already open: opening again changes nothing. */
    capi->clear_requests();
    CHECK_OK(ts_table_session_open(s));
    CHECK(capi->request_count("openSession") == 0);

    CHECK_FAILS(ts_table_session_insert(s, NULL), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_table_session_insert(NULL, tablet), TS_ERR_NULL_HANDLE, "session is null");
    CHECK_FAILS(ts_table_session_execute_query(s, "SELECT * FROM readings", NULL), -3,
                "dataSet pointer is null");
    CHECK_FAILS(ts_table_session_execute_query_with_timeout(s, "x", 5, NULL), -3,
                "dataSet pointer is null");
    /* None of the four refusals above reached the node. */
    CHECK(capi->request_count("") == 0);

    CHECK_OK(ts_table_session_insert(s, tablet));
    CHECK_OK(ts_table_session_execute_query(s, "SELECT * FROM readings", &data));
    while ((row = ts_dataset_next(data)) != NULL) {
        ++rows;
        ts_row_record_destroy(row);
    }
    /* Two rows, matching the two that readings filled. */
    CHECK(rows == 2);
    ts_dataset_destroy(data);
    CHECK_OK(ts_table_session_execute_query_with_timeout(s, "SELECT * FROM readings WHERE time = 2",
                                                         1000, &data));
    row = ts_dataset_next(data);
    CHECK(ts_row_record_get_timestamp(row) == 2);
    ts_row_record_destroy(row);
    ts_dataset_destroy(data);

    CHECK(ts_table_session_execute_query(s, "SELECT * FROM nowhere", &data) != TS_OK);
    /* A refused query leaves the data set pointer NULL. */
    CHECK(data == NULL);

    CHECK_OK(ts_table_session_close(s));
    /* After close the handle is still destroyed normally, but a statement on it reports a
       connection failure. */
    CHECK(ts_table_session_execute_non_query(s, "USE db1") == TS_ERR_CONNECTION);
    ts_table_session_destroy(s);
    ts_tablet_destroy(tablet);
}
