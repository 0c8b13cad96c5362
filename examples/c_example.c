/* Writes through the C interface and reads the rows back: opens a session, creates a
 * database (unless an earlier run did), writes a tablet and one typed record, queries the
 * device and prints each row. It may run any number of times against one node.
 *
 *   c_example [host] [port]        (default 127.0.0.1 6667)
 *
 * Every ts_* call that can fail returns a status (TS_OK on success) and leaves the reason in
 * ts_get_last_error(). */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvex_c.h"

#define DEVICE "root.cdemo.wf01"

/* A call that returned NULL: the reason is in the last error. */
static int failed(const char* what) {
    fprintf(stderr, "%s failed: %s\n", what, ts_get_last_error());
    return 1;
}

/* A call that returned a status: its name ("TS_ERR_EXECUTION") and the reason. */
static int failed_with(const char* what, int64_t status) {
    fprintf(stderr, "%s failed (%s): %s\n", what, ts_status_name((int)status),
            ts_get_last_error());
    return 1;
}

/* A refusal's last error is "<code>: <server's message>"; code 903 says that the database
 * is there already (made by an earlier run), which is all this program needs. */
static int64_t create_database_once(CSession_* session) {
    int64_t rc = ts_session_create_database(session, "root.cdemo");
    if (rc == TS_ERR_EXECUTION && strncmp(ts_get_last_error(), "903: ", 5) == 0) return TS_OK;
    return rc;
}

/* Two rows of a FLOAT and a TEXT column. */
static CTablet_* make_tablet(void) {
    const char* names[] = {"temperature", "note"};
    const int types[] = {TS_TYPE_FLOAT, TS_TYPE_TEXT};
    CTablet_* tablet = ts_tablet_new(DEVICE, 2, names, types, 2);
    if (tablet == NULL) return NULL;
    if (ts_tablet_add_timestamp(tablet, 0, 1000) != TS_OK ||
        ts_tablet_add_value_float(tablet, 0, 0, 21.5f) != TS_OK ||
        ts_tablet_add_value_string(tablet, 1, 0, "warm") != TS_OK ||
        ts_tablet_add_timestamp(tablet, 1, 2000) != TS_OK ||
        ts_tablet_add_value_float(tablet, 0, 1, 19.0f) != TS_OK ||
        ts_tablet_add_value_string(tablet, 1, 1, "cool") != TS_OK) {
        ts_tablet_destroy(tablet);
        return NULL;
    }
    return tablet;
}

static int write_data(CSession_* session) {
    const char* names[] = {"temperature", "note"};
    const int types[] = {TS_TYPE_FLOAT, TS_TYPE_TEXT};
    float temperature = 22.25f;
    void* values[2];
    CTablet_* tablet = make_tablet();
    int64_t rc;
    if (tablet == NULL) return failed("ts_tablet_new");
    rc = ts_session_insert_tablet(session, tablet, false);
    ts_tablet_destroy(tablet);
    if (rc != TS_OK) return failed_with("ts_session_insert_tablet", rc);

    values[0] = &temperature;
    values[1] = "record";
    rc = ts_session_insert_record(session, DEVICE, 3000, 2, names, types, values);
    if (rc != TS_OK) return failed_with("ts_session_insert_record", rc);
    return 0;
}

static int read_back(CSession_* session) {
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    int c;
    int64_t rc = ts_session_execute_query(session, "SELECT * FROM " DEVICE, &data);
    if (rc != TS_OK) return failed_with("ts_session_execute_query", rc);
    /* Column 0 is "Time"; the others are named by their full paths. */
    for (c = 0; c < ts_dataset_get_column_count(data); ++c) {
        printf("%s%s", c == 0 ? "" : "\t", ts_dataset_get_column_name(data, c));
    }
    printf("\n");
    /* A row's fields leave the time out: field 0 is the column after "Time". */
    while ((row = ts_dataset_next(data)) != NULL) {
        printf("%lld\t%.2f\t%s\n", (long long)ts_row_record_get_timestamp(row),
               ts_row_record_get_float(row, 0), ts_row_record_get_string(row, 1));
        ts_row_record_destroy(row);
    }
    /* NULL from ts_dataset_next is the end when the last error is empty, a failure else. */
    c = ts_get_last_error()[0] != '\0';
    if (c) failed("ts_dataset_next");
    ts_dataset_destroy(data);
    return c;
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 6667;
    int status = 1;
    int64_t rc;
    CSession_* session = ts_session_new(host, port, "vane", "vane");
    if (session == NULL) return failed("ts_session_new");
    if ((rc = ts_session_open(session)) != TS_OK) {
        failed_with("ts_session_open", rc);
    } else if ((rc = create_database_once(session)) != TS_OK) {
        failed_with("ts_session_create_database", rc);
    } else if (write_data(session) == 0 && read_back(session) == 0) {
        status = 0;
    }
    ts_session_destroy(session); /* closes the session */
    return status;
}
