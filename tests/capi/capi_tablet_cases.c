/* Tablet handles on their own. */

#include <stdbool.h>
#include <stddef.h>

#include "capi_harness.h"
#include "orvex_c.h"

/* Fillings of a two-column tablet (x DOUBLE, y INT32) that an insert refuses. */
static void skip_row_0(CTablet_* t) {
    /* Only row 1 is filled; giving it a time raises the row count to 2, so row 0 is counted as in
       use but never got a time, which is what the first case's words expect. */
    CHECK_OK(ts_tablet_add_timestamp(t, 1, 5000));
    CHECK_OK(ts_tablet_add_value_double(t, 0, 1, 2.5));
    CHECK_OK(ts_tablet_add_value_int32(t, 1, 1, 1));
}

/* Rows 0 and 1 get times 100 and 101 and an x value, but y is set only in row 0, so column 1 of
   row 1 stays empty; the refusal names the ts_tablet_add_null(tablet, 1, 1) call that would mark
   it. */
static void leave_cell_y1(CTablet_* t) {
    int r;
    for (r = 0; r < 2; ++r) {
        CHECK_OK(ts_tablet_add_timestamp(t, r, 100 + r));
        CHECK_OK(ts_tablet_add_value_double(t, 0, r, 0.5));
    }
    CHECK_OK(ts_tablet_add_value_int32(t, 1, 0, 7));
}

/* A C tablet's refusals name the C calls, never the C++ ones. */
static void tablet_refusals_name_c_calls(void) {
    const char* names[] = {"x", "y"};
    const int types[] = {TS_TYPE_DOUBLE, TS_TYPE_INT32};
    /* Words from the C++ side that a C caller must not see in any refusal. */
    const char* cpp_words[] = {"bitMaps", "addValue", "addTimestamp", "rowSize", "int32_t"};
    struct {
        void (*fill)(CTablet_*);
        const char* words[3];
    } cases[] = {
        {skip_row_0,
         {"row 0 is in use", "the row count is 2", "never given a time with ts_tablet_add_timestamp"}},
        {leave_cell_y1,
         {"row 1 of column y", "given a value with ts_tablet_add_value_int32",
          "mark it null with ts_tablet_add_null(tablet, 1, 1)"}},
    };
    CSession_* s = ts_session_new(capi->host, capi->port, "vane", "vane");
    size_t c, w;
    CHECK_OK(ts_session_open(s));
    for (c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
        /* A new tablet for each case, so one filling cannot leave cells behind for the next. */
        CTablet_* t = ts_tablet_new("root.sg.refused", 2, names, types, 3);
        const char* text;
        cases[c].fill(t);
        CHECK(ts_session_insert_tablet(s, t, false) != TS_OK);
        text = ts_get_last_error();
        for (w = 0; w < 3; ++w) CHECK(strstr(text, cases[c].words[w]) != NULL);
        CHECK(strstr(text, "root.sg.refused") != NULL);
        for (w = 0; w < sizeof(cpp_words) / sizeof(cpp_words[0]); ++w) {
            CHECK(strstr(text, cpp_words[w]) == NULL);
        }
        ts_tablet_destroy(t);
    }
    ts_session_close(s);
    ts_session_destroy(s);

    /* A value the column cannot take names the C function that fits the column. */
    {
        CTablet_* t = ts_tablet_new("root.sg.refused", 2, names, types, 3);
        CHECK_OK(ts_tablet_add_timestamp(t, 0, 1));
        /* A double into the INT32 column y is TS_ERR_OTHER, not an argument error, and the text
           points to the int32 setter rather than giving generic advice. */
        CHECK(ts_tablet_add_value_double(t, 1, 0, 1.5) == TS_ERR_OTHER);
        CHECK(strstr(ts_get_last_error(), "write it with ts_tablet_add_value_int32") != NULL);
        CHECK(strstr(ts_get_last_error(), "pass a value of type") == NULL);
        ts_tablet_destroy(t);
    }
}

/* One column of each of six types, so each setter can be tried against a column that takes it; the
   insert refusal cases run at the end. */
void capi_tablet_functions(void) {
    const char* names[] = {"b", "i", "l", "f", "d", "s"};
    const int types[] = {TS_TYPE_BOOLEAN, TS_TYPE_INT32,  TS_TYPE_INT64,
                         TS_TYPE_FLOAT,   TS_TYPE_DOUBLE, TS_TYPE_TEXT};
    /* 6 has no column kind, so creation fails and the message names the number as given. */
    const int bad_types[] = {TS_TYPE_INT32, 6};
    const int unknown_types[] = {TS_TYPE_UNKNOWN, TS_TYPE_INT32};
    CTablet_* t;

    /* Types without a column kind, negative counts and capacities: NULL with the reason. */
    CHECK(ts_tablet_new("root.sg.d", 2, names, bad_types, 4) == NULL);
    CHECK(strstr(ts_get_last_error(), "Data type 6 is not supported.") != NULL);
    CHECK(ts_tablet_new("root.sg.d", 2, names, unknown_types, 4) == NULL);
    CHECK(strstr(ts_get_last_error(), "Data type 7 is not supported.") != NULL);
    CHECK(ts_tablet_new("root.sg.d", -1, names, types, 4) == NULL);
    CHECK(strstr(ts_get_last_error(), "must not be negative") != NULL);
    CHECK(ts_tablet_new("root.sg.d", 1, names, types, -1) == NULL);
    /* A negative capacity only has to leave some reason; its wording is not checked. */
    CHECK(strlen(ts_get_last_error()) > 0);

    t = ts_tablet_new("root.sg.d", 6, names, types, 10);
    CHECK(t != NULL);
    CHECK(ts_tablet_get_row_count(t) == 0);

    /* Row indexes: -1 is out of range and changes nothing; 4 makes five rows. */
    CHECK(ts_tablet_add_timestamp(t, -1, 1) == TS_ERR_INVALID_ARGUMENT);
    CHECK(strstr(ts_get_last_error(), "Tablet::addTimestamp(), rowIndex >= maxRowNumber.") != NULL);
    CHECK(ts_tablet_get_row_count(t) == 0);
    /* With a capacity of 10 the rows are 0 to 9, so 10 is out of range. */
    CHECK(ts_tablet_add_timestamp(t, 10, 1) == TS_ERR_INVALID_ARGUMENT);
    /* A value before its row exists. */
    CHECK(ts_tablet_add_value_int32(t, 1, 0, 5) == TS_ERR_INVALID_ARGUMENT);
    CHECK(strstr(ts_get_last_error(), "ts_tablet_add_timestamp(tablet, 0, time) first") != NULL);
    /* Giving row 4 a time raises the count to 5, so rows 0 to 3 count as in use even without times
       of their own. */
    CHECK_OK(ts_tablet_add_timestamp(t, 4, 44));
    CHECK(ts_tablet_get_row_count(t) == 5);

    CHECK_OK(ts_tablet_add_value_bool(t, 0, 4, true));
    CHECK_OK(ts_tablet_add_value_int32(t, 1, 4, 5));
    CHECK_OK(ts_tablet_add_value_int64(t, 2, 4, 6));
    /* Row 3 is usable because the count is 5; an INT32 value goes into the INT64 column. */
    CHECK_OK(ts_tablet_add_value_int32(t, 2, 3, 6)); /* widened into the INT64 column */
    CHECK_OK(ts_tablet_add_value_float(t, 3, 4, 1.5f));
    CHECK_OK(ts_tablet_add_value_double(t, 4, 4, 2.5));
    CHECK_OK(ts_tablet_add_value_string(t, 5, 4, "text"));
    /* Column out of range, negative indexes, a value the column cannot take. */
    CHECK(ts_tablet_add_value_int32(t, 6, 0, 1) == TS_ERR_INVALID_ARGUMENT);
    CHECK(strstr(ts_get_last_error(), "the tablet has 6 columns (0 to 5)") != NULL);
    CHECK(ts_tablet_add_value_int32(t, -1, 0, 1) == TS_ERR_INVALID_ARGUMENT);
    CHECK(ts_tablet_add_value_double(t, 1, -1, 1.0) == TS_ERR_INVALID_ARGUMENT);
    /* Unlike the index errors above, a type mismatch is TS_ERR_OTHER, and the text gives both the
       parameter type and the column's declared type. */
    CHECK(ts_tablet_add_value_double(t, 1, 0, 1.0) == TS_ERR_OTHER);
    CHECK(strstr(ts_get_last_error(), "Error: Parameter type double") != NULL);
    CHECK(strstr(ts_get_last_error(), "column i is declared INT32") != NULL);
    /* A NULL string is refused as an argument error, not stored. */
    CHECK(ts_tablet_add_value_string(t, 5, 0, NULL) == TS_ERR_INVALID_ARGUMENT);

    /* Dates and nulls: the bounds of the value setters; a date only into a DATE column. */
    CHECK(ts_tablet_add_value_date(t, 1, 4, 2024, 2, 29) == TS_ERR_OTHER);
    CHECK(ts_tablet_add_value_date(t, 9, 4, 2024, 2, 29) == TS_ERR_INVALID_ARGUMENT);
    CHECK(ts_tablet_add_value_date(t, 1, -1, 2024, 2, 29) == TS_ERR_INVALID_ARGUMENT);
    CHECK_OK(ts_tablet_add_null(t, 5, 4));
    /* Row 0 is in use (count 5), so a null mark there is accepted. */
    CHECK_OK(ts_tablet_add_null(t, 0, 0));
    CHECK_FAILS(ts_tablet_add_null(t, 6, 0), TS_ERR_INVALID_ARGUMENT,
                "ts_tablet_add_null: column 6 does not exist; the tablet has 6 columns (0 to 5)");
    CHECK_FAILS(ts_tablet_add_null(t, -1, 0), TS_ERR_INVALID_ARGUMENT,
                "ts_tablet_add_null: column -1 does not exist; the tablet has 6 columns (0 to 5)");
    /* Row 5 equals the count of 5, so it is not in use yet; the message offers both ways to make
       it usable. */
    CHECK_FAILS(ts_tablet_add_null(t, 0, 5), TS_ERR_INVALID_ARGUMENT,
                "ts_tablet_add_null: row 5 is not in use yet (the row count is 5); give it a "
                "time with ts_tablet_add_timestamp(tablet, 5, time) first, or raise the row "
                "count with ts_tablet_set_row_count");
    /* A negative row is reported against the capacity of 10, not the row count. */
    CHECK_FAILS(ts_tablet_add_null(t, 0, -1), TS_ERR_INVALID_ARGUMENT,
                "ts_tablet_add_null: row -1 does not exist; the tablet has room for 10 rows "
                "(0 to 9), as given to ts_tablet_new");
    CHECK_FAILS(ts_tablet_add_null(NULL, 0, 0), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_date(NULL, 0, 0, 2024, 1, 1), TS_ERR_NULL_HANDLE,
                "tablet is null");

    /* Row counts: both ends accepted. */
    CHECK_OK(ts_tablet_set_row_count(t, 10));
    CHECK(ts_tablet_get_row_count(t) == 10);
    CHECK_OK(ts_tablet_set_row_count(t, 0));
    CHECK_FAILS(ts_tablet_set_row_count(t, 11), TS_ERR_INVALID_ARGUMENT,
                "rowCount out of range [0, maxRowNumber]");
    CHECK_FAILS(ts_tablet_set_row_count(t, -1), TS_ERR_INVALID_ARGUMENT,
                "rowCount out of range [0, maxRowNumber]");
    CHECK(ts_tablet_get_row_count(t) == 0);

    /* Reset keeps schema and capacity: a row can be refilled at once. */
    CHECK_OK(ts_tablet_add_timestamp(t, 2, 7));
    ts_tablet_reset(t);
    CHECK(ts_tablet_get_row_count(t) == 0);
    CHECK_OK(ts_tablet_add_timestamp(t, 9, 7));
    CHECK_OK(ts_tablet_add_value_string(t, 5, 9, "again"));

    /* Every status function refuses a NULL tablet. */
    CHECK_FAILS(ts_tablet_add_timestamp(NULL, 0, 0), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_bool(NULL, 0, 0, true), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_int32(NULL, 0, 0, 1), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_int64(NULL, 0, 0, 1), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_float(NULL, 0, 0, 1), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_double(NULL, 0, 0, 1), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_add_value_string(NULL, 0, 0, "x"), TS_ERR_NULL_HANDLE, "tablet is null");
    CHECK_FAILS(ts_tablet_set_row_count(NULL, 0), TS_ERR_NULL_HANDLE, "tablet is null");
    ts_tablet_destroy(t);

    /* Run last, after this function's own tablet is destroyed. */
    tablet_refusals_name_c_calls();
}
