/* Writes through a session handle: typed and text records, their counts and value pointers,
 * and tablets. */

#include <stdbool.h>
#include <stddef.h>

#include "capi_harness.h"
#include "orvex_c.h"

/* Opens a session with the harness address and fixed user. The caller destroys it. */
static CSession_* open_session(void) {
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    CHECK(s != NULL);
    CHECK_OK(ts_session_open(s));
    return s;
}

/* The one row of `sql`; the data set is destroyed before the row is returned. */
static CRowRecord_* only_row(CSession_* s, const char* sql) {
    CSessionDataSet_* data = NULL;
    CRowRecord_* row;
    CHECK_OK(ts_session_execute_query(s, sql, &data));
    row = ts_dataset_next(data);
    CHECK(row != NULL);
    /* A second next must be NULL with no error set, which proves the query returned exactly one
       row. */
    CHECK(ts_dataset_next(data) == NULL);
    CHECK_STR(ts_get_last_error(), "");
    ts_dataset_destroy(data);
    return row;
}

/* Returns -1 only when the query call itself fails. Otherwise it counts rows until next returns
   NULL, destroying each row and then the data set. */
int capi_count_rows(CSession_* s, const char* sql) {
    CSessionDataSet_* data = NULL;
    int n = 0;
    CRowRecord_* row;
    if (ts_session_execute_query(s, sql, &data) != TS_OK) return -1;
    while ((row = ts_dataset_next(data)) != NULL) {
        ++n;
        ts_row_record_destroy(row);
    }
    ts_dataset_destroy(data);
    return n;
}

/* One record with all eight types goes through ts_session_insert_record and is read back with the
   matching getter for each field. */
void capi_typed_record_round_trip(void) {
    CSession_* s = open_session();
    bool b = true;
    int32_t i32 = -7;
    int64_t i64 = 1234567890123LL;
    float f = 1.5f;
    double d = 2.25;
    static const char text[] = "ab\0cd"; /* cut at its first zero byte */
    int64_t ts = 99;
    /* A DATE value is three int32s: year, month, day. It reads back as the single integer
       20240229. */
    int32_t date[3] = {2024, 2, 29};
    const char* names[] = {"b", "i", "l", "f", "d", "t", "ts", "day"};
    const int types[] = {TS_TYPE_BOOLEAN, TS_TYPE_INT32, TS_TYPE_INT64,     TS_TYPE_FLOAT,
                         TS_TYPE_DOUBLE,  TS_TYPE_TEXT,  TS_TYPE_TIMESTAMP, TS_TYPE_DATE};
    /* values[i] points at the value for types[i]. TEXT passes the chars themselves and DATE passes
       the three-int array. */
    void* values[8];
    CRowRecord_* row;
    values[0] = &b;
    values[1] = &i32;
    values[2] = &i64;
    values[3] = &f;
    values[4] = &d;
    values[5] = (void*)text;
    values[6] = &ts;
    values[7] = date;

    /* Time 10 on root.sg.d, with all eight measurements. */
    CHECK_OK(ts_session_insert_record(s, "root.sg.d", 10, 8, names, types, values));
    row = only_row(s, "SELECT * FROM root.sg.d");
    CHECK(ts_row_record_get_timestamp(row) == 10);
    CHECK(ts_row_record_get_field_count(row) == 8);
    CHECK(ts_row_record_get_bool(row, 0));
    CHECK(ts_row_record_get_int32(row, 1) == -7);
    CHECK(ts_row_record_get_int64(row, 2) == 1234567890123LL);
    CHECK(ts_row_record_get_float(row, 3) == 1.5f);
    CHECK(ts_row_record_get_double(row, 4) == 2.25);
    CHECK_STR(ts_row_record_get_string(row, 5), "ab");
    CHECK(ts_row_record_get_string_byte_length(row, 5) == 2);
    /* The TIMESTAMP value is read back with the INT64 getter. */
    CHECK(ts_row_record_get_int64(row, 6) == 99);
    CHECK(ts_row_record_get_data_type(row, 7) == TS_TYPE_DATE);
    CHECK(ts_row_record_get_date_int32(row, 7) == 20240229);
    ts_row_record_destroy(row);

    /* The aligned form sends the same values with the flag. */
    CHECK_OK(
        ts_session_insert_aligned_record(s, "root.sg.al", 11, 2, names + 1, types + 1, values + 1));
    row = only_row(s, "SELECT * FROM root.sg.al");
    CHECK(ts_row_record_get_int32(row, 0) == -7);
    ts_row_record_destroy(row);

    /* A date the server form cannot hold fails in the session, and nothing is sent. */
    capi->clear_requests();
    /* values[7] points at `date`, so this edit changes the value the next call sends. */
    date[0] = 999;
    /* A single measurement starting at offset 7 sends only `day`, now holding year 999. */
    CHECK(ts_session_insert_record(s, "root.sg.d", 12, 1, names + 7, types + 7, values + 7) ==
          TS_ERR_OTHER);
    CHECK(strstr(ts_get_last_error(), "Year must be between 1000 and 9999") != NULL);
    /* The date is refused before any insertRecord request leaves the session. */
    CHECK(capi->request_count("insertRecord") == 0);
    ts_session_destroy(s);
}

/* Record and measurement counts are checked: zero passes with NULL arrays, any negative count
   fails before sending, and the same records with good counts are stored. */
void capi_record_counts(void) {
    CSession_* s = open_session();
    int32_t v = 1;
    const char* devices[] = {"root.sg.a", "root.sg.b"};
    const int64_t times[] = {1, 2};
    const int counts[] = {1, 1};
    const int bad_counts[] = {1, -1};
    const char* names[] = {"m"};
    const char** names_list[] = {names, names};
    const int types[] = {TS_TYPE_INT32};
    const int* types_list[] = {types, types};
    void* values[1];
    void** values_list[2];
    /* Both records share one names, types and values array: measurement m, INT32 1. */
    values[0] = &v;
    values_list[0] = values;
    values_list[1] = values;

    /* Count 0: empty lists reach the session. */
    CHECK_OK(ts_session_insert_records(s, 0, NULL, NULL, NULL, NULL, NULL, NULL));
    /* Zero measurements with NULL arrays also succeeds. */
    CHECK_OK(ts_session_insert_record(s, "root.sg.e", 1, 0, NULL, NULL, NULL));
    CHECK_OK(ts_session_insert_records_str(s, 0, NULL, NULL, NULL, NULL, NULL));

    /* Negative record or measurement counts: a length error, nothing sent. */
    capi->clear_requests();
    /* A record count of -1 is checked before any of the arrays are read. */
    CHECK(ts_session_insert_records(s, -1, devices, times, counts, names_list, types_list,
                                    values_list) == TS_ERR_OTHER);
    CHECK(strstr(ts_get_last_error(), "must not be negative") != NULL);
    /* bad_counts gives record 1 a measurement count of -1, so the whole call fails. */
    CHECK(ts_session_insert_records(s, 2, devices, times, bad_counts, names_list, types_list,
                                    values_list) == TS_ERR_OTHER);
    CHECK(ts_session_insert_aligned_records(s, 2, devices, times, bad_counts, names_list,
                                            types_list, values_list) == TS_ERR_OTHER);
    CHECK(ts_session_insert_records_of_one_device(s, "root.sg.a", -1, times, counts, names_list,
                                                  types_list, values_list, false) == TS_ERR_OTHER);
    CHECK(ts_session_insert_records_of_one_device(s, "root.sg.a", 2, times, bad_counts, names_list,
                                                  types_list, values_list, false) == TS_ERR_OTHER);
    /* A negative measurement count in a single record is refused the same way in both the typed
       and the text form. */
    CHECK(ts_session_insert_record(s, "root.sg.a", 1, -1, names, types, values) == TS_ERR_OTHER);
    CHECK(ts_session_insert_record_str(s, "root.sg.a", 1, -1, names, names) == TS_ERR_OTHER);
    CHECK(capi->request_count("") == 0);

    /* The same records with good counts go through. */
    CHECK_OK(ts_session_insert_records(s, 2, devices, times, counts, names_list, types_list,
                                       values_list));
    /* The aligned form writes the same devices at the same times again. */
    CHECK_OK(ts_session_insert_aligned_records(s, 2, devices, times, counts, names_list, types_list,
                                               values_list));
    /* root.sg.b got time 2 from both calls, which is still one row. */
    CHECK(capi_count_rows(s, "SELECT * FROM root.sg.b") == 1);
    ts_session_destroy(s);
}

/* A value pointer is read only for types that carry a value. A NULL one where a value is needed is
   refused before sending, with a message naming the value, record, measurement and device. */
void capi_typed_value_pointers(void) {
    CSession_* s = open_session();
    int32_t v = 5;
    const char* names[] = {"a", "n6", "n7", "n99"};
    /* Type codes 6, TS_TYPE_UNKNOWN and 99 are mixed with one INT32. */
    const int types[] = {TS_TYPE_INT32, 6, TS_TYPE_UNKNOWN, 99};
    void* values[4];
    /* Types without a value: their pointers are never read (an unreadable address here). */
    values[0] = &v;
    values[1] = (void*)(uintptr_t)1;
    values[2] = (void*)(uintptr_t)1;
    values[3] = NULL;
    /* The call succeeds as a single insertRecord without reading pointers 1 to 3. */
    CHECK_OK(ts_session_insert_record(s, "root.sg.p", 1, 4, names, types, values));
    CHECK(capi->request_count("insertRecord") == 1);

    /* A NULL pointer for a type with a value: refused, nothing sent. */
    capi->clear_requests();
    /* With a count of 1 only `a` is sent, and its INT32 pointer is now NULL. */
    values[0] = NULL;
    CHECK(ts_session_insert_record(s, "root.sg.p", 2, 1, names, types, values) ==
          TS_ERR_INVALID_ARGUMENT);
    CHECK_STR(ts_get_last_error(), "value 0 of record 0 (measurement a of device root.sg.p) is null "
                                   "but its type INT32 needs a value");
    CHECK(capi->request_count("") == 0);

    /* A failure part-way: record 0 converts (its copies are freed), record 1 is refused. */
    {
        static const char text[] = "kept";
        int64_t times[] = {3, 4};
        /* Both records carry t (TEXT) and i (INT32). */
        const int counts[] = {2, 2};
        const char* rec_names[] = {"t", "i"};
        const char** names_list[] = {rec_names, rec_names};
        const int rec_types[] = {TS_TYPE_TEXT, TS_TYPE_INT32};
        const int* types_list[] = {rec_types, rec_types};
        void* good[2];
        void* bad[2];
        void** values_list[2];
        const char* devices[] = {"root.sg.p", "root.sg.q"};
        good[0] = (void*)text;
        good[1] = &v;
        bad[0] = (void*)text;
        /* Record 1's INT32 pointer is NULL while its TEXT is fine, so the refusal names value 1 of
           record 1. */
        bad[1] = NULL;
        values_list[0] = good;
        values_list[1] = bad;
        /* -3 is TS_ERR_INVALID_ARGUMENT. */
        CHECK(ts_session_insert_records(s, 2, devices, times, counts, names_list, types_list,
                                        values_list) == -3);
        CHECK_STR(ts_get_last_error(), "value 1 of record 1 (measurement i of device root.sg.q) "
                                       "is null but its type INT32 needs a value");
        /* The one-device forms refuse the same record. The device comes from the argument, not the
           devices array. */
        CHECK(ts_session_insert_records_of_one_device(s, "root.sg.p", 2, times, counts, names_list,
                                                      types_list, values_list, false) == -3);
        CHECK(ts_session_insert_aligned_records_of_one_device(s, "root.sg.p", 2, times, counts,
                                                              names_list, types_list, values_list,
                                                              true) == -3);
        /* None of the three refused calls sent a request. */
        CHECK(capi->request_count("") == 0);
        /* The next call starts clean. */
        values_list[1] = good;
        times[0] = 40; /* out of order: the session sorts its copies, the caller's arrays stay */
        CHECK_OK(ts_session_insert_records_of_one_device(
            s, "root.sg.p", 2, times, counts, names_list, types_list, values_list, false));
        /* The caller's times array still holds 40 after the call. */
        CHECK(times[0] == 40);
        /* root.sg.p already has time 1 from the first insert. Times 4 and 40 are both at least 3,
           so 2 rows. */
        CHECK(capi_count_rows(s, "SELECT * FROM root.sg.p WHERE time >= 3") == 2);
    }
    ts_session_destroy(s);
}

/* Text records are written in the single and list forms, plain and aligned, and a refusal scripted
   on the server comes back as an execution error. */
void capi_text_records(void) {
    CSession_* s = open_session();
    const char* names[] = {"x", "y"};
    const char* values[] = {"1", "hello"};
    const char* devices[] = {"root.sg.t1", "root.sg.t2"};
    const int64_t times[] = {7, 8};
    /* Record 1 (root.sg.t2) takes only its first name and value: x = "1". */
    const int counts[] = {2, 1};
    const char** names_list[] = {names, names};
    const char** values_list[] = {values, values};
    CRowRecord_* row;

    CHECK_OK(ts_session_insert_record_str(s, "root.sg.t1", 5, 2, names, values));
    CHECK_OK(ts_session_insert_aligned_record_str(s, "root.sg.t3", 5, 2, names, values));
    CHECK_OK(ts_session_insert_records_str(s, 2, devices, times, counts, names_list, values_list));
    CHECK_OK(ts_session_insert_aligned_records_str(s, 2, devices, times, counts, names_list,
                                                   values_list));
    /* root.sg.t3 has only time 5. Field 1 is y. */
    row = only_row(s, "SELECT * FROM root.sg.t3");
    CHECK_STR(ts_row_record_get_string(row, 1), "hello");
    ts_row_record_destroy(row);
    /* t1 has time 5 from the single insert and time 7 from both list inserts, so 2 rows. */
    CHECK(capi_count_rows(s, "SELECT * FROM root.sg.t1") == 2);

    /* The server refuses: an execution failure with its text. */
    capi->script_status("insertStringRecord", 507, "type mismatch");
    CHECK(ts_session_insert_record_str(s, "root.sg.t1", 9, 2, names, values) == TS_ERR_EXECUTION);
    CHECK(strstr(ts_get_last_error(), "type mismatch") != NULL);
    ts_session_destroy(s);
}

/* Builds a tablet with one INT64 column v. Row r gets time first_time - r and that same number as
   its value; rows = 3 and first_time = 30 give times 30, 29, 28. */
static CTablet_* one_column_tablet(const char* device, int rows, int64_t first_time) {
    const char* names[] = {"v"};
    const int types[] = {TS_TYPE_INT64};
    CTablet_* t = ts_tablet_new(device, 1, names, types, rows);
    int r;
    CHECK(t != NULL);
    for (r = 0; r < rows; ++r) {
        CHECK_OK(ts_tablet_add_timestamp(t, r, first_time - r)); /* descending */
        CHECK_OK(ts_tablet_add_value_int64(t, 0, r, first_time - r));
    }
    return t;
}

void capi_tablet_inserts(void) {
    CSession_* s = open_session();
    CTablet_* a = one_column_tablet("root.sg.ta", 3, 30);
    CTablet_* b = one_column_tablet("root.sg.tb", 2, 20);
    CTablet_* c = one_column_tablet("root.sg.tc", 3, 30);
    CTablet_* d = one_column_tablet("root.sg.td", 2, 20);
    /* A single row at time 100 for root.sg.tc, the device `c` also uses. */
    CTablet_* later = one_column_tablet("root.sg.tc", 1, 100);
    const char* ids[] = {"root.sg.tc", "root.sg.td", "root.sg.tc"};
    /* The second tablet is NULL, so the list call fails on it. */
    CTablet_* with_null[] = {a, NULL};
    CTablet_* twice[] = {c, d, later};
    CRowRecord_* row;

    capi->clear_requests();
    CHECK_FAILS(ts_session_insert_tablet(s, NULL, false), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_session_insert_aligned_tablet(s, NULL, false), TS_ERR_NULL_HANDLE,
                "tablet is null");
    CHECK_FAILS(ts_session_insert_tablets(s, 2, ids, with_null, false), TS_ERR_NULL_HANDLE,
                "tablet is null");
    /* -4 is TS_ERR_NULL_HANDLE. */
    CHECK_FAILS(ts_session_insert_aligned_tablets(s, 2, ids, with_null, false), -4,
                "tablet is null");
    CHECK_FAILS(ts_session_insert_tablet(NULL, a, false), TS_ERR_NULL_HANDLE, "session is null");
    /* A negative tablet count fails with TS_ERR_OTHER, without a specific message being checked. */
    CHECK(ts_session_insert_tablets(s, -1, ids, twice, false) == TS_ERR_OTHER);
    /* None of the refused calls sent a request. */
    CHECK(capi->request_count("") == 0);

    /* Unsorted rows are put in time order inside the handle's tablet. */
    CHECK_OK(ts_session_insert_tablet(s, a, false));
    CHECK(capi_count_rows(s, "SELECT * FROM root.sg.ta") == 3);
    CHECK_OK(ts_session_insert_aligned_tablet(s, b, false));
    CHECK(capi_count_rows(s, "SELECT * FROM root.sg.tb") == 2);

    /* A device given twice keeps the tablet given last. */
    CHECK_OK(ts_session_insert_tablets(s, 3, ids, twice, false));
    /* tc appears at index 0 and again at index 2. Only `later`'s row at time 100 is stored, not
       c's three rows. */
    row = only_row(s, "SELECT * FROM root.sg.tc");
    CHECK(ts_row_record_get_timestamp(row) == 100);
    ts_row_record_destroy(row);
    {
        const char* aligned_ids[] = {"root.sg.tb"};
        CTablet_* aligned[] = {b};
        CHECK_OK(ts_session_insert_aligned_tablets(s, 1, aligned_ids, aligned, true));
    }

    /* A skipped row, a row count without times, a cell without value or null mark: refused
     * with the row named, nothing sent and nothing stored at time 0. */
    {
        const char* names[] = {"x", "y"};
        const int types[] = {TS_TYPE_DOUBLE, TS_TYPE_INT32};
        /* Two columns and room for three rows. */
        CTablet_* gap = ts_tablet_new("root.sg.gap", 2, names, types, 3);
        int64_t rc;
        capi->clear_requests();
        /* Only row 2 gets a time and values, yet rows 0 and 1 count as in use and have no time, so
           the insert is refused. */
        CHECK_OK(ts_tablet_add_timestamp(gap, 2, 5000));
        CHECK_OK(ts_tablet_add_value_double(gap, 0, 2, 2.5));
        CHECK_OK(ts_tablet_add_value_int32(gap, 1, 2, 1));
        rc = ts_session_insert_tablet(s, gap, false);
        CHECK(rc != TS_OK);
        CHECK(strstr(ts_get_last_error(), "row 0 is in use") != NULL);
        CHECK(strstr(ts_get_last_error(), "never given a time") != NULL);
        ts_tablet_reset(gap);
        /* After reset, a row count of 1 puts row 0 in use without a time, which gives the same
           refusal. */
        CHECK_OK(ts_tablet_set_row_count(gap, 1));
        CHECK(ts_session_insert_tablet(s, gap, false) != TS_OK);
        CHECK(strstr(ts_get_last_error(), "row 0 is in use") != NULL);
        CHECK_OK(ts_tablet_add_timestamp(gap, 0, 3000));
        CHECK_OK(ts_tablet_add_value_double(gap, 0, 0, 0.5));
        /* Row 0 now has a time and x, but y has neither a value nor a null mark. */
        CHECK(ts_session_insert_tablet(s, gap, false) != TS_OK);
        CHECK(strstr(ts_get_last_error(), "row 0 of column y") != NULL);
        CHECK(capi->request_count("insertTablet") == 0);
        /* Marked null, the cell is filled: the one row is stored at its own time. */
        CHECK_OK(ts_tablet_add_null(gap, 1, 0));
        CHECK_OK(ts_session_insert_tablet(s, gap, false));
        row = only_row(s, "SELECT * FROM root.sg.gap");
        CHECK(ts_row_record_get_timestamp(row) == 3000);
        ts_row_record_destroy(row);
        ts_tablet_destroy(gap);
    }

    ts_tablet_destroy(a);
    ts_tablet_destroy(b);
    ts_tablet_destroy(c);
    ts_tablet_destroy(d);
    ts_tablet_destroy(later);
    ts_session_destroy(s);
}

/* The field index of the column named `name` in the rows of `data` (-1 when absent): column
 * 0 is the time, so field i is column i + 1. */
static int field_of(CSessionDataSet_* data, const char* name) {
    int i;
    for (i = 1; i < ts_dataset_get_column_count(data); ++i) {
        if (strcmp(ts_dataset_get_column_name(data, i), name) == 0) return i - 1;
    }
    return -1;
}

/* A tablet mixing dates, values and null marks is inserted, and the cells are read back by column
   name, checking values and is_null for each row. */
void capi_tablet_nulls_and_dates(void) {
    CSession_* s = open_session();
    const char* names[] = {"day", "v", "s"};
    const int types[] = {TS_TYPE_DATE, TS_TYPE_INT32, TS_TYPE_TEXT};
    CTablet_* t = ts_tablet_new("root.sg.nd", 3, names, types, 3);
    CSessionDataSet_* data = NULL;
    CRowRecord_* rows[3];
    int day;
    int v;
    int text;
    int r;
    CHECK(t != NULL);
    /* Row 0: a date, a value, a null text. Row 1: two nulls. Row 2: every cell set. */
    CHECK_OK(ts_tablet_add_timestamp(t, 0, 1));
    CHECK_OK(ts_tablet_add_value_date(t, 0, 0, 2024, 2, 29));
    CHECK_OK(ts_tablet_add_value_int32(t, 1, 0, 5));
    CHECK_OK(ts_tablet_add_null(t, 2, 0));
    CHECK_OK(ts_tablet_add_timestamp(t, 1, 2));
    CHECK_OK(ts_tablet_add_null(t, 0, 1));
    CHECK_OK(ts_tablet_add_null(t, 1, 1));
    CHECK_OK(ts_tablet_add_value_string(t, 2, 1, "x"));
    CHECK_OK(ts_tablet_add_timestamp(t, 2, 3));
    CHECK_OK(ts_tablet_add_value_date(t, 0, 2, 1999, 12, 31));
    CHECK_OK(ts_tablet_add_value_int32(t, 1, 2, 7));
    CHECK_OK(ts_tablet_add_value_string(t, 2, 2, "y"));
    /* The last argument is passed as true here, unlike the other tablet inserts in this file. */
    CHECK_OK(ts_session_insert_tablet(s, t, true));

    CHECK_OK(ts_session_execute_query(s, "SELECT * FROM root.sg.nd", &data));
    /* Fields are found by column name rather than assuming the order day, v, s. */
    day = field_of(data, "root.sg.nd.day");
    v = field_of(data, "root.sg.nd.v");
    text = field_of(data, "root.sg.nd.s");
    CHECK(day >= 0 && v >= 0 && text >= 0);
    for (r = 0; r < 3; ++r) {
        rows[r] = ts_dataset_next(data);
        CHECK(rows[r] != NULL);
        /* Stops the case so the checks below never read a row that is not there. */
        if (rows[r] == NULL) return;
        /* Rows must arrive at times 1, 2 and 3. */
        CHECK(ts_row_record_get_timestamp(rows[r]) == r + 1);
    }
    CHECK(ts_dataset_next(data) == NULL);
    CHECK_STR(ts_get_last_error(), "");
    ts_dataset_destroy(data);

    CHECK(ts_row_record_get_data_type(rows[0], day) == TS_TYPE_DATE);
    CHECK(ts_row_record_get_date_int32(rows[0], day) == 20240229);
    CHECK(ts_row_record_get_int32(rows[0], v) == 5);
    CHECK(ts_row_record_is_null(rows[0], text));
    CHECK(!ts_row_record_is_null(rows[0], day) && !ts_row_record_is_null(rows[0], v));

    CHECK(ts_row_record_is_null(rows[1], day));
    CHECK(ts_row_record_is_null(rows[1], v));
    /* The null date cell reads as 0. */
    CHECK(ts_row_record_get_date_int32(rows[1], day) == 0);
    CHECK_STR(ts_row_record_get_string(rows[1], text), "x");

    /* 1999, 12, 31 reads back as 19991231. */
    CHECK(ts_row_record_get_date_int32(rows[2], day) == 19991231);
    CHECK(ts_row_record_get_int32(rows[2], v) == 7);
    CHECK_STR(ts_row_record_get_string(rows[2], text), "y");
    CHECK(!ts_row_record_is_null(rows[2], day) && !ts_row_record_is_null(rows[2], text));
    for (r = 0; r < 3; ++r) ts_row_record_destroy(rows[r]);

    ts_tablet_destroy(t);
    ts_session_destroy(s);
}
