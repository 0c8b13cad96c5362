/* Batch writers over tree-model and table-model session handles. */

#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include "capi_harness.h"
#include "orvex_c.h"

/* Drives the tree-model writer against the scripted node: bad arguments give NULL or a failure
   with the last error set, buffered rows reach the node only when flushed here, a refused send is
   reported by the flush that sends it, and rows still buffered are sent when the writer is
   destroyed. */
void capi_batch_writer_tree(void) {
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    CBatchWriter_* w;
    double d = 1.5;
    int32_t i = 7;
    /* A date value is handed over as three int32 values (year, month, day) behind one pointer. */
    int32_t date[3] = {2024, 2, 29};
    const char* names[] = {"d", "i", "day"};
    const int types[] = {TS_TYPE_DOUBLE, TS_TYPE_INT32, TS_TYPE_DATE};
    const int wrong_types[] = {TS_TYPE_INT32};
    const int categories[] = {TS_COLUMN_FIELD};
    void* values[3];
    /* With every pointer NULL, the row that uses this array holds only null values. */
    void* nulls[3] = {NULL, NULL, NULL};
    int64_t t;
    CHECK(s != NULL);
    CHECK_OK(ts_session_open(s));
    values[0] = &d;
    values[1] = &i;
    values[2] = date;

    /* The constructor returns NULL and sets the last error for a null session, a maxRows of zero
       or less, and a negative maxDelayMs. */
    CHECK(ts_batch_writer_new(NULL, 10, 0) == NULL);
    CHECK_STR(ts_get_last_error(), "session is null");
    CHECK(ts_batch_writer_new(s, 0, 0) == NULL);
    CHECK_STR(ts_get_last_error(), "maxRows must be positive");
    CHECK(ts_batch_writer_new(s, 10, -1) == NULL);
    CHECK_STR(ts_get_last_error(), "maxDelayMs must not be negative");
    CHECK_FAILS(ts_batch_writer_add(NULL, "root.sg.w", 1, 1, names, types, values),
                TS_ERR_NULL_HANDLE, "batch writer is null");
    CHECK_FAILS(ts_batch_writer_flush(NULL), TS_ERR_NULL_HANDLE, "batch writer is null");
    /* Destroying a null writer is accepted, with no status to check. */
    ts_batch_writer_destroy(NULL);

    w = ts_batch_writer_new(s, 1000, 0);
    CHECK(w != NULL);
    /* A NULL value pointer is a null value; a row may name fewer measurements. */
    for (t = 0; t < 10; ++t) {
        /* Even times name all three measurements and odd times only "d"; time 4 passes all-null
           values, giving ten accepted rows for root.sg.w. */
        CHECK_OK(ts_batch_writer_add(w, "root.sg.w", t, t % 2 == 0 ? 3 : 1, names, types,
                                     t == 4 ? nulls : values));
    }
    /* A type other than the buffered one: refused, nothing buffered. */
    CHECK(ts_batch_writer_add(w, "root.sg.w", 10, 1, names, wrong_types, values) == TS_ERR_OTHER);
    /* The refusal names the measurement, the device and both types, and nothing of the row is
       buffered. */
    CHECK(strstr(ts_get_last_error(), "measurement d of device root.sg.w has type INT32, "
                                      "but its buffered rows have type DOUBLE") != NULL);
    /* A negative measurement count is refused, and so is a table-model row on a tree-model writer. */
    CHECK(ts_batch_writer_add(w, "root.sg.w", 10, -1, names, types, values) == TS_ERR_OTHER);
    CHECK(ts_batch_writer_add_row(w, "t", 1, 1, names, types, categories, values) == TS_ERR_OTHER);
    /* Ten rows are far below maxRows 1000, so nothing has been sent before the flush. */
    CHECK(capi->request_count("insertTablets") == 0);
    CHECK_OK(ts_batch_writer_flush(w));
    CHECK(capi->request_count("insertTablets") == 1);

    /* A refused send: the flush reports it with the number of rows not stored. */
    CHECK_OK(ts_batch_writer_add(w, "root.sg.v", 1, 1, names, types, values));
    /* The node refuses the next insertTablets request with status 500. */
    capi->script_status("insertTablets", 500, "disk full");
    CHECK(ts_batch_writer_flush(w) == TS_ERR_EXECUTION);
    CHECK_STR(ts_get_last_error(), "BatchWriter: 1 row was not stored (root.sg.v): 500: disk full");
    /* The lost row is not buffered again, so the next flush has nothing to fail on. */
    CHECK_OK(ts_batch_writer_flush(w));
    /* The same refusal of the session's grouped insert is a plain failure. */
    {
        const char* ids[] = {"root.sg.v"};
        /* The same scripted refusal through the session's own grouped insert gives TS_ERR_OTHER,
           not TS_ERR_EXECUTION. */
        CTablet_* tablet = ts_tablet_new("root.sg.v", 1, names, types, 1);
        CTablet_* tablets[1];
        CHECK(tablet != NULL);
        CHECK_OK(ts_tablet_add_timestamp(tablet, 0, 1));
        CHECK_OK(ts_tablet_add_value_double(tablet, 0, 0, 2.5));
        tablets[0] = tablet;
        capi->script_status("insertTablets", 500, "disk full");
        CHECK_FAILS(ts_session_insert_tablets(s, 1, ids, tablets, false), TS_ERR_OTHER,
                    "500: disk full");
        ts_tablet_destroy(tablet);
    }

    /* Rows left at destruction are sent then. */
    CHECK_OK(ts_batch_writer_add(w, "root.sg.w", 100, 1, names, types, values));
    /* Destroying the writer sends the row at time 100 that is still buffered. */
    ts_batch_writer_destroy(w);
    /* Row 4 holds only nulls, so the node keeps no point of it. */
    CHECK(capi_count_rows(s, "SELECT * FROM root.sg.w") == 10);
    /* The only row of root.sg.v was refused, so the count is zero or negative. */
    CHECK(capi_count_rows(s, "SELECT * FROM root.sg.v") <= 0);
    ts_session_destroy(s);
}

/* Drives the table-model writer: it refuses tree-model rows and rows without categories, and six
   rows with maxRows 4 all reach the table readings after the flush and the destroy. */
void capi_batch_writer_table(void) {
    CTableSession_* s = ts_table_session_new(capi->host, capi->port, "vane", "vane", NULL);
    CBatchWriter_* w;
    const char* columns[] = {"region", "temp"};
    const int types[] = {TS_TYPE_STRING, TS_TYPE_DOUBLE};
    const int categories[] = {TS_COLUMN_TAG, TS_COLUMN_FIELD};
    double temp = 20.5;
    void* values[2];
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    int rows = 0;
    int64_t t;
    CHECK(s != NULL);
    CHECK_OK(ts_table_session_execute_non_query(s, "CREATE DATABASE db1"));
    CHECK_OK(ts_table_session_execute_non_query(s, "USE db1"));
    values[0] = (void*)"north";
    values[1] = &temp;

    CHECK(ts_batch_writer_new_table(NULL, 10, 0) == NULL);
    CHECK_STR(ts_get_last_error(), "session is null");
    w = ts_batch_writer_new_table(s, 4, 0);
    CHECK(w != NULL);
    /* A tree-model add on a table writer is refused. */
    CHECK(ts_batch_writer_add(w, "root.sg.d", 1, 1, columns + 1, types + 1, values + 1) ==
          TS_ERR_OTHER);
    CHECK_FAILS(ts_batch_writer_add_row(w, "readings", 1, 2, columns, types, NULL, values),
                TS_ERR_INVALID_ARGUMENT, "categories is null");
    for (t = 0; t < 6; ++t) {
        CHECK_OK(ts_batch_writer_add_row(w, "readings", t, 2, columns, types, categories, values));
    }
    CHECK_OK(ts_batch_writer_flush(w));
    ts_batch_writer_destroy(w);

    CHECK_OK(ts_table_session_execute_query(s, "SELECT * FROM readings", &data));
    /* Each record is counted and destroyed; the total must be the six rows added. */
    while ((row = ts_dataset_next(data)) != NULL) {
        ++rows;
        ts_row_record_destroy(row);
    }
    ts_dataset_destroy(data);
    CHECK(rows == 6);
    ts_table_session_destroy(s);
}

/* What the error callback saw. */
typedef struct seen_failures {
    int calls;
    /* Sum of rowsLost over every call, not only the last one. */
    int64_t rows;
    /* Copied with one byte to spare, so the zero left by the memset that clears the struct ends
       the string. */
    char message[256];
    CBatchWriter_* writer; /* flushed from the callback when set */
    int64_t flush_status;
    char flush_error[256];
} seen_failures;

/* Records each failure the writer reports; when a writer is set, it also calls flush from inside
   the callback and keeps that call's status and error. */
static void remember_failure(void* user, const char* message, int64_t rowsLost) {
    seen_failures* seen = (seen_failures*)user;
    ++seen->calls;
    seen->rows += rowsLost;
    strncpy(seen->message, message, sizeof seen->message - 1);
    if (seen->writer != NULL) {
        seen->flush_status = ts_batch_writer_flush(seen->writer);
        strncpy(seen->flush_error, ts_get_last_error(), sizeof seen->flush_error - 1);
    }
}

/* Calls of `op` reach `count` within about five seconds. */
static int served_soon(const char* op, int count) {
    /* A 10 ms pause over 500 tries gives the five seconds. */
    struct timespec pause = {0, 10 * 1000 * 1000};
    int i;
    for (i = 0; i < 500; ++i) {
        if (capi->request_count(op) >= count) return 1;
        nanosleep(&pause, NULL);
    }
    return 0;
}

/* Checks the option defaults and the refusal of bad options, then shows that maxRowsPerTablet and
   maxBufferedBytes apply and how a failed send reaches the error callback. */
void capi_batch_writer_options(void) {
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    TsBatchWriterOptions o;
    CBatchWriter_* w;
    seen_failures seen;
    double d = 1.5;
    char text[8192];
    const char* names[] = {"d", "s"};
    const int types[] = {TS_TYPE_DOUBLE, TS_TYPE_TEXT};
    void* values[2];
    int64_t t;
    CHECK(s != NULL);
    CHECK_OK(ts_session_open(s));
    memset(&seen, 0, sizeof seen);
    /* 8191 'x' bytes and a terminator: one row carrying this text is larger than the 4096-byte
       bound set below. */
    memset(text, 'x', sizeof text - 1);
    text[sizeof text - 1] = '\0';
    values[0] = &d;
    values[1] = text;

    ts_batch_writer_options_init(NULL);
    ts_batch_writer_options_init(&o);
    /* The defaults that init writes, which a NULL options pointer also selects. */
    CHECK(o.maxRowsPerTablet == 10000 && o.maxDelayMs == 1000 && o.maxBufferedRows == 1000000);
    CHECK(o.maxBufferedBytes == 64 * 1024 * 1024 && o.maxWaitMs == 60000);
    CHECK(o.closeTimeoutMs == 30000);
    CHECK(ts_batch_writer_new_with_options(NULL, &o) == NULL);
    CHECK_STR(ts_get_last_error(), "session is null");
    o.maxBufferedBytes = 0;
    CHECK(ts_batch_writer_new_with_options(s, &o) == NULL);
    CHECK_STR(ts_get_last_error(), "maxBufferedBytes must be positive");
    ts_batch_writer_options_init(&o);
    /* A negative closeTimeoutMs is refused, like a zero maxBufferedBytes. */
    o.closeTimeoutMs = -1;
    CHECK(ts_batch_writer_new_with_options(s, &o) == NULL);
    ts_batch_writer_options_init(&o);
    w = ts_batch_writer_new_with_options(s, NULL); /* the defaults */
    CHECK(w != NULL);
    ts_batch_writer_destroy(w);

    /* The options apply: three rows fill a tablet, which the writer's thread sends; a row
     * larger than the byte bound is refused. */
    o.maxRowsPerTablet = 3;
    o.maxDelayMs = 0;
    o.maxBufferedBytes = 4096;
    w = ts_batch_writer_new_with_options(s, &o);
    CHECK(w != NULL);
    /* A count of 2 includes the 8191-byte text, so the row exceeds maxBufferedBytes and is
       refused. */
    CHECK(ts_batch_writer_add(w, "root.sg.o", 1, 2, names, types, values) == TS_ERR_OTHER);
    CHECK(strstr(ts_get_last_error(), "more than maxBufferedBytes") != NULL);
    /* These rows carry only "d"; three of them fill a tablet of maxRowsPerTablet 3, and the
       writer's own thread sends it, so the test polls rather than flushes. */
    for (t = 0; t < 3; ++t) CHECK_OK(ts_batch_writer_add(w, "root.sg.o", t, 1, names, types, values));
    CHECK(served_soon("insertTablets", 1));

    /* A refusal reaches the callback with its count, then the flush as an execution
     * failure. A flush from the callback fails at once instead of waiting for itself. */
    CHECK_FAILS(ts_batch_writer_set_error_callback(NULL, remember_failure, &seen),
                TS_ERR_NULL_HANDLE, "batch writer is null");
    CHECK_OK(ts_batch_writer_set_error_callback(w, remember_failure, &seen));
    seen.writer = w;
    CHECK_OK(ts_batch_writer_add(w, "root.sg.p", 1, 1, names, types, values));
    CHECK_OK(ts_batch_writer_add(w, "root.sg.p", 2, 1, names, types, values));
    capi->script_status("insertTablets", 500, "disk full");
    /* Both rows of root.sg.p are lost, and the flush reports them as one execution failure
       counting 2 rows. */
    CHECK(ts_batch_writer_flush(w) == TS_ERR_EXECUTION);
    CHECK(strstr(ts_get_last_error(), "2 rows were not stored (root.sg.p): 500: disk full") != NULL);
    CHECK(seen.calls == 1);
    CHECK(seen.rows == 2);
    CHECK(strstr(seen.message, "disk full") != NULL);
    /* The flush made inside the callback returns TS_ERR_OTHER at once, with an error about its own
       error callback. */
    CHECK(seen.flush_status == TS_ERR_OTHER);
    CHECK(strstr(seen.flush_error, "own error callback") != NULL);
    /* NULL for both the function and the user pointer unsets the callback before the writer is
       destroyed. */
    CHECK_OK(ts_batch_writer_set_error_callback(w, NULL, NULL));
    ts_batch_writer_destroy(w);
    ts_session_destroy(s);
}
