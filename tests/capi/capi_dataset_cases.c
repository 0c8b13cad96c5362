/* Queries, data set handles and row record handles. */

#include <stdbool.h>
#include <stddef.h>

#include "capi_harness.h"
#include "orvex_c.h"

/* Opens a session with the given fetch size, creates the series v and w under root.sg.d and writes
   `rows` rows at times 100, 101 and so on. The caller destroys the returned session. */
static CSession_* session_with_rows(int fetch_size, int rows) {
    CSession_* s =
        ts_session_new_with_zone(capi->host, capi->port, "vane", "vane", "+00:00", fetch_size);
    const char* names[] = {"v", "w"};
    const char* values[] = {"1", "text"};
    int r;
    CHECK(s != NULL);
    CHECK_OK(ts_session_open(s));
    CHECK_OK(ts_session_create_timeseries(s, "root.sg.d.v", 2, 0, 0));
    CHECK_OK(ts_session_create_timeseries(s, "root.sg.d.w", 5, 0, 0));
    /* Row r goes to time 100 + r. For r == 1 the count is 1, so only names[0] and values[0] are
       sent and w has no value at time 101; capi_row_getters reads that as a null cell. */
    for (r = 0; r < rows; ++r) {
        /* Row 1 has no w. */
        CHECK_OK(
            ts_session_insert_record_str(s, "root.sg.d", 100 + r, r == 1 ? 1 : 2, names, values));
    }
    return s;
}

/* Each query function refuses a NULL data-set out pointer with -3 before it sends anything. It
   also checks when *out is written: left alone, set to NULL, or set to a live data set. */
void capi_query_out_parameter(void) {
    CSession_* s = session_with_rows(100, 1);
    /* The pointer points at itself, so it is non-NULL without naming a real data set. Comparing it
       later shows whether a call wrote to it. */
    CSessionDataSet_* data = (CSessionDataSet_*)&data; /* any non-NULL value */
    const char* paths[] = {"root.sg.d.v"};

    /* The request log is cleared so that request_count("") == 0 afterwards shows none of the five
       refused calls reached the server. */
    capi->clear_requests();
    CHECK_FAILS(ts_session_execute_query(s, "SELECT * FROM root.sg.d", NULL), -3,
                "dataSet pointer is null");
    /* The query text "x" is never sent, because the NULL out check fails first. */
    CHECK_FAILS(ts_session_execute_query_with_timeout(s, "x", 10, NULL), -3,
                "dataSet pointer is null");
    CHECK_FAILS(ts_session_execute_raw_data_query(s, 1, paths, 0, 10, NULL), -3,
                "dataSet pointer is null");
    CHECK_FAILS(ts_session_execute_last_data_query(s, 1, paths, NULL), -3,
                "dataSet pointer is null");
    CHECK_FAILS(ts_session_execute_last_data_query_with_time(s, 1, paths, 0, NULL), -3,
                "dataSet pointer is null");
    CHECK(capi->request_count("") == 0);
    /* A NULL session leaves *out alone. */
    CHECK_FAILS(ts_session_execute_query(NULL, "x", &data), TS_ERR_NULL_HANDLE, "session is null");
    CHECK(data == (CSessionDataSet_*)&data);

    /* A failed query sets *out to NULL. */
    CHECK(ts_session_execute_query(s, "SELECT * FROM root.sg.missing", &data) == TS_ERR_EXECUTION);
    CHECK(data == NULL);
    CHECK(strstr(ts_get_last_error(), "does not exist") != NULL);
    /* The sentinel is restored so the next failure must write NULL itself. */
    data = (CSessionDataSet_*)&data;
    /* A path count of -1 gives TS_ERR_OTHER rather than the argument error, and *out is still set
       to NULL. */
    CHECK(ts_session_execute_last_data_query(s, -1, paths, &data) == TS_ERR_OTHER);
    CHECK(data == NULL);

    /* Every successful call hands back a data set the caller must release with ts_dataset_destroy. */
    CHECK_OK(ts_session_execute_query_with_timeout(s, "SELECT * FROM root.sg.d", 1000, &data));
    CHECK(data != NULL);
    ts_dataset_destroy(data);
    /* The time range 0 to 1000 covers the single row at time 100, so has_next is true. */
    CHECK_OK(ts_session_execute_raw_data_query(s, 1, paths, 0, 1000, &data));
    CHECK(ts_dataset_has_next(data));
    ts_dataset_destroy(data);
    CHECK_OK(ts_session_execute_last_data_query(s, 1, paths, &data));
    CHECK(ts_dataset_has_next(data));
    ts_dataset_destroy(data);
    CHECK_OK(ts_session_execute_last_data_query_with_time(s, 1, paths, 0, &data));
    ts_dataset_destroy(data);
    ts_session_destroy(s);
}

/* Five rows in batches of two are read through has_next and next: 2, then 2, then 1. No row may be
   lost or repeated across the batch ends, and the normal end must leave no error. */
void capi_dataset_iteration(void) {
    /* Five rows; the session asks for two per batch. */
    CSession_* s = session_with_rows(2, 5);
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    int64_t expected = 100;
    int n = 0;

    CHECK_OK(ts_session_execute_query(s, "SELECT * FROM root.sg.d", &data));
    /* Three columns: Time followed by v and w. */
    CHECK(ts_dataset_get_column_count(data) == 3);
    CHECK_STR(ts_dataset_get_column_name(data, 0), "Time");
    CHECK_STR(ts_dataset_get_column_name(data, 1), "root.sg.d.v");
    /* Column 2 is w, reported by its type name. */
    CHECK_STR(ts_dataset_get_column_type(data, 2), "TEXT");
    {
        /* Out of range: "" and the buffer keeps the name it held. */
        const char* name = ts_dataset_get_column_name(data, 1);
        /* Both -1 and 3 (one past the last column) are out of range. */
        CHECK_STR(ts_dataset_get_column_name(data, -1), "");
        CHECK_STR(ts_dataset_get_column_name(data, 3), "");
        CHECK_STR(ts_dataset_get_column_type(data, 3), "");
        /* The pointer taken before the out-of-range calls still reads the old name, so those calls
           did not overwrite it. */
        CHECK_STR(name, "root.sg.d.v");
    }
    ts_dataset_set_fetch_size(data, 2);

    /* has_next twice before one next loses no row. */
    CHECK(ts_dataset_has_next(data));
    CHECK(ts_dataset_has_next(data));
    /* Rows must come back at 100, 101, …, 104 in order. Each row is destroyed as soon as it is
       checked. */
    while ((row = ts_dataset_next(data)) != NULL) {
        CHECK(ts_row_record_get_timestamp(row) == expected);
        ++expected;
        ++n;
        ts_row_record_destroy(row);
        /* When n == 2 the first batch of two is used up, so this has_next crosses into the second
           batch. */
        if (n == 2) CHECK(ts_dataset_has_next(data));
    }
    CHECK(n == 5);
    /* Running out of rows is not an error, so the last error stays empty. */
    CHECK_STR(ts_get_last_error(), "");
    CHECK(!ts_dataset_has_next(data));
    CHECK_STR(ts_get_last_error(), "");
    /* Calling next after the end keeps returning NULL. */
    CHECK(ts_dataset_next(data) == NULL);
    ts_dataset_destroy(data);

    /* A NULL data set gives false, NULL, 0 or "" and records "dataSet is null" as the last error. */
    CHECK(!ts_dataset_has_next(NULL));
    CHECK_STR(ts_get_last_error(), "dataSet is null");
    CHECK(ts_dataset_next(NULL) == NULL);
    CHECK_STR(ts_get_last_error(), "dataSet is null");
    CHECK(ts_dataset_get_column_count(NULL) == 0);
    CHECK_STR(ts_dataset_get_column_name(NULL, 0), "");
    ts_session_destroy(s);
}

void capi_row_getters(void) {
    /* Two rows: time 100 with v and w set, and time 101 with only v. */
    CSession_* s = session_with_rows(100, 2);
    CSessionDataSet_* data = NULL;
    CRowRecord_* first;
    CRowRecord_* second;
    CRowRecord_* rows[2];
    int i;

    CHECK_OK(ts_session_execute_query(s, "SELECT * FROM root.sg.d", &data));
    first = ts_dataset_next(data);
    second = ts_dataset_next(data);
    /* Rows outlive their data set. */
    ts_dataset_destroy(data);
    CHECK(ts_row_record_get_timestamp(first) == 100);
    /* The field count leaves out the time, so two fields remain: v and w. */
    CHECK(ts_row_record_get_field_count(first) == 2);
    CHECK(ts_row_record_get_int64(first, 0) == 1);
    CHECK(ts_row_record_get_data_type(first, 0) == TS_TYPE_INT64);
    CHECK_STR(ts_row_record_get_string(first, 1), "text");
    CHECK(!ts_row_record_is_null(first, 1));
    /* A getter of another kind gives its neutral value. */
    CHECK(ts_row_record_get_int32(first, 0) == 0);
    CHECK(ts_row_record_get_double(first, 0) == 0.0);
    CHECK_STR(ts_row_record_get_string(first, 0), "");
    CHECK(ts_row_record_get_date_int32(first, 0) == 0);
    /* The null cell of row 101. */
    CHECK(ts_row_record_is_null(second, 1));
    CHECK_STR(ts_row_record_get_string(second, 1), "");
    CHECK(ts_row_record_get_string_byte_length(second, 1) == 0);

    /* Neutral values for a NULL handle and for indexes out of range. */
    rows[0] = NULL;
    rows[1] = first;
    for (i = 0; i < 2; ++i) {
        /* With a NULL handle even index 0 gives neutral values. For `first`, which has fields 0
           and 1, index 2 is one past the end. */
        int index = i == 0 ? 0 : 2;
        CHECK(ts_row_record_get_data_type(rows[i], index) == TS_TYPE_NONE);
        CHECK(ts_row_record_get_data_type(rows[i], -1) == TS_TYPE_NONE);
        CHECK(!ts_row_record_get_bool(rows[i], index));
        CHECK(ts_row_record_get_int32(rows[i], index) == 0);
        CHECK(ts_row_record_get_int64(rows[i], index) == 0);
        CHECK(ts_row_record_get_float(rows[i], index) == 0.0f);
        CHECK(ts_row_record_get_double(rows[i], index) == 0.0);
        CHECK_STR(ts_row_record_get_string(rows[i], index), "");
        CHECK(ts_row_record_get_string_byte_length(rows[i], index) == 0);
        CHECK(ts_row_record_get_date_int32(rows[i], index) == 0);
        /* is_null answers true for a missing handle or field. It is the one getter whose neutral
           value is true. */
        CHECK(ts_row_record_is_null(rows[i], index));
    }
    /* The neutral timestamp is -1, not 0. */
    CHECK(ts_row_record_get_timestamp(NULL) == -1);
    CHECK(ts_row_record_get_field_count(NULL) == 0);
    ts_row_record_destroy(first);
    ts_row_record_destroy(second);
    ts_session_destroy(s);
}

/* Scripts the harness so the next query answers one row holding one DATE cell with `yyyymmdd`.
   Returns that row after destroying the data set, and the caller destroys the row. */
static CRowRecord_* scripted_date_row(CSession_* s, int32_t yyyymmdd) {
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    capi->script_date_row(yyyymmdd);
    CHECK_OK(ts_session_execute_query(s, "SELECT * FROM root.sg.d", &data));
    row = ts_dataset_next(data);
    CHECK(row != NULL);
    ts_dataset_destroy(data);
    return row;
}

void capi_date_rows(void) {
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    CRowRecord_* row;
    CHECK_OK(ts_session_open(s));
    /* A leap day comes back as the same yyyymmdd integer, 20240229. */
    row = scripted_date_row(s, 20240229);
    CHECK(ts_row_record_get_data_type(row, 0) == TS_TYPE_DATE);
    CHECK(ts_row_record_get_date_int32(row, 0) == 20240229);
    CHECK(!ts_row_record_is_null(row, 0));
    ts_row_record_destroy(row);
    /* The year 999 cannot be converted: 0, though the cell holds a date. */
    row = scripted_date_row(s, 9990101);
    /* The getter returns 0, yet is_null stays false. So a 0 from get_date_int32 cannot be taken to
       mean null. */
    CHECK(ts_row_record_get_date_int32(row, 0) == 0);
    CHECK(!ts_row_record_is_null(row, 0));
    ts_row_record_destroy(row);
    ts_session_destroy(s);
}
