/* What a C caller reads when a call is refused: one table of cases, each with the status it
 * returns, the words its last error holds and the words it must no longer show (the C++
 * calls and members behind it, type codes, a garbled join). */

#include <stdbool.h>
#include <stddef.h>

#include "capi_harness.h"
#include "orvex_c.h"

/* Status of the cases whose call returns a handle or a row rather than a status: the call
 * failed and left its text in the last error. */
#define NO_STATUS 1

/* The state a case runs against, made afresh for each: a tablet of two columns (x DOUBLE,
 * y INT32) with room for 3 rows and none in use, and an open session. */
static CTablet_* tablet;
static CSession_* session;

static int64_t value_before_time(void) { return ts_tablet_add_value_int32(tablet, 1, 0, 5); }

static int64_t column_past_end(void) {
    CHECK_OK(ts_tablet_add_timestamp(tablet, 0, 1));
    return ts_tablet_add_value_double(tablet, 2, 0, 1.0);
}

static int64_t row_past_capacity(void) { return ts_tablet_add_value_string(tablet, 0, 3, "a"); }

static int64_t null_in_negative_column(void) { return ts_tablet_add_null(tablet, -1, 0); }

static int64_t value_column_cannot_take(void) {
    CHECK_OK(ts_tablet_add_timestamp(tablet, 0, 1));
    return ts_tablet_add_value_double(tablet, 1, 0, 1.5);
}

static int64_t null_record_value(void) {
    const char* names[] = {"s1"};
    const int types[] = {TS_TYPE_FLOAT};
    void* values[] = {NULL};
    return ts_session_insert_record(session, "root.sg.d2", 1, 1, names, types, values);
}

/* More rows than a first batch holds (the node's default batch is 5000 rows), then one a
 * batch; the session closes after the first row. */
#define CLOSED_ROWS 5003
static int64_t reading_on_after_close(void) {
    const char* names[] = {"v"};
    const int types[] = {TS_TYPE_INT64};
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    int r;
    CSession_* s =
        ts_session_new_with_zone(capi->host, capi->port, "vane", "vane", "+00:00", 1);
    CTablet_* rows = ts_tablet_new("root.sg.closed", 1, names, types, CLOSED_ROWS);
    CHECK_OK(ts_session_open(s));
    for (r = 0; r < CLOSED_ROWS; ++r) {
        CHECK_OK(ts_tablet_add_timestamp(rows, r, 100 + r));
        CHECK_OK(ts_tablet_add_value_int64(rows, 0, r, r));
    }
    CHECK_OK(ts_session_insert_tablet(s, rows, true));
    ts_tablet_destroy(rows);
    CHECK_OK(ts_session_execute_query(s, "SELECT * FROM root.sg.closed", &data));
    row = ts_dataset_next(data);
    CHECK(row != NULL);
    ts_row_record_destroy(row);
    CHECK_OK(ts_session_close(s));
    /* The rest of what arrived before the close, then the fetch that fails. */
    for (r = 1; r < CLOSED_ROWS && (row = ts_dataset_next(data)) != NULL; ++r) {
        ts_row_record_destroy(row);
    }
    CHECK(r < CLOSED_ROWS);
    r = ts_get_last_error()[0] != '\0' ? NO_STATUS : TS_OK;
    ts_dataset_destroy(data); /* leaves the last error as it was */
    ts_session_destroy(s);
    return r;
}

void capi_messages(void) {
    const char* names[] = {"x", "y"};
    const int types[] = {TS_TYPE_DOUBLE, TS_TYPE_INT32};
    struct {
        const char* what;
        int64_t (*call)(void);
        int64_t status;
        const char* words[3];
        const char* not_words[3];
    } cases[] = {
        {"a value before its row's time", value_before_time, TS_ERR_INVALID_ARGUMENT,
         {"ts_tablet_add_value_int32: row 0 is not in use yet", "the row count is 0",
          "ts_tablet_add_timestamp(tablet, 0, time) first"},
         {"Tablet::", "rowSize", "rowIndex"}},
        {"a column past the last", column_past_end, TS_ERR_INVALID_ARGUMENT,
         {"ts_tablet_add_value_double: column 2 does not exist", "2 columns (0 to 1)", NULL},
         {"schemaId", "schemas.size()", "Tablet::"}},
        {"a row past the capacity", row_past_capacity, TS_ERR_INVALID_ARGUMENT,
         {"ts_tablet_add_value_string: row 3 does not exist", "room for 3 rows (0 to 2)",
          "ts_tablet_new"},
         {"maxRowNumber", "Tablet::", NULL}},
        {"a null mark in column -1", null_in_negative_column, TS_ERR_INVALID_ARGUMENT,
         {"ts_tablet_add_null: column -1 does not exist", "2 columns (0 to 1)", NULL},
         {"columnIndex out of range", NULL, NULL}},
        {"a value the column cannot take", value_column_cannot_take, TS_ERR_OTHER,
         {"cannot be converted to DataType int32_t", "column y is declared INT32",
          "write it with ts_tablet_add_value_int32"},
         {"DataTypeint32_t", NULL, NULL}},
        {"a NULL value pointer", null_record_value, TS_ERR_INVALID_ARGUMENT,
         {"measurement s1 of device root.sg.d2", "its type FLOAT needs a value", NULL},
         {"type 3", NULL, NULL}},
        {"reading on after the session closed", reading_on_after_close, NO_STATUS,
         {"the session was closed", "Read a data set through", NULL},
         {"was lost", NULL, NULL}},
    };
    size_t c, w;
    for (c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
        const char* text;
        int64_t status;
        tablet = ts_tablet_new("root.sg.messages", 2, names, types, 3);
        session = ts_session_new(capi->host, capi->port, "vane", "vane");
        CHECK(tablet != NULL && session != NULL);
        CHECK_OK(ts_session_open(session));
        status = cases[c].call();
        text = ts_get_last_error();
        capi->check(status == cases[c].status, cases[c].what, __FILE__, __LINE__);
        for (w = 0; w < 3; ++w) {
            if (cases[c].words[w] != NULL) {
                capi->check(strstr(text, cases[c].words[w]) != NULL, cases[c].words[w], __FILE__,
                            __LINE__);
            }
            if (cases[c].not_words[w] != NULL) {
                capi->check(strstr(text, cases[c].not_words[w]) == NULL, cases[c].not_words[w],
                            __FILE__, __LINE__);
            }
        }
        ts_tablet_destroy(tablet);
        ts_session_destroy(session);
    }
}
